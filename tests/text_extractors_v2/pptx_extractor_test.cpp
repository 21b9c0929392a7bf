// PowerPoint presentations: a deck made by LibreOffice (with notes) through
// the dispatcher with its golden Markdown, and packages written here for
// slide order, notes that follow the slide's relationship, tables, runs and
// the graphics-only, no-slides and damaged cases.

#include "text_extractors_v2/extract.h"
#include "text_extractors_v2/golden.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/office_packages.h"
#include "text_extractors_v2/pptx_extractor.h"
#include "text_extractors_v2/tokenizer.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace tx = velmor::text_extractors_v2;
using velmor::testing::ap;
using velmor::testing::notes_rels;
using velmor::testing::notes_xml;
using velmor::testing::slide_xml;
using velmor::testing::text_shape;
using velmor::testing::ZipParts;

namespace {

// Cuts off everything up to and including the body heading. When the heading is missing the whole
// content comes back, so a failed comparison shows what was really produced.
std::string body_of(const std::string& content) {
  const std::string heading = "## Contenido de la Presentación\n\n";
  const std::size_t at = content.find(heading);
  return at == std::string::npos ? content : content.substr(at + heading.size());
}

// Rows are written exactly as given, with no padding or trimming, so uneven rows reach the
// extractor as they are.
std::string table_shape(const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>";
  for (const auto& row : rows) {
    xml += "<a:tr h=\"1\">";
    for (const auto& cell : row) xml += "<a:tc><a:txBody>" + ap(cell) + "</a:txBody></a:tc>";
    xml += "</a:tr>";
  }
  return xml + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// Packages are written to disk and go through the dispatcher, so the extension of the file name
// takes part in choosing the extractor.
class PptxExtractorTest : public ::testing::Test {
 protected:
  // A failed extraction is recorded without stopping the test, and an empty document comes back,
  // so callers can read the fields without checking first.
  tx::ExtractedDocument extract(const ZipParts& parts, const std::string& name = "deck.pptx") {
    auto doc = tx::extract_by_extension(dir_.write(name, velmor::testing::zip_bytes(parts)), 30000);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().full_message());
    return doc.ok() ? std::move(doc).value() : tx::ExtractedDocument{};
  }
  // gtest builds a new fixture for each test, so tests share no files. Within one test, writing
  // the same name again replaces the earlier file, as the cases of SlidesRender do with deck.pptx.
  velmor::testing::TempDir dir_;
};

TEST_F(PptxExtractorTest, OfficeSuiteDeckMatchesItsGolden) {
  // The flat presentation source is turned into a pptx first, so the extractor meets a package
  // laid out by an office suite and not only the small ones written by hand.
  const fs::path pptx = velmor::testing::office_fixture("plan.fodp", velmor::testing::kDeckFodp, "pptx");
  auto doc = tx::extract_by_extension(pptx, 30000);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  velmor::testing::expect_golden("pptx_plan.md", doc->content);
  EXPECT_EQ(doc->method, "native-pptx-v2");
  EXPECT_EQ(doc->metadata.document_type, "PowerPoint Presentation");
  EXPECT_EQ(doc->metadata.page_count, 3u);
  EXPECT_EQ(doc->metadata.title, "Plan de ventas");
  EXPECT_EQ(doc->token_count, tx::count_tokens(doc->content));
  // Has to be fatal: the lines below index the second and third page. The slide without text keeps
  // its place here, so the third slide stays page 3.
  ASSERT_EQ(doc->pages.size(), 3u);
  EXPECT_EQ(doc->pages[1].text, "");  // the picture-only slide
  EXPECT_EQ(doc->pages[2].page_number, 3u);
  EXPECT_EQ(doc->pages[2].length, doc->pages[2].text.size());
}

// The digits must stand between "slide" and a closing ".xml", with or without a folder in front. A
// missing number, a letter in its place or a further extension gives 0.
TEST(SlideNumberKey, EntryNames) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"ppt/slides/slide1.xml", 1}, {"ppt/slides/slide10.xml", 10}, {"slide7.xml", 7},
      {"ppt/slides/slide.xml", 0},  {"ppt/slides/slideA.xml", 0},   {"ppt/slides/slide3.xml.bak", 0},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(tx::slide_number_key(name), key) << name;
}

