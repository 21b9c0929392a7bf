/*
 * Turns small CSV, JSON, YAML and XML files into Markdown through extract_by_extension and
 * compares the outcome with exact expected text. Most tests loop over a table of cases: each input
 * is written into the test's own TempDir, extracted, and compared after body() has taken off the
 * first line, which carries the current date. The others fix the method name, the metadata, the
 * row cap and the token cut. Broken input has three possible outcomes, an error result, the plain
 * text fallback or a normal document, and the last test says which one each input must give.
 */
#include "text_extractors_v2/data_files.h"
#include "text_extractors_v2/extract.h"

#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/zip_writer.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;
using velmor::testing::TempDir;

namespace {

// Without a line break find gives npos, and npos + 1 wraps to 0, so the whole content comes back
// instead of an exception.
std::string body(const std::string& content) { return content.substr(content.find('\n') + 1); }

TEST(Csv, TablesWithRepeatedHeadersAndTheRowCap) {
  TempDir dir;
  const std::string header = "| id | name |\n| --- | --- |\n";
  // Both ends are included: data_rows(21, 22) gives the two rows for 21 and 22.
  auto data_rows = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "| " + std::to_string(i) + " | n" + std::to_string(i) + " |\n";
    return out;
  };
  // The count leaves out the header, so csv_of(22) makes 23 lines. The CRLF endings also show that
  // no carriage return reaches a cell.
  auto csv_of = [](int rows) {
    std::string out = "id,name\r\n";
    for (int i = 1; i <= rows; ++i) out += std::to_string(i) + ",n" + std::to_string(i) + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string csv;
    std::string want;
  };
  // The header line fixes the width at three fields: the line "1" gets two empty cells and "extra"
  // is dropped. Blanks around b go away, doubled quotes become one, and a pipe is escaped because
  // it would otherwise split the Markdown cell. In the last case the lone quote must not swallow
  // the line after it, so both lines still count as rows.
  const Case cases[] = {
      {"one line: the header only", "id,name\n", "**Tipo:** CSV | **Filas:** 0\n\n---\n\n" + header},
      {"23 lines: the header again after the 20th row", csv_of(22),
       "**Tipo:** CSV | **Filas:** 22\n\n---\n\n" + header + data_rows(1, 20) + "\n" + header + data_rows(21, 22)},
      {"fields: short lines padded, extra fields dropped, quotes and pipes",
       "a, b ,c\n1\n\"x, y\",\"say \"\"hi\"\"\",p|q,extra\n",
       "**Tipo:** CSV | **Filas:** 2\n\n---\n\n| a | b | c |\n| --- | --- | --- |\n"
       "| 1 |  |  |\n| x, y | say \"hi\" | p\\|q |\n"},
      {"a quoted line break stays in its record", "k,v\n1,\"two\nlines\"\n2,z\n",
       "**Tipo:** CSV | **Filas:** 2\n\n---\n\n| k | v |\n| --- | --- |\n| 1 | two lines |\n| 2 | z |\n"},
      {"a quote that never closes leaves every line a record", "k,v\n1,\"open\n2,b\n",
       "**Tipo:** CSV | **Filas:** 2\n\n---\n\n| k | v |\n| --- | --- |\n| 1 | open |\n| 2 | b |\n"},
  };
  for (const auto& c : cases) {
    // A limit of 0 leaves the text uncut, so the comparison covers the whole document.
    const auto doc = tx::extract_by_extension(dir.write("t.csv", c.csv), 0);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(body(doc->content), "# t.csv\n\n" + c.want) << c.name;
  }
}

TEST(Csv, CapNoteAndRecord) {
  TempDir dir;
  std::string csv = "n\n";
  // 599 data rows against a cap of 500: the table stops at row 500 and the note reports 599 - 500
  // = 99, while the row count in the heading stays at the full 599.
  for (int i = 1; i <= 599; ++i) csv += std::to_string(i) + "\n";
  const auto doc = tx::extract_by_extension(dir.write("big.csv", csv), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->content.ends_with("| 500 |\n\n*... 99 filas adicionales omitidas ...*\n")) << doc->content.substr(doc->content.size() - 80);
  EXPECT_NE(doc->content.find("**Filas:** 599\n"), std::string::npos);
  EXPECT_EQ(doc->method, "csv-extractor-v2");
  EXPECT_EQ(doc->metadata.document_type, "CSV File");
  EXPECT_EQ(doc->metadata.title, "big.csv");
  // The page count stays unset for CSV even though pages holds one entry with the full text.
  EXPECT_FALSE(doc->metadata.page_count);
  ASSERT_EQ(doc->pages.size(), 1u);
  EXPECT_EQ(doc->pages[0].text, doc->content);

  // An empty file still gives an ok result; only the method name and the error line in the text
  // tell it apart.
  const auto empty = tx::extract_by_extension(dir.write("empty.csv", ""), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->method, "csv-empty");
  EXPECT_TRUE(empty->content.ends_with("**Error:** CSV file is empty\n"));
}

