/*
 * Follows a file from its name to its document: lower_extension and extractor_kind pick the
 * extractor, extract_by_extension runs it, and extract_document_v2 does so on a task pool with
 * options and a cancellation token. Two kinds of failure are kept apart. An unsupported format
 * gives an ok result that holds an error document, while an unreadable file, text that is not
 * UTF-8 or a cancelled run gives a failed result.
 */
#include "text_extractors_v2/extract.h"
#include "text_extractors_v2/plain_text.h"
#include "text_extractors_v2/tokenizer.h"

#include "text_extractors_v2/temp_dir.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;
using velmor::testing::TempDir;

namespace {

TEST(Dispatch, ExtensionPicksTheExtractorInOrder) {
  using K = tx::ExtractorKind;
  // Only the last dot counts, so archive.tar.gz is looked up as "gz". Near relatives are not
  // accepted: xlsx is a spreadsheet, xlsm is unsupported.
  const std::pair<const char*, K> cases[] = {
      {"report.PDF", K::Pdf},        {"a.doc", K::LegacyDoc},   {"a.docx", K::Word},    {"a.ppt", K::LegacyPpt},
      {"a.pptx", K::PowerPoint},     {"b.xlsx", K::Spreadsheet}, {"b.XLS", K::Spreadsheet}, {"p.htm", K::Html},
      {"p.xhtml", K::Html},          {"d.json", K::Json},       {"d.csv", K::Csv},      {"d.xml", K::Xml},
      {"data.yml", K::Yaml},         {"data.yaml", K::Yaml},    {"data.toml", K::PlainText}, {"notes.Md", K::PlainText},
      {"x.less", K::PlainText},      {"x.R", K::PlainText},     {"Makefile", K::Unsupported}, {"img.png", K::Unsupported},
      {"b.xlsm", K::Unsupported},    {"archive.tar.gz", K::Unsupported},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(tx::extractor_kind(tx::lower_extension(name)), kind) << name;
}

TEST(Dispatch, LegacyAndUnknownFormatsGiveTheErrorDocument) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* method;
    const char* message;
  };
  // Makefile has no extension, so its message ends right after the colon and space.
  const Case cases[] = {
      {"Makefile", "unsupported-format", "Unsupported file type: "},
      {"photo.PNG", "unsupported-format", "Unsupported file type: png"},
      {"old.doc", "doc-binary-unsupported", "Legacy .doc format not supported (binary). Only .docx is supported."},
      {"old.PPT", "ppt-binary-unsupported", "Legacy .ppt format not supported (binary). Only .pptx is supported."},
  };
  for (const auto& c : cases) {
    // The choice rests on the name alone, as the content is the same 11 bytes for every case;
    // file_size below checks that number.
    const auto path = dir.write(c.name, "binary junk");
    const auto doc = tx::extract_by_extension(path, 30'000);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(doc->method, c.method);
    EXPECT_EQ(doc->token_count, 0u);
    EXPECT_TRUE(doc->content.ends_with(std::string("\n**Error:** ") + c.message + "\n")) << doc->content;
    EXPECT_EQ(doc->metadata.file_size, 11u);
  }
}

TEST(PlainText, TypeByExtensionAndTheFileTextAsItIs) {
  TempDir dir;
  // The source code type does not cover every programming extension: main.rs has it, but .h and
  // .tsx files count as plain text.
  const std::pair<const char*, const char*> cases[] = {
      {"notes.Md", "Markdown Document"}, {"data.toml", "TOML File"}, {"main.rs", "Source Code"},
      {"run.ps1", "Shell Script"},       {"q.sql", "SQL File"},      {"s.scss", "Stylesheet"},
      {"a.h", "Plain Text"},             {"b.tsx", "Plain Text"},    {"c.txt", "Plain Text"},
  };
  // CRLF, a tab, accented letters and a missing final line break are all here so that any tidying
  // of the text would show. Sizes are in bytes, not characters.
  const std::string text = "# Título\r\nlínea dos\n\tfin";
  for (const auto& [name, type] : cases) {
    const auto doc = tx::extract_by_extension(dir.write(name, text), 30'000);
    ASSERT_TRUE(doc.ok()) << name;
    EXPECT_EQ(doc->metadata.document_type, type) << name;
    EXPECT_EQ(doc->content, text);
    EXPECT_EQ(doc->method, "plain-text-v2");
    EXPECT_EQ(doc->metadata.title, name);
    EXPECT_EQ(doc->metadata.page_count, 1u);
    EXPECT_EQ(doc->metadata.file_size, text.size());
    EXPECT_FALSE(doc->metadata.truncated);
    EXPECT_EQ(doc->token_count, tx::count_tokens(text));
    ASSERT_EQ(doc->pages.size(), 1u);
    EXPECT_EQ(doc->pages[0].text, text);
    EXPECT_EQ(doc->pages[0].page_number, 1u);
    EXPECT_EQ(doc->pages[0].length, text.size());
  }
}

TEST(PlainText, LongTextCutToTheLimit) {
  TempDir dir;
  // The first word goes in before the loop, so the text has 40'000 words with no blank at either
  // end, 199'999 bytes in all.
  std::string text = "word";
  for (int i = 1; i < 40'000; ++i) text += " word";
  const auto doc = tx::extract_by_extension(dir.write("long.txt", text), 30'000);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->token_count, 30'000u);
  EXPECT_TRUE(doc->metadata.truncated);
  // The page length follows the cut text, while file_size stays the size on disk.
  EXPECT_EQ(doc->pages[0].length, doc->content.size());
  EXPECT_EQ(doc->metadata.file_size, text.size());
}

TEST(PlainText, UnreadableOrNonUtf8FileIsAnError) {
  TempDir dir;
  // The literal is split because a hex escape takes every hex digit after it: the "a" would become
  // part of \xf1.
  EXPECT_FALSE(tx::extract_by_extension(dir.write("latin1.txt", "Espa\xf1" "a y ni\xf1" "o"), 0).ok());
  EXPECT_FALSE(tx::extract_by_extension(dir.path() / "missing.txt", 0).ok());
  // A directory with a text extension exists but cannot be read as a file.
  std::filesystem::create_directory(dir.path() / "folder.txt");
  EXPECT_FALSE(tx::extract_by_extension(dir.path() / "folder.txt", 0).ok());
}

TEST(ExtractDocument, RunsOnTheBlockingPool) {
  TempDir dir;
  velmor::core::TaskPool pool;
  const auto doc = tx::extract_document_v2(dir.write("a.py", "print(1)\n"), {.max_tokens = 30'000}, pool);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->metadata.document_type, "Source Code");
  const auto missing = tx::extract_document_v2(dir.path() / "none.md", {}, pool);
  EXPECT_FALSE(missing.ok());

  velmor::core::CancellationToken cancelled;
  // Cancelled before the call, so this readable file fails because of the token and not because of
  // timing.
  cancelled.cancel();
  EXPECT_FALSE(tx::extract_document_v2(dir.write("b.txt", "x"), {}, pool, cancelled).ok());
}

}  // namespace
