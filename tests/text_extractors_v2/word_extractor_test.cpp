// Word documents: a file made by LibreOffice through the dispatcher with its
// golden Markdown, and packages written here for headings, runs, tables,
// pictures, the three kinds of page break and damaged files.

#include "text_extractors_v2/extract.h"
#include "text_extractors_v2/golden.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/office_packages.h"
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/word_extractor.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace tx = velmor::text_extractors_v2;
using velmor::testing::docx_package;
using velmor::testing::wp;

namespace {

// The part of the Markdown after the body heading.
std::string body_of(const std::string& content) {
  // The header before this heading changes with the metadata, so the comparisons start after it.
  // When the heading is missing the whole content comes back, and the failed comparison then shows
  // all of it.
  const std::string heading = "## Contenido del Documento\n\n";
  const std::size_t at = content.find(heading);
  return at == std::string::npos ? content : content.substr(at + heading.size());
}

// Each test writes package bytes to a temporary folder and extracts them through the dispatcher,
// so the file name decides which extractor runs.
class WordExtractorTest : public ::testing::Test {
 protected:
  // Writes and extracts one package. A failure is recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value; the caller then goes on with an empty document.
  tx::ExtractedDocument extract(const std::string& package, const std::string& name = "doc.docx") {
    const fs::path path = dir_.write(name, package);
    auto doc = tx::extract_by_extension(path, 30000);
    // The condition keeps error() from being called on a good result.
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().full_message());
    return doc.ok() ? std::move(doc).value() : tx::ExtractedDocument{};
  }
  // Calls that use the default name share one path in here, so each document is extracted before
  // the next one is written.
  velmor::testing::TempDir dir_;
};

TEST_F(WordExtractorTest, OfficeSuiteDocumentMatchesItsGolden) {
  const fs::path docx = velmor::testing::office_fixture("informe.html", velmor::testing::kReportHtml, "docx");
  auto doc = tx::extract_by_extension(docx, 30000);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  velmor::testing::expect_golden("word_informe.md", doc->content);
  EXPECT_EQ(doc->method, "native-docx-v2");
  EXPECT_EQ(doc->metadata.document_type, "Word Document");
  EXPECT_EQ(doc->metadata.page_count, 2u);
  EXPECT_EQ(doc->metadata.title, "Informe anual");
  EXPECT_EQ(doc->metadata.author, "Usuaria Tres");
  EXPECT_FALSE(doc->metadata.truncated);
  // The count covers the finished Markdown with its header, not just the body text.
  EXPECT_EQ(doc->token_count, tx::count_tokens(doc->content));
  ASSERT_EQ(doc->pages.size(), 2u);
  EXPECT_EQ(doc->pages[1].page_number, 2u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(doc->pages[1].text.rfind("Segunda página\n", 0), 0u) << doc->pages[1].text;
}

// A level needs both a heading word and a digit from 1 to 6: "Normal2" has only the digit and
// "Heading" only the word. The word may be English or Spanish and may stand inside a longer name.
// "Ttulo" is "Título" with the accented letter dropped.
TEST(WordHeadingRule, StyleNames) {
  struct Case {
    std::string style;
    std::optional<int> level;
  };
  const std::vector<Case> cases = {
      {"Heading1", 1}, {"heading2", 2}, {"Heading 3", 3}, {"Ttulo1", 1}, {"Ttulo6", 6},
      {"MiTitulo3", 3}, {"Título 4", 4}, {"CustomHeadingStyle5x", 5},
      {"Heading7", std::nullopt},   // no digit from 1 to 6
      {"Heading07", std::nullopt},  // 0 and 7 are skipped
      {"Heading", std::nullopt}, {"TextBody", std::nullopt}, {"Normal2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto level = tx::heading_level(c.style);
    // Rebuilt as optional<int> so that both sides of the comparison have the same type.
    EXPECT_EQ(level ? std::optional<int>(*level) : std::nullopt, c.level) << c.style;
  }
}

TEST(WordMarkdownTable, PaddedToTheWidestRow) {
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string markdown;
  };
  // The first row is the header and the widest row sets the column count. Here that is three, so
  // the header "a, b" gains an empty third cell and the separator gets three groups of dashes.
  // Rows without cells give no table.
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"1", "2", "3"}}, "| a | b |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n"},
      {{{" x ", "y"}}, "| x | y |\n"},  // one row: no separator; cells trimmed
      {{}, ""},
      {{{}, {}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tx::write_markdown_table(c.rows), c.markdown);
}

