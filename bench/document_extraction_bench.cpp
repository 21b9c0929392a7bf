// Benchmark (not a test): PDF pages per second beside pdftotext, and Word
// megabytes per second beside python-docx's paragraph and table text (the
// same pull of text) and `pandoc -f docx -t markdown`, on documents of a
// few megabytes that LibreOffice writes at run time from generated HTML. The
// sides alternate; each run's text is checked (every section heading and the
// closing line, the same page count on both PDF sides), so a failed
// extraction gives no figure.
//
//   document_extraction_bench [rounds]

#include "core/process.h"
#include "bench_support.h"
#include "logger/log_state.h"
#include "text_extractors_v2/pdf_extractor.h"
#include "text_extractors_v2/word_extractor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using velmor::bench::median;
using velmor::bench::fail;

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Words only this document uses: the last paragraph's, to see the end was read.
constexpr std::string_view kClosing = "zafiro4711 cierre";
constexpr int kWordSections = 3000;  // about 3 MB of .docx
constexpr int kPdfSections = 700;    // about 1,000 pages, 3 MB of PDF

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// The whole document was read: one heading per section, and the closing words.
void check_text(std::string_view side, std::string_view text, int sections) {
  const std::size_t headings = occurrences(text, "Sección ");
  if (headings != static_cast<std::size_t>(sections) || text.find(kClosing) == std::string_view::npos)
    fail(fmt::format("{}: {} of {} section headings{}", side, headings, sections,
                     text.find(kClosing) == std::string_view::npos ? ", no closing line" : ""));
}

