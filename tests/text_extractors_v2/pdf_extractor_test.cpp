// PDF extraction over files made by cairo and qpdf: both readers with golden
// Markdown, the token budget's early stop and line cut, and the files that
// end in the image-only document.

#include "store/store_test_support.h"
#include "text_extractors_v2/golden.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/pdf_extractor.h"
#include "text_extractors_v2/pdf_fixtures.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace tx = velmor::text_extractors_v2;
using velmor::testing::PdfPageLayout;
using velmor::testing::PdfLayout;

namespace {

// Takes the place of the loader as the third argument of extract_pdf, so the primary reader cannot
// be had and the second one does the work. The start of this message is expected again in the log.
velmor::core::Result<tx::PdfiumHandle> missing_primary() {
  return velmor::core::Error("PDFium not found. Restart the app to trigger automatic download.");
}

class PdfExtractorTest : public ::testing::Test {
 protected:
  // Only builds the path; the file exists once a test has written it.
  fs::path file(const std::string& name) { return dir_.path() / name; }

  // Text on pages 1 and 3, blank pages 2 and 4, with Info strings.
  fs::path report_pdf() {
    PdfLayout layout;
    layout.pages = {PdfPageLayout{{"Informe trimestral", "Ventas en alza"}}, PdfPageLayout{},
                  PdfPageLayout{{"Conclusiones finales"}}, PdfPageLayout{}};
    layout.title = "Informe Q3";
    layout.author = "Usuaria Cinco";
    layout.subject = "Ventas";
    const fs::path path = file("informe.pdf");
    velmor::testing::write_pdf(path, layout);
    return path;
  }

  // The program's temporary home holds the log; files go to a folder of their own.
  velmor::testing::TempDir dir_;
};

// Pages are counted and listed differently: page_count covers all four pages, while `pages` holds
// the two with text, still numbered 1 and 3.
TEST_F(PdfExtractorTest, BothReadersWithBlankPagesKeepingTheirNumbers) {
  const fs::path pdf = report_pdf();
  // `title` is empty for the primary reader, which does not read the Info strings, and `log` is
  // the beginning of a message rather than the whole of it.
  struct Case {
    std::string golden;
    bool primary;
    std::string method;
    std::optional<std::string> title;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"pdf_primary.md", true, "pdfium-v2", std::nullopt, "PDF extracted: 4/4 pages"},
      {"pdf_fallback.md", false, "pdf-text-fallback", "Informe Q3", "PDFium not available: PDFium not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // Made anew for each case, so the count at the end covers this extraction alone.
    velmor::testing::LogCapture log;
    auto doc = c.primary ? tx::extract_pdf(pdf, 30000) : tx::extract_pdf(pdf, 30000, missing_primary);
    ASSERT_TRUE(doc.ok()) << doc.error().full_message();
    velmor::testing::expect_golden(c.golden, doc->content);
    EXPECT_EQ(doc->method, c.method);
    EXPECT_EQ(doc->metadata.document_type, "PDF Document");
    EXPECT_EQ(doc->metadata.page_count, 4u);
    EXPECT_EQ(doc->metadata.file_size, fs::file_size(pdf));
    EXPECT_EQ(doc->metadata.title, c.title);
    EXPECT_FALSE(doc->metadata.truncated);
    // The tokens are those of the finished Markdown, marker and headings included, not the sum
    // over the page texts.
    EXPECT_EQ(doc->token_count, tx::count_tokens(doc->content));
    ASSERT_EQ(doc->pages.size(), 2u);
    EXPECT_EQ(doc->pages[0].page_number, 1u);
    EXPECT_EQ(doc->pages[1].page_number, 3u);
    // The length is in bytes, as size() counts them, so an accented letter in UTF-8 counts as two.
    EXPECT_EQ(doc->pages[1].length, doc->pages[1].text.size());
    EXPECT_EQ(log.count_prefix(c.log), 1u);
  }
}

TEST_F(PdfExtractorTest, OfficeSuitePdfThroughBothReaders) {
  // The source has its own name, so its files do not mix with those of other fixtures made from
  // the same HTML.
  const fs::path pdf = velmor::testing::office_fixture("informe-pdf.html", velmor::testing::kReportHtml, "pdf");
  for (bool primary : {true, false}) {
    SCOPED_TRACE(primary ? "primary" : "second reader");
    auto doc = primary ? tx::extract_pdf(pdf, 30000) : tx::extract_pdf(pdf, 30000, missing_primary);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->method, primary ? "pdfium-v2" : "pdf-text-fallback");
    EXPECT_EQ(doc->metadata.page_count, 2u);
    ASSERT_EQ(doc->pages.size(), 2u);
    EXPECT_NE(doc->pages[0].text.find("Introducción"), std::string::npos) << doc->pages[0].text;
    // The bold word is a run of its own in the source; both readers must give the sentence on one
    // line with single spaces around it.
    EXPECT_NE(doc->pages[0].text.find("Primer párrafo con negrita y texto normal."), std::string::npos);
    EXPECT_NE(doc->pages[1].text.find("Segunda página"), std::string::npos) << doc->pages[1].text;
    // Only the second reader reads the Info strings.
    EXPECT_EQ(doc->metadata.title, primary ? std::nullopt : std::optional<std::string>("Informe anual"));
    // Compares two truth values: the title line must be in the Markdown for the second reader and
    // must be missing for the primary one.
    EXPECT_EQ(doc->content.find("**Título:** Informe anual\n") != std::string::npos, !primary);
  }
}