TEST_F(WordExtractorTest, BodyElementsRender) {
  // Only rId5 and rId6 are defined. The picture case also uses rId9, which has no target, to reach
  // the last fallback.
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId5\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"media/image1.png\"/>"
      "<Relationship Id=\"rId6\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
      "Target=\"flat.jpeg\"/></Relationships>";
  // `doc_pr` is the element that may carry the picture's description and `id` names its
  // relationship. An empty `doc_pr` leaves the element out altogether.
  auto drawing = [](const std::string& doc_pr, const std::string& id) {
    return "<w:p><w:r><w:drawing><wp:inline>" + doc_pr + "<a:graphic><a:graphicData><a:blip r:embed=\"" + id +
           "\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string markdown;  // after the body heading
  };
  // Headings sit below the document's own: style level 1 gets three hashes, the same as a page
  // heading, so level 2 gives four and level 3 five. A picture is named by its description, then
  // by the file name of its target, then by the plain word "imagen". Paragraphs inside a table
  // cell are joined with a space, since a line break would end the Markdown row.
  const std::vector<Case> cases = {
      {"headings", wp("Dos", "<w:pStyle w:val=\"Heading 2\"/>") + wp("Uno", "<w:pStyle w:val=\"Ttulo1\"/>") +
                       wp("Tres", "<w:pStyle w:val=\"miTitulo3\"/>") + wp("Siete", "<w:pStyle w:val=\"Heading7\"/>"),
       "### Página 1\n\n#### Dos\n\n### Uno\n\n##### Tres\n\nSiete\n\n"},
      {"runs keep their edge spaces",
       "<w:p><w:r><w:t xml:space=\"preserve\">  Hola </w:t></w:r><w:r><w:t>mundo</w:t></w:r>"
       "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>feliz</w:t></w:r></w:p>",
       "### Página 1\n\nHola mundo feliz\n\n"},
      {"list items like paragraphs", wp("Punto", "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"),
       "### Página 1\n\nPunto\n\n"},
      {"tables", "<w:tbl><w:tr><w:tc>" + wp("a") + "</w:tc><w:tc>" + wp("b") + "</w:tc></w:tr><w:tr><w:tc>" +
                     wp("1") + "</w:tc><w:tc>" + wp("dos") + wp("líneas") + "</w:tc><w:tc>" + wp("3") +
                     "</w:tc></w:tr></w:tbl>" + wp("Fin") + "<w:tbl><w:tr><w:tc>" + wp("sola") + "</w:tc></w:tr></w:tbl>",
       "### Página 1\n\n| a | b |  |\n| --- | --- | --- |\n| 1 | dos líneas | 3 |\n\n\nFin\n\n| sola |\n\n\n"},
      {"pictures", drawing("<wp:docPr id=\"1\" name=\"P\" descr=\"Logo azul\"/>", "rId5") +
                       drawing("<wp:docPr id=\"2\" name=\"P\" descr=\"\"></wp:docPr>", "rId5") +
                       drawing("", "rId6") + drawing("", "rId9") +
                       "<w:p><w:r><w:pict><v:shape><v:imagedata r:id=\"rId6\"/></v:shape></w:pict></w:r></w:p>",
       "### Página 1\n\n[Imagen incrustada: Logo azul]\n\n[Imagen incrustada: image1.png]\n\n"
       "[Imagen incrustada: flat.jpeg]\n\n[Imagen incrustada: imagen]\n\n[Imagen incrustada: flat.jpeg]\n\n"},
      {"explicit break in a paragraph of its own", wp("Uno") + "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" + wp("Dos"),
       "### Página 1\n\nUno\n\n\n### Página 2\n\nDos\n\n"},
      {"text on both sides of an explicit break",
       "<w:p><w:r><w:t>Antes</w:t></w:r><w:r><w:br w:type=\"page\"/></w:r><w:r><w:t>Después</w:t></w:r></w:p>",
       "### Página 1\n\nAntes\n\n\n### Página 2\n\nDespués\n\n"},
      {"rendered break keeps the paragraph's text on the new page",
       wp("Uno") + "<w:p><w:r><w:t xml:space=\"preserve\">sigue </w:t></w:r><w:r><w:lastRenderedPageBreak/>"
                   "<w:t>aquí</w:t></w:r></w:p>",
       "### Página 1\n\nUno\n\n\n### Página 2\n\nsigue aquí\n\n"},
      {"rendered break after an explicit one is the same page",
       wp("Uno") + "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p><w:p><w:r><w:lastRenderedPageBreak/>"
                   "<w:t>Dos</w:t></w:r></w:p>",
       "### Página 1\n\nUno\n\n\n### Página 2\n\nDos\n\n"},
      {"page break before", wp("Uno") + wp("Dos", "<w:pageBreakBefore/>") + wp("Tres", "<w:pageBreakBefore w:val=\"0\"/>"),
       "### Página 1\n\nUno\n\n\n### Página 2\n\nDos\n\nTres\n\n"},
      {"an empty page gets no heading", wp("Uno") + "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" +
                                            "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" + wp("Tres"),
       "### Página 1\n\nUno\n\n\n### Página 3\n\nTres\n\n"},
  };
  // An explicit break splits a paragraph where it stands, while a rendered break moves the whole
  // paragraph to the new page, even the text before the mark. A rendered break straight after an
  // explicit one is not counted again, or "Dos" would land on page 3. Empty pages still take a
  // number: two explicit breaks in a row lead from page 1 to page 3. A pageBreakBefore with the
  // value 0 is switched off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tx::ExtractedDocument doc = extract(docx_package(c.body, std::nullopt, rels));
    // Compared whole, blank lines included, because the spacing around headings, tables and page
    // changes is part of the expected output.
    EXPECT_EQ(body_of(doc.content), c.markdown);
  }
}

