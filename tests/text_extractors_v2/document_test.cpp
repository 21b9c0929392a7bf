/*
 * Pins the building blocks of a document's text: the date and the marker line, the extension
 * helper, and the error document that combines them. Results are compared with exact strings, and
 * a made-up date is passed in where the call accepts one, so that only the last test depends on
 * the clock.
 */
#include "text_extractors_v2/document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tx = velmor::text_extractors_v2;
using velmor::core::Instant;

namespace {

TEST(MarkerDate, FractionOnlyWhenNotZeroWithThreeSixOrNineDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* want;
  };
  // The fraction grows in groups of three digits until nothing is lost: 125'500'000 ns needs six
  // digits, and 1 ns needs all nine with its leading zeros.
  const Case cases[] = {
      {0, "2025-03-01T10:15:30+00:00"},
      {125'000'000, "2025-03-01T10:15:30.125+00:00"},
      {125'500'000, "2025-03-01T10:15:30.125500+00:00"},
      {1, "2025-03-01T10:15:30.000000001+00:00"},
  };
  // 1740824130 is 36'930 seconds after midnight UTC on 1 March 2025, which is 10:15:30.
  for (const auto& c : cases) EXPECT_EQ(tx::marker_date(Instant::from_unix(1740824130, c.nanos)), c.want);
}

TEST(MarkerLine, FieldsInOrderWithExtraBeforeTheClose) {
  EXPECT_EQ(tx::marker_line(tx::kFormatPages, "csv-extractor-v2", "D"),
            "<!-- Velmor-data: format=markdown-with-pages, method=csv-extractor-v2, date=D -->");
  // The extra text brings its own leading comma and space; marker_line adds no separator before
  // it.
  EXPECT_EQ(tx::marker_line("f", "m", "D", ", file=\"a.html\", size_kb=1.0"),
            "<!-- Velmor-data: format=f, method=m, date=D, file=\"a.html\", size_kb=1.0 -->");
  EXPECT_EQ(tx::kMarkerPrefix.size(), 17u);
}

TEST(LowerExtension, TextAfterTheLastDotLowerCased) {
  // A dot in a directory name does not count. ".bashrc" gives "bashrc", unlike
  // std::filesystem::path::extension, which gives nothing for such a name.
  const std::pair<const char*, const char*> cases[] = {
      {"/x/report.PDF", "pdf"}, {"notes.Md", "md"}, {"Makefile", ""}, {"a.tar.GZ", "gz"},
      {"/dir.d/noext", ""},     {"trailing.", ""},  {".bashrc", "bashrc"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(tx::lower_extension(path), want) << path;
  EXPECT_EQ(tx::lower_extension(std::string("bad\xff.tx\xfe")), "");
}

TEST(ErrorDocument, ExactTextAndRecord) {
  const auto dir = std::filesystem::temp_directory_path() / "velmor-errdoc-test";
  std::filesystem::create_directories(dir);
  const auto path = dir / "old.doc";
  // The temporary stream closes at the end of this statement, so all five bytes are on disk before
  // the file size is read.
  std::ofstream(path) << "12345";
  const std::string message = "Legacy .doc format not supported (binary). Only .docx is supported.";
  const auto doc = tx::extraction_error_document(path, tx::kDocBinaryUnsupported, message, "DATE");
  EXPECT_EQ(doc.content,
            "<!-- Velmor-data: format=metadata-fallback, method=doc-binary-unsupported, date=DATE, file=\"old.doc\", "
            "error=\"Legacy .doc format not supported (binary). Only .docx is supported.\" -->\n"
            "\n"
            "# Error de Extracción\n"
            "\n"
            "No se pudo extraer contenido válido del archivo.\n"
            "\n"
            "**Archivo:** old.doc\n"
            "**Error:** Legacy .doc format not supported (binary). Only .docx is supported.\n");
  EXPECT_EQ(doc.method, "doc-binary-unsupported");
  EXPECT_EQ(doc.token_count, 0u);
  EXPECT_TRUE(doc.pages.empty());
  EXPECT_EQ(doc.metadata.document_type, "error");
  EXPECT_EQ(doc.metadata.file_size, 5u);
  EXPECT_FALSE(doc.metadata.page_count);
  EXPECT_FALSE(doc.metadata.title);
  EXPECT_FALSE(doc.metadata.truncated);
  // This runs even after a failed EXPECT, since only an ASSERT would leave the test early.
  std::filesystem::remove_all(dir);
}

TEST(ErrorDocument, QuotesBecomeSingleInTheMarkerOnlyAndNameDefaults) {
  // The marker puts the message between double quotes, so an inner double quote would end the
  // value too soon. The visible error line has no such limit.
  const auto doc = tx::extraction_error_document("", "code", "bad \"thing\" here", "D");
  EXPECT_NE(doc.content.find(", file=\"unknown\", error=\"bad 'thing' here\" -->\n"), std::string::npos)
      << doc.content;
  EXPECT_NE(doc.content.find("\n**Error:** bad \"thing\" here\n"), std::string::npos);
  EXPECT_NE(doc.content.find("\n**Archivo:** unknown\n"), std::string::npos);
  EXPECT_FALSE(doc.metadata.file_size);  // no such file
}

TEST(ErrorDocument, DateIsTakenNowWhenNotGiven) {
  const auto doc = tx::extraction_error_document("x.ppt", "c", "m");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(doc.content.rfind("<!-- Velmor-data: format=metadata-fallback, method=c, date=", 0), 0u);
  const auto line = doc.content.substr(0, doc.content.find('\n'));
  EXPECT_NE(line.find("+00:00, file=\"x.ppt\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" -->"));
}

}  // namespace
