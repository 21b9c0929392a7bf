// The HTML-to-text rate of page reading (boilerplate removal, main element,
// text at 120 columns) over generated pages of several sizes, beside
// Debian's html2text at the same width on the same pages in the same run.

#include "mcp_servers/internal/websearch/websearch_server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace websearch = velmor::mcp_servers::websearch;

namespace {

// A news-like page: navigation, scripts, an article of sections with
// paragraphs, lists, links and a table, and a footer.
std::string make_page(std::size_t target_bytes) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Informe semanal</title><style>body{font:14px sans-serif}</style>"
      "<script>window.analytics = {track: function () {}};</script></head><body>"
      "<header><nav><a href=\"/\">Inicio</a> <a href=\"/news\">Noticias</a> <a href=\"/about\">Acerca</a></nav>"
      "</header><article><h1>Informe semanal del proyecto</h1>";
  // Whole sections are added until the target is reached, so the page is never shorter than asked
  // and overshoots by at most a section and the closing tags. The section number varies the text;
  // section 250 shows 50% in its table.
  for (std::size_t i = 0; page.size() < target_bytes; ++i) {
    page += fmt::format(
        "<section><h2>Sección {0}</h2><p>El equipo revisó los <b>resultados</b> de la iteración {0} y acordó "
        "los siguientes pasos con <a href=\"https://example.test/{0}\">la documentación</a> publicada. "
        "Los indicadores mejoraron respecto de la semana anterior, aunque quedan pendientes.</p>"
        "<ul><li>Revisar el presupuesto {0}</li><li>Actualizar el calendario</li><li>Enviar el resumen</li></ul>"
        "<table><tr><th>Indicador</th><th>Valor</th></tr><tr><td>Avance</td><td>{1}%</td></tr></table>"
        "<script>track({0});</script></section>",
        i, i % 100);
  }
  return page + "</article><aside>Relacionados</aside><footer>© Ejemplo</footer></body></html>";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmor-scrape-bench-XXXXXX";
  // mkdtemp fills in the X's in place, which is why the name is a writable array.
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  fmt::print("{:>10}  {:>14}  {:>14}\n", "page", "scrape MB/s", "html2text MB/s");
  for (std::size_t size : {64u * 1024, 512u * 1024, 4u * 1024 * 1024}) {
    const std::string page = make_page(size);
    const double mb = page.size() / (1024.0 * 1024.0);

    std::size_t runs = 0;
    std::size_t out_bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // Runs until there are both three runs and a full second: small pages repeat many times within
    // the second, while a slow large page still gets three.
    while (runs < 3 || seconds_since(start) < 1.0) {
      // The summed size keeps the result in use, and the check at the end of the loop body fails
      // the bench if no text came out at all.
      out_bytes += websearch::html_page_text(page).content.size();
      ++runs;
    }
    // For example, 0.5 MB converted 40 times in 2 seconds is 10 MB/s.
    const double ours = mb * runs / seconds_since(start);

    const auto file = dir / fmt::format("page-{}.html", size);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // html2text reads it, and writing it is not timed.
    std::ofstream(file, std::ios::binary) << page;
    const std::string command = fmt::format("html2text -utf8 -width 120 '{}' > /dev/null", file.string());
    std::size_t theirs_runs = 0;
    start = std::chrono::steady_clock::now();
    // Each of these runs also starts a shell and a process and reads the file, a fixed cost that
    // weighs most on the smallest page.
    while (theirs_runs < 3 || seconds_since(start) < 1.0) {
      if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "html2text failed\n");
        return 1;
      }
      ++theirs_runs;
    }
    const double theirs = mb * theirs_runs / seconds_since(start);
    fmt::print("{:>8.0f}KB  {:>14.1f}  {:>14.1f}\n", page.size() / 1024.0, ours, theirs);
    if (out_bytes == 0) return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
