// Text extraction throughput, in one run: HTML to Markdown beside pandoc on
// the same generated pages, and cl100k token counting beside node's
// tokenizer package on the same text.

#include "core/process.h"
#include "text_extractors_v2/html.h"
#include "text_extractors_v2/tokenizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tx = velmor::text_extractors_v2;
using Clock = std::chrono::steady_clock;

namespace {

std::string page(int n) {
  std::string s = "<!DOCTYPE html><html><head><title>Página " + std::to_string(n) +
                  "</title><meta name='description' content='Documento de prueba'></head><body><nav><ul>";
  for (int i = 0; i < 10; ++i) s += "<li><a href='/s" + std::to_string(i) + "'>Sección " + std::to_string(i) + "</a></li>";
  s += "</ul></nav><main>";
  for (int sec = 0; sec < 12; ++sec) {
    s += "<h2>Apartado " + std::to_string(sec) + "</h2>";
    for (int p = 0; p < 4; ++p)
      s += "<p>La universidad ofrece <strong>programas</strong> de formación con <em>prácticas</em> en empresas; "
           "see the <a href='https://example.test/" + std::to_string(sec * 10 + p) + "'>course guide</a> for "
           "dates, fees and the <code>enrolment()</code> steps. Los plazos cierran el 30 de junio.</p>";
    s += "<table><thead><tr><th>Curso</th><th>Créditos</th><th>Plazas</th></tr></thead><tbody>";
    for (int r = 0; r < 5; ++r) s += "<tr><td>Asignatura " + std::to_string(r) + "</td><td>6</td><td>40</td></tr>";
    s += "</tbody></table><blockquote>Nota importante del apartado.</blockquote><pre>fn main() { println!(\"hola\"); }</pre>";
  }
  return s + "</main><footer>Pie de página</footer></body></html>";
}

double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "velmor-text-bench";
  std::filesystem::create_directories(dir);

  // HTML to Markdown.
  std::vector<std::string> pages;
  std::vector<std::string> files;
  std::size_t html_bytes = 0;
  for (int i = 0; i < 60; ++i) {
    pages.push_back(page(i));
    html_bytes += pages.back().size();
    files.push_back((dir / ("page" + std::to_string(i) + ".html")).string());
    std::ofstream(files.back(), std::ios::binary) << pages.back();
  }
  const auto h0 = Clock::now();
  std::size_t out_bytes = 0;
  for (const auto& p : pages) out_bytes += tx::html_document(p, "page.html", 0).content.size();
  const auto h1 = Clock::now();
  std::printf("html_to_markdown (ours): %.1f MB/s over %zu pages, %.2f MB of HTML\n", mb_per_s(html_bytes, h1 - h0),
              pages.size(), html_bytes / 1e6);

  velmor::core::ProcessOptions pandoc;
  pandoc.program = "pandoc";
  pandoc.args = {"-f", "html", "-t", "markdown", "-o", (dir / "pandoc.md").string()};
  pandoc.args.insert(pandoc.args.end(), files.begin(), files.end());
  const auto p0 = Clock::now();
  const auto pr = velmor::core::run_process(pandoc);
  const auto p1 = Clock::now();
  if (pr.ok() && pr->success())
    std::printf("pandoc -f html -t markdown: %.1f MB/s on the same pages (one run, start-up included)\n",
                mb_per_s(html_bytes, p1 - p0));
  else
    std::printf("pandoc -f html -t markdown: not run (%s)\n", pr.ok() ? pr->stderr_text.c_str() : pr.error().message().c_str());

  // Token counting.
  std::string text;
  while (text.size() < 8'000'000) {
    text += "El alumnado puede consultar las calificaciones en la secretaría virtual; the deadline is June 30th. ";
    text += "fn count(xs: &[u32]) -> usize { xs.iter().filter(|x| **x > 10).count() }\n";
    text += "Números: 1234567890, 3.14159, 2025-03-01T10:15:30Z 🎉 ¿Qué tal?   \n\n";
  }
  const auto& tokenizer = tx::load_cl100k_tokenizer();
  tokenizer.count(text.substr(0, 10000));
  const auto t0 = Clock::now();
  const std::size_t tokens = tokenizer.count(text);
  const auto t1 = Clock::now();
  std::printf("count_tokens (ours): %.1f MB/s, %zu tokens in %.2f MB\n", mb_per_s(text.size(), t1 - t0), tokens,
              text.size() / 1e6);

  const auto text_file = dir / "text.txt";
  std::ofstream(text_file, std::ios::binary) << text;
  velmor::core::ProcessOptions node;
  node.program = VELMOR_BENCH_NODE;
  node.args = {VELMOR_BENCH_TIKTOKEN_SCRIPT, text_file.string()};
  node.environment["NODE_PATH"] = std::string(VELMOR_BENCH_NPM_MODULES);
  const auto nr = velmor::core::run_process(node);
  if (nr.ok() && nr->success()) {
    const auto j = nlohmann::json::parse(nr->stdout_text, nullptr, false);
    if (j.is_object())
      std::printf("node tiktoken encode_ordinary: %.1f MB/s, %llu tokens (%s)\n", j["mb_per_s"].get<double>(),
                  static_cast<unsigned long long>(j["tokens"].get<std::uint64_t>()),
                  j["tokens"].get<std::uint64_t>() == tokens ? "same count" : "COUNTS DIFFER");
  } else {
    std::printf("node tiktoken: not run (%s)\n", nr.ok() ? nr->stderr_text.c_str() : nr.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