TEST_F(WordExtractorTest, MalformedXmlKeepsWhatWasReadBeforeTheFault) {
  // The streaming reader parses ahead in blocks, so the fault comes well
  // after the first paragraphs.
  std::string body;
  for (int i = 0; i < 400; ++i) body += wp("Párrafo " + std::to_string(i));
  // The end tag names an element that was never opened, so the XML is not well-formed from there
  // on. The extraction must still succeed, as the helper expects a good result.
  const tx::ExtractedDocument doc = extract(docx_package(body + "<w:p><w:r><w:t>roto</w:x></w:r></w:p>"));
  // Only the beginning is compared: how many of the 400 paragraphs come through depends on how far
  // ahead the reader had parsed.
  EXPECT_EQ(body_of(doc.content).rfind("### Página 1\n\nPárrafo 0\n\nPárrafo 1\n\n", 0), 0u) << doc.content;
  EXPECT_EQ(doc.content.find("roto"), std::string::npos);
  EXPECT_EQ(doc.method, "native-docx-v2");
}

TEST_F(WordExtractorTest, PagesPropertiesAndCounts) {
  // The title has spaces on both sides to show that they are trimmed before it reaches the
  // Markdown.
  const std::string core = velmor::testing::core_xml(
      "<dc:title>  Título  </dc:title><dc:creator>Eva</dc:creator><cp:keywords>a, b</cp:keywords>"
      "<dcterms:created>2024-01-02T03:04:05Z</dcterms:created><dcterms:modified>2024-02-03T00:00:00Z</dcterms:modified>");
  const tx::ExtractedDocument doc = extract(docx_package(
      wp("Uno") + "<w:tbl><w:tr><w:tc>" + wp("x") + "</w:tc><w:tc>" + wp("y") + "</w:tc></w:tr></w:tbl>" +
          "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" + wp("Dos"),
      core));
  EXPECT_NE(doc.content.find("**Type:** Word Document **Pages:** 2 of 2\n\n---\n\n## Metadata del Documento\n\n"
                             "**Título:** Título\n**Autor:** Eva\n**Palabras clave:** a, b\n\n---\n\n"),
            std::string::npos)
      << doc.content;
  // The dates go to the metadata fields alone and stay out of the Markdown.
  EXPECT_EQ(doc.content.find("2024-"), std::string::npos);
  EXPECT_EQ(doc.metadata.created, "2024-01-02T03:04:05Z");
  EXPECT_EQ(doc.metadata.modified, "2024-02-03T00:00:00Z");
  EXPECT_EQ(doc.metadata.page_count, 2u);
  ASSERT_EQ(doc.pages.size(), 2u);
  // Page text is plain, not Markdown: blocks are separated by a newline and the cells of a row by
  // " | ". That makes the length below 3 + 1 + 5 = 9.
  EXPECT_EQ(doc.pages[0].text, "Uno\nx | y");
  EXPECT_EQ(doc.pages[0].length, 9u);
  EXPECT_EQ(doc.pages[1].text, "Dos");
  EXPECT_EQ(doc.pages[1].page_number, 2u);

  // No body part: the header still renders, one empty page entry.
  const tx::ExtractedDocument bare = extract(velmor::testing::zip_bytes({{"[Content_Types].xml", "<Types/>"}}), "bare.docx");
  // With no properties part there is no metadata section either, and the page count is 1, not 0.
  EXPECT_NE(bare.content.find("# bare.docx\n\n**Type:** Word Document **Pages:** 1 of 1\n\n---\n\n"
                              "## Contenido del Documento\n\n"),
            std::string::npos);
  ASSERT_EQ(bare.pages.size(), 1u);
  EXPECT_EQ(bare.pages[0].text, "");
  EXPECT_EQ(bare.pages[0].page_number, 1u);
}

