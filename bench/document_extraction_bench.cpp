// Benchmark (not a test): PDF pages per second beside pdftotext, and Word
// megabytes per second beside `pandoc -f docx -t markdown`, on files made at
// run time (cairo PDFs, a LibreOffice document from generated HTML).
//
//   document_extraction_bench [pdf-pages]

#include "core/process.h"
#include "logger/log_state.h"
#include "text_extractors_v2/pdf_extractor.h"
#include "text_extractors_v2/word_extractor.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_pdf(const fs::path& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  for (int p = 0; p < pages; ++p) {
    for (int line = 0; line < 50; ++line) {
      cairo_move_to(cr, 40, 50 + line * 14);
      const std::string text = fmt::format("Página {} línea {}: el informe anual recoge ventas, gastos y previsiones.",
                                           p + 1, line + 1);
      cairo_show_text(cr, text.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.max_output_bytes = 1;  // the output is read and dropped
  options.timeout = std::chrono::minutes(10);
  auto run = core::run_process(options);
  return run.ok() && run->success();
}

fs::path make_docx(const fs::path& dir) {
  std::string html = "<html><head><meta charset='utf-8'><title>Bench</title></head><body>";
  for (int s = 0; s < 1500; ++s) {
    html += fmt::format("<h2>Sección {}</h2>", s + 1);
    for (int p = 0; p < 12; ++p)
      html += fmt::format("<p>Párrafo {} de la sección {}: <b>texto</b> con formato y contenido variado, "
                          "cifras {} y nombres propios.</p>",
                          p + 1, s + 1, s * 100 + p);
    html += "<table border='1'><tr><th>Clave</th><th>Valor</th></tr><tr><td>a</td><td>1</td></tr></table>";
  }
  html += "</body></html>";
  const fs::path source = dir / "bench.html";
  std::ofstream(source) << html;
  run_quiet("soffice", {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                        "--infilter=HTML (StarWriter)", "--convert-to", "docx:MS Word 2007 XML", "--outdir",
                        dir.string(), source.string()});
  return dir / "bench.docx";
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 300;
  char tmpl[] = "/tmp/velmor-doc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  const fs::path pdf = dir / "bench.pdf";
  write_pdf(pdf, pages);
  const int rounds = 3;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) (void)text_extractors_v2::extract_pdf(pdf, 0);
  const double ours = rounds * pages / seconds_since(start);
  start = Clock::now();
  bool reference_ok = true;
  for (int i = 0; i < rounds; ++i) reference_ok &= run_quiet("pdftotext", {pdf.string(), "-"});
  const double reference = rounds * pages / seconds_since(start);
  fmt::print("PDF, {} pages: {:.0f} pages/s (extract_pdf, no token limit); pdftotext {}\n", pages, ours,
             reference_ok ? fmt::format("{:.0f} pages/s", reference) : std::string("not available"));

  const fs::path docx = make_docx(dir);
  std::error_code ec;
  const double mb = double(fs::file_size(docx, ec)) / (1024.0 * 1024.0);
  if (ec) {
    fmt::print("Word: LibreOffice could not make the document\n");
  } else {
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) (void)text_extractors_v2::extract_word_document(docx, 0);
    const double ours_mb = rounds * mb / seconds_since(start);
    start = Clock::now();
    reference_ok = true;
    for (int i = 0; i < rounds; ++i) reference_ok &= run_quiet("pandoc", {"-f", "docx", "-t", "markdown", docx.string()});
    const double pandoc_mb = rounds * mb / seconds_since(start);
    fmt::print("Word, {:.2f} MB: {:.2f} MB/s (extract_word_document); pandoc {}\n", mb, ours_mb,
               reference_ok ? fmt::format("{:.2f} MB/s", pandoc_mb) : std::string("not available"));
  }
  fs::remove_all(dir, ec);
  return 0;
}