TEST(Json, KeyPathsTablesAndNesting) {
  TempDir dir;
  std::string records25 = "[";
  for (int i = 0; i < 25; ++i) records25 += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + "}";
  records25 += "]";
  std::string rows25;
  // Rows start at 0, so i == 20 is the 21st row: the blank line and second header go in after the
  // 20 rows 0 to 19.
  for (int i = 0; i < 25; ++i) rows25 += (i == 20 ? "\n| id |\n| --- |\n" : "") + std::string("| ") + std::to_string(i) + " |\n";
  const std::string long_text(120, 'x');
  // Long cells end as 97 bytes plus three dots, 100 in all. Here ñ takes bytes 97 and 98, so a cut
  // at 97 would split it; the cell keeps the 96 letters before it and comes out one byte shorter.
  const std::string accented = std::string(96, 'a') + "ñ" + "zzzz";  // the 97th byte is inside ñ
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Byte order puts "B" before "a", since capitals have lower codes. Null prints as "null" on a
  // path line but as an empty cell in a table. The flat record array has five objects and then a 3
  // in sixth place: it is still a table, and the 3 gets no row. A non-object in fifth place, as in
  // the later case, turns the whole list into path lines.
  const Case cases[] = {
      {"members in ascending byte order", R"({"z":1,"a":2,"B":{"y":null,"x":[1,"two",true]}})",
       "B.x[0]: 1\nB.x[1]: two\nB.x[2]: true\nB.y: null\na: 2\nz: 1\n"},
      {"one nested member of two is not a table", R"([{"a":1,"b":{"c":2}}])", "[0].a: 1\n[0].b.c: 2\n\n"},
      {"a flat record array is a table with columns from all sampled records",
       R"([{"b":1,"a":"x|y"},{"c":[1,2],"d":{"e":1}},{"a":null,"b":false},{},{},3])",
       "| a | b | c | d |\n| --- | --- | --- | --- |\n| x\\|y | 1 |  |  |\n|  |  | [2 items] | {...} |\n|  | false |  |  |\n"
       "|  |  |  |  |\n|  |  |  |  |\n"},
      {"25 records repeat the header once", records25, "| id |\n| --- |\n" + rows25.substr(0)},
      {"long text cells are cut on a character boundary",
       "[{\"t\":\"" + long_text + "\"},{\"t\":\"" + accented + "\"}]",
       "| t |\n| --- |\n| " + std::string(97, 'x') + "... |\n| " + std::string(96, 'a') + "... |\n"},
      {"a nested record array gets its heading", R"({"people":[{"n":"Ana"}],"ok":true})",
       "ok: true\n\n### people\n\n| n |\n| --- |\n| Ana |\n"},
      {"a list whose fifth element is not an object", R"([{"a":1},{"a":2},{"a":3},{"a":4},5])",
       "[0].a: 1\n[1].a: 2\n[2].a: 3\n[3].a: 4\n[4]: 5\n"},
      {"an empty first record", R"([{},{"a":1}])", "\n[1].a: 1\n\n"},
      {"a top-level text keeps its quotes", R"("hola")", "\"hola\"\n"},
      {"numbers as written by the JSON writer", R"({"f":1.5,"i":-3,"e":1e3})", "e: 1000.0\nf: 1.5\ni: -3\n"},
  };
  for (const auto& c : cases) {
    const auto doc = tx::extract_by_extension(dir.write("d.json", c.json), 0);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(doc->method, "json-extractor-v2") << c.name;
    EXPECT_EQ(body(doc->content), "# d.json\n\n**Tipo:** JSON\n\n---\n\n" + c.want) << c.name;
  }
}