TEST_F(WordExtractorTest, BadFiles) {
  const std::string good = docx_package(wp("Hola"));
  struct Case {
    std::string name;
    std::string bytes;
    std::string file;
    std::optional<std::string> method;  // the document's method, or nothing for an error
    // An empty prefix matches any message, so those cases ask only that an error comes back.
    std::string error_prefix;
  };
  // Half an archive has lost the directory that a zip keeps at its end. The bytes ff and fe never
  // occur in UTF-8, and c3 needs a continuation byte that the following "<" is not.
  const std::vector<Case> cases = {
      {"truncated archive", good.substr(0, good.size() / 2), "cut.docx", std::nullopt, ""},
      {"not a zip", "plain text", "text.docx", std::nullopt, ""},
      {"core.xml not UTF-8", docx_package(wp("Hola"), std::string("<x>\xff\xfe</x>")), "core.docx", std::nullopt,
       "Failed to read core.xml: "},
      {"document.xml not UTF-8",
       velmor::testing::zip_bytes({{"word/document.xml", std::string("<w:document>\xc3</w:document>")}}),
       "body.docx", std::nullopt, "Failed to read document.xml: "},
      {"legacy binary", "\xd0\xcf\x11\xe0 binary", "old.doc", "doc-binary-unsupported", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tx::extract_by_extension(dir_.write(c.file, c.bytes), 30000);
    if (c.method) {
      ASSERT_TRUE(doc.ok());
      // The old binary format is answered with a document and not with an error. The method name
      // and the zero token count are what tell a caller that nothing was extracted.
      EXPECT_EQ(doc->method, *c.method);
      EXPECT_EQ(doc->token_count, 0u);
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().full_message().rfind(c.error_prefix, 0), 0u) << doc.error().full_message();
    }
  }
}

}  // namespace