TEST_F(PdfExtractorTest, TokenBudgetStopsReadingAndCutsTheMarkdown) {
  const std::string line = "El presupuesto anual incluye partidas de personal, equipos y mantenimiento.";
  // Twenty equal pages cost the same number of tokens each, which lets the budgets below be
  // written as multiples of one page.
  std::vector<std::string> pages(20, line);
  const fs::path pdf = file("long.pdf");
  velmor::testing::write_pdf(pdf, velmor::testing::text_pages(pages));
  auto handle = tx::load_pdfium();
  ASSERT_TRUE(handle.ok());
  auto opened = handle->open_document(pdf);
  ASSERT_TRUE(opened.ok());
  // Measured through the same reader and tokenizer that the extraction uses, so the cases do not
  // depend on a fixed token count.
  const std::uint64_t per_page = tx::count_tokens(*opened->page_text(0));
  // The cases need pages of more than two tokens: 5 * per_page - 2 has to stay above the sum of
  // four pages, or reading would stop one page earlier.
  ASSERT_GT(per_page, 3u);

  struct Case {
    std::uint64_t max_tokens;
    std::uint64_t pages_read;
    std::uint64_t sum;  // 0: no early stop
  };
  // With 20 tokens a page the budgets are 100, 98 and 101. The sums run 80, 100, 120 after pages
  // 4, 5 and 6, so the first two stop at page 5 and the third at page 6.
  const std::vector<Case> cases = {
      {5 * per_page, 5, 5 * per_page},      // the sum reaches the budget exactly
      {5 * per_page - 2, 5, 5 * per_page},  // passes it
      {5 * per_page + 1, 6, 6 * per_page},
      {0, 20, 0},  // no limit: every page, no cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_tokens);
    velmor::testing::LogCapture log;
    auto doc = tx::extract_pdf(pdf, c.max_tokens);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->method, "pdfium-v2");
    EXPECT_EQ(doc->metadata.page_count, 20u);
    if (c.sum > 0) {
      // The sum is compared after a page has been added, so the message names the page that
      // reached the budget and includes its tokens.
      EXPECT_EQ(log.count(fmt::format("PDFium early stop at page {}/20 ({} tokens >= {} budget)", c.pages_read,
                                      c.sum, c.max_tokens)),
                1u);
      // Whole lines, every one counted (the marker too), within the budget.
      EXPECT_TRUE(doc->metadata.truncated);
      // Even when the page texts add up to the budget exactly, the marker and headings come on
      // top, so the Markdown still has to be cut.
      EXPECT_LE(doc->token_count, c.max_tokens);
      EXPECT_EQ(doc->content.back(), '\n');
      // rfind from position 0 tests the beginning of the text: the cut takes lines from the end
      // and the marker stays.
      EXPECT_EQ(doc->content.rfind("<!-- Velmor-data: format=markdown-with-pages, method=pdfium-v2", 0), 0u);
    } else {
      EXPECT_EQ(log.count_prefix("PDFium early stop"), 0u);
      EXPECT_FALSE(doc->metadata.truncated);
      EXPECT_NE(doc->content.find("### Página 20\n\n"), std::string::npos);
    }
    // This line tells how many pages were read, while page_count above stays at the 20 pages of
    // the file.
    EXPECT_NE(doc->content.find(fmt::format("**Pages:** {} of 20\n", c.pages_read)), std::string::npos);
    // The cut touches the Markdown alone; the list keeps every page that was read.
    EXPECT_EQ(doc->pages.size(), c.pages_read);
  }
}