TEST(Json, MoreThanFiveHundredRecords) {
  TempDir dir;
  std::string json = "[";
  // Ids run from 0 to 519, so the 500th and last row shown is 499 and 520 - 500 = 20 are left out.
  for (int i = 0; i < 520; ++i) json += std::string(i ? "," : "") + "{\"i\":" + std::to_string(i) + "}";
  json += "]";
  const auto doc = tx::extract_by_extension(dir.write("many.json", json), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->content.ends_with("| 499 |\n\n*... 20 filas adicionales omitidas ...*\n"));
}

TEST(Yaml, MappingsLikeJsonAndFallbacks) {
  TempDir dir;
  // One file covers the scalar rules: "no" stays text while "true" is a boolean, ~ is null, 0x1F
  // becomes 31, and the quoted value keeps its colon. The key "on" stays text too, and the lines
  // come out in key order rather than file order.
  const auto doc = tx::extract_by_extension(
      dir.write("c.yml", "z: 1\na:\n  - x\n  - 'quoted: 2'\nflags: {on: true, off: no, n: ~, num: 0x1F, f: 2.5}\n"), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->method, "yaml-extractor-v2");
  EXPECT_EQ(doc->metadata.document_type, "YAML File");
  EXPECT_EQ(body(doc->content), "# c.yml\n\n**Tipo:** YAML\n\n---\n\n"
                                "a[0]: x\na[1]: quoted: 2\nflags.f: 2.5\nflags.n: null\nflags.num: 31\nflags.off: no\n"
                                "flags.on: true\nz: 1\n");

  // These texts cannot be shown as one JSON-like value. The fallback returns the file's text
  // unchanged and without a marker line, which is why the loop compares content directly and not
  // through body(). The document type still follows the extension.
  const std::pair<const char*, std::string> fallbacks[] = {
      {"several documents", "a: 1\n---\nb: 2\n"},
      {"a value JSON cannot hold", "x: .inf\n"},
      {"a key that is not text", "? [1, 2]\n: v\n"},
      {"malformed", "a: [1, 2\nb: }\n"},
  };
  for (const auto& [name, text] : fallbacks) {
    const auto fb = tx::extract_by_extension(dir.write("f.yaml", text), 30'000);
    ASSERT_TRUE(fb.ok()) << name;
    EXPECT_EQ(fb->method, "plain-text-v2") << name;
    EXPECT_EQ(fb->metadata.document_type, "YAML File") << name;
    EXPECT_EQ(fb->content, text) << name;
  }
}

TEST(Xml, ElementPathsTextsAndEmptyElementAttributes) {
  TempDir dir;
  struct Case {
    const char* xml;
    const char* want;
  };
  // Attributes appear only for elements with nothing inside: b gives a line for x, but the id on
  // r, which has content, gives none, and neither does e, which has no attributes. Element names
  // keep their prefix, while ns:k loses it and the xmlns declaration shows up as ns. Text and
  // CDATA are trimmed, and an element's own text here follows the lines of its children.
  const Case cases[] = {
      {"<a><b x=\"1\"/>t</a>", "a > b.x: 1\na: t\n"},
      {"<?xml version='1.0'?><!-- c --><r id='no'><ns:i xmlns:ns='u' ns:k='v' plain='p'/>  <s>  uno &amp; dos  </s>"
       "<![CDATA[ raw <x> ]]><e/></r>",
       "r > ns:i.ns: u\nr > ns:i.k: v\nr > ns:i.plain: p\nr > s: uno & dos\nr: raw <x>\n"},
      {"<solo a='1'/>", "solo.a: 1\n"},
  };
  for (const auto& c : cases) {
    const auto doc = tx::extract_by_extension(dir.write("d.xml", c.xml), 0);
    ASSERT_TRUE(doc.ok()) << c.xml;
    EXPECT_EQ(doc->method, "xml-extractor-v2");
    EXPECT_EQ(body(doc->content), std::string("# d.xml\n\n**Tipo:** XML\n\n---\n\n") + c.want) << c.xml;
  }
}

TEST(DataFiles, LineBudgetAppliesToTheFinishedMarkdown) {
  TempDir dir;
  std::string json = "{";
  // Keys run from k1000 to k1299, all the same width, so byte order is also number order. Each
  // output line takes 23 bytes, 6900 for all 300, so a result under 2000 bytes proves that the cut
  // took place.
  for (int i = 0; i < 300; ++i) json += std::string(i ? "," : "") + "\"k" + std::to_string(1000 + i) + "\":\"valor de prueba\"";
  json += "}";
  const auto doc = tx::extract_by_extension(dir.write("big.json", json), 100);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->metadata.truncated);
  EXPECT_LT(doc->content.size(), 2000u);
  // The cut must fall at the end of a line, with the marker line still in front and the page text
  // cut in the same way.
  EXPECT_TRUE(doc->content.ends_with("\n"));
  EXPECT_TRUE(doc->content.starts_with("<!-- Velmor-data: format=markdown-with-pages, method=json-extractor-v2, date="));
  EXPECT_EQ(doc->pages.at(0).text, doc->content);
}