// Sections of varied prose (a fixed sequence, so every run writes the same).
std::string report_html(int sections) {
  static constexpr std::array<std::string_view, 48> kWords = {
      "informe",  "anual",     "ventas",   "gastos",   "previsión", "región",     "norte",    "trimestre",
      "cliente",  "proyecto",  "entrega",  "plazo",    "equipo",    "revisión",   "contrato", "proveedor",
      "almacén",  "pedido",    "factura",  "pago",     "margen",    "beneficio",  "coste",    "inversión",
      "riesgo",   "calidad",   "auditoría", "mercado", "producto",  "servicio",   "oferta",   "demanda",
      "precio",   "descuento", "campaña",  "objetivo", "resultado", "análisis",   "datos",    "tabla",
      "gráfico",  "resumen",   "acuerdo",  "reunión",  "acta",      "conclusión", "propuesta", "inventario"};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string html = "<html><head><meta charset='utf-8'><title>Informe</title></head><body>";
  for (int s = 0; s < sections; ++s) {
    html += fmt::format("<h2>Sección {}</h2>", s + 1);
    for (int p = 0; p < 12; ++p) {
      html += fmt::format("<p>Párrafo {}: <b>{}</b>", p + 1, kWords[next() % kWords.size()]);
      for (int w = 0; w < 40; ++w) {
        html += ' ';
        html += kWords[next() % kWords.size()];
      }
      html += fmt::format(" {}.</p>", next() % 1'000'000);
    }
    html += fmt::format("<table border='1'><tr><th>Clave</th><th>Valor</th></tr><tr><td>c{}</td><td>{}</td></tr>"
                        "</table>",
                        s, next() % 10'000);
  }
  html += fmt::format("<p>Fin del informe: {}.</p></body></html>", kClosing);
  return html;
}

core::Result<core::ProcessResult> run(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.max_output_bytes = std::size_t{256} << 20;
  options.timeout = std::chrono::minutes(10);
  return core::run_process(options);
}

// LibreOffice converts `html` to `filter`'s format; each conversion has a
// profile of its own so two can run at once.
fs::path convert(const fs::path& dir, const std::string& name, int sections, const std::string& ext,
                 const std::string& filter) {
  const fs::path source = dir / (name + ".html");
  std::ofstream(source) << report_html(sections);
  auto made = run("soffice", {"-env:UserInstallation=file://" + (dir / ("profile-" + name)).string(), "--headless",
                              "--infilter=HTML (StarWriter)", "--convert-to", ext + ":" + filter, "--outdir",
                              dir.string(), source.string()});
  const fs::path out = dir / (name + "." + ext);
  if (!made.ok() || !made->success() || !fs::exists(out)) fail("LibreOffice could not make " + out.string());
  return out;
}

double megabytes(const fs::path& file) { return static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/velmor-doc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const velmor::bench::ScratchDir cleanup{dir};
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  const auto made = Clock::now();
  auto pdf_made = std::async(std::launch::async, convert, dir, "pdf-report", kPdfSections, "pdf", "writer_pdf_Export");
  const fs::path docx = convert(dir, "word-report", kWordSections, "docx", "MS Word 2007 XML");
  const fs::path pdf = pdf_made.get();
  fmt::print("documents made by LibreOffice in {:.0f} s; {} rounds alternated, medians (ratio = ours / anchor rate)\n",
             seconds_since(made), rounds);

  std::vector<double> ours_s, anchor_s;
  std::uint32_t pages = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto doc = text_extractors_v2::extract_pdf(pdf, 0);
    ours_s.push_back(seconds_since(start));
    if (!doc.ok()) fail("extract_pdf failed: " + doc.error().message());
    if (doc->method != text_extractors_v2::kPdfMethodPrimary) fail("extract_pdf answered by " + doc->method);
    check_text("extract_pdf", doc->content, kPdfSections);
    pages = doc->metadata.page_count.value_or(0);

    start = Clock::now();
    auto text = run("pdftotext", {pdf.string(), "-"});
    anchor_s.push_back(seconds_since(start));
    if (!text.ok() || !text->success() || text->stdout_truncated) fail("pdftotext failed");
    check_text("pdftotext", text->stdout_text, kPdfSections);
    // pdftotext ends each page with a form feed.
    if (occurrences(text->stdout_text, "\f") != pages || doc->pages.size() != pages || pages < 500)
      fail(fmt::format("page counts disagree: extract_pdf {} ({} read), pdftotext {}", pages, doc->pages.size(),
                       occurrences(text->stdout_text, "\f")));
  }
  const double pdf_ours = pages / median(ours_s), pdf_anchor = pages / median(anchor_s);
  fmt::print("  PDF, {} pages, {:.2f} MB:  extract_pdf {:7.0f} pages/s   pdftotext {:7.0f} pages/s   ratio {:5.2f}\n",
             pages, megabytes(pdf), pdf_ours, pdf_anchor, pdf_ours / pdf_anchor);

  ours_s.clear();
  anchor_s.clear();
  std::vector<double> reader_s;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto doc = text_extractors_v2::extract_word_document(docx, 0);
    ours_s.push_back(seconds_since(start));
    if (!doc.ok()) fail("extract_word_document failed: " + doc.error().message());
    if (doc->method != "native-docx-v2") fail("extract_word_document answered by " + doc->method);
    check_text("extract_word_document", doc->content, kWordSections);

    // The reader times itself, so the interpreter's start is not counted.
    auto read = run("/usr/bin/python3", {VELMOR_BENCH_DOCX_SCRIPT, docx.string()});
    if (!read.ok() || !read->success() || read->stdout_truncated) fail("python-docx failed");
    const std::string& out = read->stdout_text;
    const auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    if (last == std::string::npos) fail("python-docx gave no time");
    reader_s.push_back(std::atof(out.c_str() + last + 1));
    check_text("python-docx", out.substr(0, last), kWordSections);

    start = Clock::now();
    auto text = run("pandoc", {"-f", "docx", "-t", "markdown", docx.string()});
    anchor_s.push_back(seconds_since(start));
    if (!text.ok() || !text->success() || text->stdout_truncated) fail("pandoc failed");
    check_text("pandoc", text->stdout_text, kWordSections);
  }
  const double mb = megabytes(docx);
  const double word_ours = mb / median(ours_s), word_reader = mb / median(reader_s),
               word_anchor = mb / median(anchor_s);
  fmt::print("  Word, {:.2f} MB:             extract_word_document {:6.2f} MB/s   python-docx text {:6.2f} MB/s   "
             "ratio {:5.2f}   (pandoc to Markdown {:6.2f} MB/s, ratio {:5.2f})\n",
             mb, word_ours, word_reader, word_ours / word_reader, word_anchor, word_ours / word_anchor);
  return 0;
}