// The cut keeps whole lines, so when the first line alone is over three tokens nothing is left.
// That is still a successful result, marked as truncated.
TEST_F(PdfExtractorTest, AMarkerLongerThanTheBudgetLeavesNothing) {
  const fs::path pdf = file("x.pdf");
  velmor::testing::write_pdf(pdf, velmor::testing::text_pages({"one"}));
  auto doc = tx::extract_pdf(pdf, 3);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->content, "");
  EXPECT_TRUE(doc->metadata.truncated);
  EXPECT_EQ(doc->token_count, 0u);
}

TEST_F(PdfExtractorTest, FilesWithoutReadableTextGiveTheImageOnlyDocument) {
  PdfLayout scanned;
  scanned.pages = {PdfPageLayout{{}, true}, PdfPageLayout{{}, true}, PdfPageLayout{{}, true}};
  velmor::testing::write_pdf(file("scan.pdf"), scanned);
  velmor::testing::write_pdf(file("plain.pdf"), velmor::testing::text_pages({"Confidential figures"}));
  velmor::testing::encrypt_pdf(file("plain.pdf"), file("locked.pdf"), "user-secret", "owner-secret");
  // An empty user password lets a reader open the file without asking, so the text is reachable
  // although the file is encrypted.
  velmor::testing::encrypt_pdf(file("plain.pdf"), file("owner-only.pdf"), "", "owner-secret");
  std::ofstream(file("broken.pdf"), std::ios::binary) << "%PDF-1.7\nnothing else";

  struct Case {
    std::string name;
    std::string method;
    std::uint32_t page_count;
    std::string golden;  // empty: none
  };
  // A scan opens and has its three pages counted; the locked and broken files cannot be read at
  // all and report 0 pages.
  const std::vector<Case> cases = {
      {"scan.pdf", "pdf-image-only", 3, "pdf_image_only.md"},
      {"locked.pdf", "pdf-image-only", 0, ""},
      {"broken.pdf", "pdf-image-only", 0, ""},
      {"owner-only.pdf", "pdfium-v2", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tx::extract_pdf(file(c.name), 30000);
    // A file that no reader can open is not an error here: it ends in the image-only document.
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->method, c.method);
    EXPECT_EQ(doc->metadata.page_count, c.page_count);
    EXPECT_EQ(doc->token_count, tx::count_tokens(doc->content));
    if (c.method == "pdf-image-only") {
      EXPECT_EQ(doc->metadata.document_type, "PDF Document (Image-Only)");
      EXPECT_TRUE(doc->pages.empty());
      EXPECT_NE(doc->content.find(fmt::format(", pages={} -->\n\n# PDF Solo Imágenes\n", c.page_count)),
                std::string::npos);
    }
    if (!c.golden.empty()) velmor::testing::expect_golden(c.golden, doc->content);
  }
}

}  // namespace
