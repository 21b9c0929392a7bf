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
  const Case cases[] = {
      {0, "2025-03-01T10:15:30+00:00"},
      {125'000'000, "2025-03-01T10:15:30.125+00:00"},
      {125'500'000, "2025-03-01T10:15:30.125500+00:00"},
      {1, "2025-03-01T10:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tx::marker_date(Instant::from_unix(1740824130, c.nanos)), c.want);
}

TEST(MarkerLine, FieldsInOrderWithExtraBeforeTheClose) {
  EXPECT_EQ(tx::marker_line(tx::kFormatPages, "csv-extractor-v2", "D"),
            "<!-- Velmor-data: format=markdown-with-pages, method=csv-extractor-v2, date=D -->");
  EXPECT_EQ(tx::marker_line("f", "m", "D", ", file=\"a.html\", size_kb=1.0"),
            "<!-- Velmor-data: format=f, method=m, date=D, file=\"a.html\", size_kb=1.0 -->");
  EXPECT_EQ(tx::kMarkerPrefix.size(), 17u);
}

TEST(LowerExtension, TextAfterTheLastDotLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/report.PDF", "pdf"}, {"notes.Md", "md"}, {"Makefile", ""}, {"a.tar.GZ", "gz"},
      {"/dir.d/noext", ""},     {"trailing.", ""},  {".bashrc", "bashrc"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(tx::lower_extension(path), want) << path;
  EXPECT_EQ(tx::lower_extension(std::string("bad\xff.tx\xfe")), "");
  EXPECT_EQ(tx::lower_extension(std::string("bad\xff.TXT")), "txt");
  EXPECT_EQ(tx::file_name_or(std::string("/d/bad\xff.txt"), "x"), "bad\xef\xbf\xbd.txt");
}

TEST(ErrorDocument, ExactTextAndRecord) {
  const auto dir = std::filesystem::temp_directory_path() / "velmor-errdoc-test";
  std::filesystem::create_directories(dir);
  const auto path = dir / "old.doc";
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
  std::filesystem::remove_all(dir);
}

TEST(ErrorDocument, QuotesBecomeSingleInTheMarkerOnlyAndNameDefaults) {
  const auto doc = tx::extraction_error_document("", "code", "bad \"thing\" here", "D");
  EXPECT_NE(doc.content.find(", file=\"unknown\", error=\"bad 'thing' here\" -->\n"), std::string::npos)
      << doc.content;
  EXPECT_NE(doc.content.find("\n**Error:** bad \"thing\" here\n"), std::string::npos);
  EXPECT_NE(doc.content.find("\n**Archivo:** unknown\n"), std::string::npos);
  EXPECT_FALSE(doc.metadata.file_size);  // no such file
}

TEST(ErrorDocument, DateIsTakenNowWhenNotGiven) {
  const auto doc = tx::extraction_error_document("x.ppt", "c", "m");
  ASSERT_EQ(doc.content.rfind("<!-- Velmor-data: format=metadata-fallback, method=c, date=", 0), 0u);
  const auto line = doc.content.substr(0, doc.content.find('\n'));
  EXPECT_NE(line.find("+00:00, file=\"x.ppt\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" -->"));
}

}  // namespace

namespace {

TEST(GraphicsOnlyDocuments, ExactTextAndRecord) {
  const auto pdf = tx::pdf_image_only_document("/x/scan.pdf", 3, "D");
  EXPECT_EQ(pdf.content,
            "<!-- Velmor-data: format=metadata-fallback, method=pdf-image-only, date=D, file=\"scan.pdf\", pages=3 -->\n"
            "\n# PDF Solo Imágenes\n\nEste PDF contiene solo imágenes sin texto extraíble.\n\n**Archivo:** scan.pdf\n"
            "\n**Páginas:** 3\n\n**Tipo:** PDF Document (Image-Only)\n\n## Información\n\n"
            "Este PDF parece contener solo imágenes sin texto seleccionable.\n\nComún en:\n"
            "- Presentaciones exportadas como imágenes\n- Documentos escaneados sin OCR\n"
            "- PDFs generados desde herramientas de diseño gráfico\n\n"
            "Para búsqueda y análisis con IA, se requeriría OCR (reconocimiento óptico de caracteres) para extraer "
            "texto de las imágenes.\n");
  EXPECT_EQ(pdf.method, "pdf-image-only");
  EXPECT_EQ(pdf.metadata.document_type, "PDF Document (Image-Only)");
  EXPECT_EQ(pdf.metadata.page_count, 3u);
  EXPECT_GT(pdf.token_count, 0u);
  EXPECT_TRUE(pdf.pages.empty());

  const auto pptx = tx::pptx_graphics_only_document("", 2, "D");
  EXPECT_EQ(pptx.content,
            "<!-- Velmor-data: format=metadata-fallback, method=pptx-graphics-only, date=D, file=\"presentation.pptx\", "
            "slides=2 -->\n\n# Presentación Solo Gráficos\n\n"
            "Esta presentación contiene solo elementos gráficos sin texto extraíble.\n\n**Archivo:** presentation.pptx\n"
            "\n**Slides:** 2\n\n**Tipo:** PowerPoint Presentation (Graphics-Only)\n\n## Información\n\n"
            "Esta presentación parece contener solo imágenes, gráficos o diagramas sin texto seleccionable.\n\n"
            "Común en:\n- Presentaciones con mucho contenido visual\n- Slides con imágenes de texto (no texto nativo)\n"
            "- Presentaciones exportadas desde herramientas de diseño\n");
  EXPECT_EQ(pptx.metadata.document_type, "PowerPoint Presentation (Graphics-Only)");
  EXPECT_EQ(pptx.metadata.page_count, 2u);
}

}  // namespace
