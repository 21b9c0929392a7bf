// The PDF readers: poppler behind the primary handle, qpdf as the second
// reader and as the reader of Info strings and page counts, over files made
// by cairo, qpdf and by hand.

#include "support/temp_home.h"
#include "text_extractors_v2/pdf_fixtures.h"
#include "text_extractors_v2/pdf_library.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace tx = velmor::text_extractors_v2;
using velmor::testing::PdfLayout;

namespace {

// A PDF written by hand whose offsets are all wrong (the xref points
// nowhere), so only a reader that repairs the file can open it. Its Info
// dictionary holds a name, a Latin-1 string, a UTF-16 string and a blank one.
std::string hand_made_pdf() {
  // startxref points to 99999, far past the end, and the table announces seven entries but gives
  // two. In the strings, #20 is a space inside a name, \xf1 is "ñ" in Latin-1, and after the FEFF
  // mark 00C1 0072 0065 0061 spells "Área".
  return "%PDF-1.4\n"
         "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
         "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
         "4 0 obj << /Length 44 >> stream\nBT /F1 12 Tf 20 100 Td (Repaired text) Tj ET\nendstream endobj\n"
         "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
         "6 0 obj << /Title /Informe#20anual /Author (Se\xf1ora Uno) "
         "/Subject <FEFF00C1007200650061> /Keywords (   ) /CreationDate (D:20240101120000Z) >> endobj\n"
         "xref\n0 7\n0000000000 65535 f \n0000099999 00000 n \n"
         "trailer << /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n99999\n%%EOF\n";
}

// Each test gets its own TempHome, which holds the test files and also the data folder that the
// library functions work out their paths from.
class PdfLibraryTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) { return home_.root() / name; }
  fs::path write_bytes(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the path is handed out.
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }
  velmor::testing::TempHome home_;
};

// The folder is checked after the call to libs_dir, which has to create it when it is missing.
TEST_F(PdfLibraryTest, LibrariesFolderIsCreatedInTheDataFolder) {
  auto dir = tx::libs_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().full_message();
  EXPECT_EQ(*dir, home_.data_dir() / "libs");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(tx::pdfium_library_path(), home_.data_dir() / "libs" / "libpdfium.so");
  // The test itself puts no file at that path, and the library is still expected to count as
  // valid.
  EXPECT_TRUE(tx::pdfium_library_valid());
}

TEST_F(PdfLibraryTest, PrimaryReaderGivesPageCountAndTexts) {
  const fs::path pdf = file("three.pdf");
  velmor::testing::write_pdf(pdf, velmor::testing::text_pages({"Hola page one", "", "Third page text"}));
  auto handle = tx::load_pdfium();
  ASSERT_TRUE(handle.ok());
  auto doc = handle->open_document(pdf);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  ASSERT_EQ(doc->page_count(), 3u);
  // value_or turns a missing page into an empty text, so the check fails with a plain message
  // rather than reading an empty optional.
  EXPECT_NE(doc->page_text(0).value_or("").find("Hola page one"), std::string::npos);
  // Pages are numbered from 0. A blank page gives an empty text, while index 3 in a file of three
  // pages gives no value at all.
  EXPECT_EQ(doc->page_text(1), std::optional<std::string>(""));
  EXPECT_NE(doc->page_text(2).value_or("").find("Third page text"), std::string::npos);
  EXPECT_EQ(doc->page_text(3), std::nullopt);
}