// The whole body is compared, so an extra heading, a stray notes line or a changed blank line
// fails the case too.
TEST_F(PptxExtractorTest, SlidesRender) {
  struct Case {
    std::string name;
    ZipParts parts;
    std::string markdown;  // after the body heading
  };
  // Slides 10, 2 and 1 are stored in that order and must come out as 1, 2, 10, which sorting the
  // names as text would not give; slide 10 is then Página 3. In the notes case slide2 points to
  // notesSlide2 and slide5 to notesSlide1, so pairing by position would swap them; one target is
  // relative, the other starts at the package root. Paragraphs holding just a number or "<number>"
  // are dropped. In the table case the empty first slide prints nothing but still uses up number
  // 1.
  const std::vector<Case> cases = {
      {"ordered by the number in the name, numbered by position",
       {{"ppt/slides/slide10.xml", slide_xml(text_shape(ap("Diez")))},
        {"ppt/slides/slide2.xml", slide_xml(text_shape(ap("Dos")))},
        {"ppt/slides/slide1.xml", slide_xml(text_shape(ap("Uno")))}},
       "### Página 1\n\nUno\n\n### Página 2\n\nDos\n\n### Página 3\n\nDiez\n\n"},
      {"notes follow the slide's relationship",
       {{"ppt/slides/slide2.xml", slide_xml(text_shape(ap("Primera")))},
        {"ppt/slides/slide5.xml", slide_xml(text_shape(ap("Segunda")))},
        {"ppt/slides/_rels/slide2.xml.rels", notes_rels("../notesSlides/notesSlide2.xml")},
        {"ppt/slides/_rels/slide5.xml.rels", notes_rels("/ppt/notesSlides/notesSlide1.xml")},
        {"ppt/notesSlides/notesSlide1.xml", notes_xml(ap("Nota de la segunda"))},
        {"ppt/notesSlides/notesSlide2.xml", notes_xml(ap("Nota de la primera") + ap("7") + ap("&lt;number&gt;"))}},
       "### Página 1\n\nPrimera\n\n**Notas:** Nota de la primera\n\n"
       "### Página 2\n\nSegunda\n\n**Notas:** Nota de la segunda\n\n"},
      {"no relationship, no notes",
       {{"ppt/slides/slide1.xml", slide_xml(text_shape(ap("Sola")))},
        {"ppt/notesSlides/notesSlide1.xml", notes_xml(ap("No es suya"))}},
       "### Página 1\n\nSola\n\n"},
      {"placeholder-only notes give no notes line",
       {{"ppt/slides/slide1.xml", slide_xml(text_shape(ap("Texto")))},
        {"ppt/slides/_rels/slide1.xml.rels", notes_rels("../notesSlides/notesSlide1.xml")},
        {"ppt/notesSlides/notesSlide1.xml", notes_xml(ap("12") + ap("&lt;number&gt;"))}},
       "### Página 1\n\nTexto\n\n"},
      {"runs joined as written, line breaks without a space",
       {{"ppt/slides/slide1.xml",
         slide_xml(text_shape("<a:p><a:r><a:t>Pre</a:t></a:r><a:r><a:t>sentación de </a:t></a:r><a:r><a:t>ventas"
                              "</a:t></a:r><a:br/><a:r><a:t>segunda línea</a:t></a:r></a:p>"))}},
       "### Página 1\n\nPresentación de ventas\nsegunda línea\n\n"},
      {"table padded to the header, extra cells dropped, no text still a heading",
       {{"ppt/slides/slide1.xml", slide_xml("")},
        {"ppt/slides/slide2.xml", slide_xml(table_shape({{"A", "B", "C"}, {"x"}, {"1", "2", "3", "4"}}))}},
       "### Página 2\n\n| A | B | C |\n| --- | --- | --- |\n| x | | |\n| 1 | 2 | 3 |\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(extract(c.parts).content), c.markdown);
  }
}

// Neither package has text to give, yet both extractions succeed: the method tells them apart.
// With slides present, page_count still counts both of them although pages stays empty.
TEST_F(PptxExtractorTest, WithoutTextOrSlides) {
  const tx::ExtractedDocument graphics =
      extract({{"ppt/slides/slide1.xml", slide_xml("<p:pic/>")}, {"ppt/slides/slide2.xml", slide_xml("")}}, "fotos.pptx");
  EXPECT_EQ(graphics.method, "pptx-graphics-only");
  EXPECT_EQ(graphics.metadata.document_type, "PowerPoint Presentation (Graphics-Only)");
  EXPECT_EQ(graphics.metadata.page_count, 2u);
  EXPECT_TRUE(graphics.pages.empty());
  EXPECT_EQ(graphics.token_count, tx::count_tokens(graphics.content));
  velmor::testing::expect_golden("pptx_graphics_only.md", graphics.content);

  // A valid archive with no slide entry. The message goes into the content, but token_count stays
  // 0 and does not count that message.
  const tx::ExtractedDocument none = extract({{"[Content_Types].xml", "<Types/>"}}, "vacia.pptx");
  EXPECT_EQ(none.method, "pptx-no-slides");
  EXPECT_EQ(none.token_count, 0u);
  EXPECT_NE(none.content.find("**Error:** No slides found in PPTX file"), std::string::npos);
}

TEST_F(PptxExtractorTest, BadFiles) {
  // A sound package, used below with its last 30 bytes cut off. A zip ends with a record of at
  // least 22 bytes that leads to its directory, so the cut leaves the archive without it.
  const std::string good = velmor::testing::zip_bytes({{"ppt/slides/slide1.xml", slide_xml(text_shape(ap("Hola")))}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string file;
    // Without a value the extraction must fail; with one it must succeed and report this method.
    std::optional<std::string> method;
    // Read only for cases that must fail. An empty prefix accepts whatever message comes.
    std::string error_prefix;
  };
  // The bytes FF and FE never occur in UTF-8. A damaged core.xml fails the whole file, although it
  // holds only metadata, and the error names the part. The .ppt case is a success with a method of
  // its own, not an error.
  const std::vector<Case> cases = {
      {"truncated archive", good.substr(0, good.size() - 30), "cut.pptx", std::nullopt, ""},
      {"slide not UTF-8", velmor::testing::zip_bytes({{"ppt/slides/slide1.xml", "<p:sld>\xff</p:sld>"}}), "bad.pptx",
       std::nullopt, "Failed to read ppt/slides/slide1.xml: "},
      {"core.xml not UTF-8",
       velmor::testing::zip_bytes({{"docProps/core.xml", "\xfe"}, {"ppt/slides/slide1.xml", slide_xml("")}}),
       "core.pptx", std::nullopt, "Failed to read core.xml: "},
      {"legacy binary", "\xd0\xcf\x11\xe0", "old.ppt", "ppt-binary-unsupported", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tx::extract_by_extension(dir_.write(c.file, c.bytes), 30000);
    if (c.method) {
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(doc->method, *c.method);
    } else {
      ASSERT_FALSE(doc.ok());
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the prefix.
      EXPECT_EQ(doc.error().full_message().rfind(c.error_prefix, 0), 0u) << doc.error().full_message();
    }
  }
}

}  // namespace