// Broken and hostile inputs give the error result or the fallback document, never a crash.
TEST(DataFiles, MalformedInputs) {
  TempDir dir;
  // The explicit lengths matter: these bytes include zeros, and a plain const char* constructor
  // would stop at the first one.
  const std::string junk("\x00\x01\xff\xfe\x89PNG\r\n\x1a\n\x00\x00", 14);
  const std::string zip_head("PK\x03\x04\x14\x00\x00\x00", 8);
  // The brackets balance, so the syntax is valid and depth alone must lead to the fallback.
  const std::string deep_json = std::string(100'000, '[') + std::string(100'000, ']');
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Every line lists the one before it ten times. a holds 10 items, b stands for 100, and h, seven
  // steps after a, for 100 million, from a file of a few hundred bytes.
  for (char c = 'b'; c <= 'h'; ++c)
    laughs += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
              char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
              char(c - 1) + ", *" + char(c - 1) + "]\n";
  enum class Want { Error, PlainText, Document };
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    Want want;
  };
  // Bytes that are not UTF-8 give an error, while well encoded text with bad syntax falls back to
  // plain text. In the UTF-32 case the length of 10 counts the literal's nine characters plus its
  // own closing zero.
  const Case cases[] = {
      {"truncated zip", "t.xlsx", zip_head, Want::Error},
      {"zip without parts", "n.xlsx", velmor::testing::zip_bytes({}), Want::Error},
      {"binary junk workbook", "j.xls", junk, Want::Error},
      {"binary junk csv", "j.csv", junk, Want::Error},
      {"invalid UTF-8 json", "bad.json", "{\"a\":\"\xff\"}", Want::Error},
      {"bad XML", "b.xml", "<a><b></a>", Want::PlainText},
      {"bad YAML", "b.yaml", "key: [unclosed\n  - : :\n", Want::PlainText},
      {"a YAML stream the parser would repeat for ever", "comma.yml", ",", Want::PlainText},
      {"a YAML text the parser reads as UTF-32", "u32.yaml", std::string("\0\0\0fssaY.", 10), Want::Document},
      {"bad JSON", "b.json", "{\"a\": 1,}", Want::PlainText},
      {"deeply nested JSON", "deep.json", deep_json, Want::PlainText},
      {"YAML aliases that expand a billion times", "laughs.yaml", laughs, Want::PlainText},
      {"XML with an external entity", "x.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r>&x;</r>", Want::Document},
  };
  for (const auto& c : cases) {
    const auto doc = tx::extract_by_extension(dir.write(c.file, c.bytes), 30'000);
    switch (c.want) {
      case Want::Error:
        ASSERT_FALSE(doc.ok()) << c.name;
        // ".xls" is also found in ".xlsx", so all three workbook cases check the message, and the
        // CSV and JSON errors skip it.
        if (std::string_view(c.file).find(".xls") != std::string_view::npos) {
          EXPECT_TRUE(doc.error().message().starts_with("Failed to open workbook: ")) << doc.error().message();
        }
        break;
      case Want::PlainText:
        ASSERT_TRUE(doc.ok()) << c.name;
        EXPECT_EQ(doc->method, "plain-text-v2") << c.name;
        break;
      case Want::Document:
        ASSERT_TRUE(doc.ok()) << c.name;
        // "root:" is how the password file usually begins on Unix, so its absence shows that the
        // external entity was not filled in from disk.
        EXPECT_EQ(doc->content.find("root:"), std::string::npos) << c.name;
        break;
    }
  }
}

}  // namespace