TEST_F(PdfLibraryTest, FilesTheReadersCannotOpen) {
  const fs::path plain = file("plain.pdf");
  velmor::testing::write_pdf(plain, velmor::testing::text_pages({"Secret text"}));
  const fs::path locked = file("locked.pdf");
  velmor::testing::encrypt_pdf(plain, locked, "user-pw", "owner-pw");
  const fs::path open_locked = file("owner-only.pdf");
  velmor::testing::encrypt_pdf(plain, open_locked, "", "owner-pw");
  const fs::path garbage = write_bytes("garbage.pdf", "this is not a pdf at all");
  const fs::path repaired = write_bytes("repaired.pdf", hand_made_pdf());

  // Each file goes through three separate ways in: the primary handle, the fallback reader and the
  // page count taken from the PDF's objects.
  struct Case {
    fs::path path;
    bool primary_opens;
    tx::FallbackPages::Outcome fallback;
    std::string fallback_text;  // found on page 1 when read
    std::optional<std::uint64_t> object_pages;
  };
  // The two encrypted files differ in the user password: with one set nothing opens the file, with
  // an empty one all three do. The hand-made file opens in all three too, so each of them has to
  // repair its broken offsets.
  const std::vector<Case> cases = {
      {locked, false, tx::FallbackPages::Outcome::Failed, "", std::nullopt},
      {open_locked, true, tx::FallbackPages::Outcome::Read, "Secret text", 1},
      {garbage, false, tx::FallbackPages::Outcome::Failed, "", std::nullopt},
      {repaired, true, tx::FallbackPages::Outcome::Read, "Repaired text", 1},
      {file("missing.pdf"), false, tx::FallbackPages::Outcome::Failed, "", std::nullopt},
  };
  auto handle = tx::load_pdfium();
  ASSERT_TRUE(handle.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    // One handle serves all the cases, so a file that fails to open must not spoil it for the next
    // ones.
    EXPECT_EQ(handle->open_document(c.path).ok(), c.primary_opens);
    const tx::FallbackPages fallback = tx::read_pdf_with_fallback_reader(c.path);
    EXPECT_EQ(fallback.outcome, c.fallback) << fallback.error;
    if (c.fallback == tx::FallbackPages::Outcome::Read) {
      ASSERT_EQ(fallback.pages.size(), 1u);
      EXPECT_NE(fallback.pages[0].find(c.fallback_text), std::string::npos) << fallback.pages[0];
    } else {
      // A failed read gives no partial pages and always says why.
      EXPECT_TRUE(fallback.pages.empty());
      EXPECT_FALSE(fallback.error.empty());
    }
    auto pages = tx::pdf_object_page_count(c.path);
    // The result is turned into an optional, so that an error compares equal to the nullopt of the
    // table.
    EXPECT_EQ(pages.ok() ? std::optional<std::uint64_t>(*pages) : std::nullopt, c.object_pages);
  }
}

TEST_F(PdfLibraryTest, InfoStringsOfCairoAndOfAHandMadeFile) {
  const fs::path cairo_pdf = file("info.pdf");
  PdfLayout layout = velmor::testing::text_pages({"Body"});
  layout.title = "Informe de ventas";
  layout.author = "Usuaria Ñandú";
  layout.subject = "Resultados 2024";
  velmor::testing::write_pdf(cairo_pdf, layout);
  auto info = tx::read_pdf_info(cairo_pdf);
  ASSERT_TRUE(info.ok()) << info.error().full_message();
  EXPECT_EQ(info->title, "Informe de ventas");
  // The letters outside ASCII make this a check of the string decoding as well as of the lookup.
  EXPECT_EQ(info->author, "Usuaria Ñandú");
  EXPECT_EQ(info->subject, "Resultados 2024");
  // The layout sets no keywords, and an absent entry is nullopt rather than an empty string.
  EXPECT_EQ(info->keywords, std::nullopt);

  auto hand = tx::read_pdf_info(write_bytes("hand.pdf", hand_made_pdf()));
  ASSERT_TRUE(hand.ok()) << hand.error().full_message();
  EXPECT_EQ(hand->title, "Informe anual");  // a name
  EXPECT_EQ(hand->author, "Señora Uno");    // Latin-1 bytes
  EXPECT_EQ(hand->subject, "Área");         // UTF-16 with its byte-order mark
  EXPECT_EQ(hand->keywords, std::nullopt);  // blank
  // The date comes back as the raw PDF string, prefix included, without being parsed.
  EXPECT_EQ(hand->created, "D:20240101120000Z");
  EXPECT_EQ(hand->modified, std::nullopt);

  // A file that is not a PDF gives an error, not an Info with all its fields empty.
  EXPECT_FALSE(tx::read_pdf_info(write_bytes("junk.pdf", "junk")).ok());
}

// The order of the rules matters: the byte-order mark decides for UTF-16, then valid UTF-8 is
// kept, and the rest is read as Latin-1. Taken as Latin-1, the bytes c3 a9 would come out as "Ã©"
// instead of "é".
TEST(PdfStringText, DecodingRules) {
  struct Case {
    std::string bytes, text;
  };
  // The UTF-16 entries give their length of 6 because the plain constructor would stop at the
  // first zero byte. The pair D83D DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the
  // face expected here.
  const std::vector<Case> cases = {
      {"plain ASCII", "plain ASCII"},
      {"caf\xc3\xa9", "café"},                            // valid UTF-8 stays
      {"caf\xe9", "café"},                                // not UTF-8: Latin-1
      {std::string("\xfe\xff\x00H\x00i", 6), "Hi"},       // UTF-16BE
      {std::string("\xfe\xff\xd8\x3d\xde\x00", 6), "😀"},  // surrogate pair
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tx::pdf_string_text(c.bytes), c.text) << c.text;
}

}  // namespace
