// Text extraction throughput, in one run: HTML to Markdown beside pandoc on
// the same generated pages, and cl100k token counting beside node's
// tokenizer package on the same text.

#include "bench_support.h"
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

// Only the title depends on `n`, so the pages are nearly equal in size and work. Each mixes
// navigation, headings, inline markup, links, tables, quotes and code, to exercise many kinds of
// element.
std::string page(int n) {
  std::string s = "<!DOCTYPE html><html><head><title>Página " + std::to_string(n) +
                  "</title><meta name='description' content='Documento de prueba'></head><body><nav><ul>";
  for (int i = 0; i < 10; ++i) s += "<li><a href='/s" + std::to_string(i) + "'>Sección " + std::to_string(i) + "</a></li>";
  s += "</ul></nav><main>";
  // Link numbers are sec * 10 + p, so section 3, paragraph 2 links to 32; with four paragraphs a
  // section no two sections share a number.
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

// Megabytes are millions of bytes here, as in the HTML figures below.
double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  const velmor::bench::ScratchDir scratch{velmor::bench::make_scratch_dir("velmor-text-bench-")};
  const std::filesystem::path& dir = scratch.dir;

  // HTML to Markdown.
  std::vector<std::string> pages;
  std::vector<std::string> files;
  std::size_t html_bytes = 0;
  for (int i = 0; i < 60; ++i) {
    pages.push_back(page(i));
    html_bytes += pages.back().size();
    files.push_back((dir / ("page" + std::to_string(i) + ".html")).string());
    // The same bytes go to disk for pandoc and stay in memory for our side; the temporary stream
    // closes the file at once.
    std::ofstream(files.back(), std::ios::binary) << pages.back();
  }
  // Ours and pandoc on the same pages, taking turns over kRounds rounds;
  // pandoc's start is timed apart in the same rounds, on an empty page.
  constexpr int kRounds = 5;
  const auto empty_page = dir / "empty.html";
  std::ofstream(empty_page, std::ios::binary) << "<html><body></body></html>";
  velmor::core::ProcessOptions pandoc;
  pandoc.program = "pandoc";
  pandoc.args = {"-f", "html", "-t", "markdown", "-o", (dir / "pandoc.md").string()};
  // One pandoc process gets all the files, so its start-up is paid once per round and not once per
  // page.
  pandoc.args.insert(pandoc.args.end(), files.begin(), files.end());
  // Copied so that both runs share the program and its other options; the arguments are then
  // replaced whole, as the copy already lists every page.
  velmor::core::ProcessOptions pandoc_start = pandoc;
  pandoc_start.args = {"-f", "html", "-t", "markdown", "-o", (dir / "empty.md").string(), empty_page.string()};
  std::vector<double> ours_s, pandoc_s, start_s;
  std::string pandoc_failed;
  std::size_t out_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto run_ours = [&] {
      const auto h0 = Clock::now();
      for (const auto& p : pages) out_bytes += tx::html_document(p, "page.html", 0).content.size();
      ours_s.push_back(std::chrono::duration<double>(Clock::now() - h0).count());
    };
    auto run_pandoc = [&] {
      // After one failure pandoc is left out of the remaining rounds, while our side goes on and
      // is still reported.
      if (!pandoc_failed.empty()) return;
      // The empty page runs first, then the full set, each with its own clock. A failed run
      // returns before its time is stored.
      for (auto* options : {&pandoc_start, &pandoc}) {
        const auto p0 = Clock::now();
        const auto pr = velmor::core::run_process(*options);
        const double secs = std::chrono::duration<double>(Clock::now() - p0).count();
        if (!pr.ok() || !pr->success()) {
          // The message tells a process that ran and failed, by its stderr, from one that could
          // not be run.
          pandoc_failed = pr.ok() ? pr->stderr_text : pr.error().message();
          return;
        }
        (options == &pandoc ? pandoc_s : start_s).push_back(secs);
      }
    };
    // Our side goes first in rounds 0, 2 and 4 and pandoc in 1 and 3, so neither always gets the
    // benefit of running second.
    if (round % 2 == 0) {
      run_ours();
      run_pandoc();
    } else {
      run_pandoc();
      run_ours();
    }
  }
  const double mb = static_cast<double>(html_bytes) / 1e6;
  const double ours_med = velmor::bench::median(ours_s);
  std::printf("html_to_markdown (ours): %.1f MB/s over %zu pages, %.2f MB of HTML (median of %d rounds)\n",
              mb / ours_med, pages.size(), mb, kRounds);
  if (pandoc_failed.empty()) {
    // With medians of 3.0 s for the whole run, 0.1 s for the start and 0.5 s for ours, the ratios
    // print as 6.00x and 5.80x.
    const double whole = velmor::bench::median(pandoc_s), start = velmor::bench::median(start_s);
    std::printf("pandoc -f html -t markdown: %.1f MB/s on the same pages, start-up included (median of %d, "
                "alternated); its start alone (an empty page) %.1f ms; pandoc takes %.2fx our time with its start, "
                "%.2fx without it\n",
                mb / whole, kRounds, start * 1000.0, whole / ours_med, (whole - start) / ours_med);
  } else {
    std::printf("pandoc -f html -t markdown: not run (%s)\n", pandoc_failed.c_str());
  }

  // Token counting.
  std::string text;
  // Spanish and English prose, code, long numbers, an emoji and runs of spaces make the tokenizer
  // meet varied input. Whole groups of three lines are added until 8,000,000 bytes are reached.
  while (text.size() < 8'000'000) {
    text += "El alumnado puede consultar las calificaciones en la secretaría virtual; the deadline is June 30th. ";
    text += "fn count(xs: &[u32]) -> usize { xs.iter().filter(|x| **x > 10).count() }\n";
    text += "Números: 1234567890, 3.14159, 2025-03-01T10:15:30Z 🎉 ¿Qué tal?   \n\n";
  }
  const auto& tokenizer = tx::load_cl100k_tokenizer();
  // An untimed call on a small piece, so that work done only on first use stays out of the figure;
  // loading the tokenizer is outside the clock too.
  tokenizer.count(text.substr(0, 10000));
  const auto t0 = Clock::now();
  const std::size_t tokens = tokenizer.count(text);
  const auto t1 = Clock::now();
  std::printf("count_tokens (ours): %.1f MB/s, %zu tokens in %.2f MB\n", mb_per_s(text.size(), t1 - t0), tokens,
              text.size() / 1e6);

  const auto text_file = dir / "text.txt";
  // The node script is given exactly the text counted above, which is what makes the two token
  // counts comparable.
  std::ofstream(text_file, std::ios::binary) << text;
  velmor::core::ProcessOptions node;
  node.program = VELMOR_BENCH_NODE;
  node.args = {VELMOR_BENCH_TIKTOKEN_SCRIPT, text_file.string()};
  // Node looks for packages in NODE_PATH when they are not found beside the script.
  node.environment["NODE_PATH"] = std::string(VELMOR_BENCH_NPM_MODULES);
  const auto nr = velmor::core::run_process(node);
  if (nr.ok() && nr->success()) {
    // Exceptions are turned off: output that is not valid JSON gives a discarded value, which is
    // no object, so no node figures are printed.
    const auto j = nlohmann::json::parse(nr->stdout_text, nullptr, false);
    if (j.is_object())
      std::printf("node tiktoken encode_ordinary: %.1f MB/s, %llu tokens (%s)\n", j["mb_per_s"].get<double>(),
                  static_cast<unsigned long long>(j["tokens"].get<std::uint64_t>()),
                  j["tokens"].get<std::uint64_t>() == tokens ? "same count" : "COUNTS DIFFER");
  } else {
    // A missing or failing node is only reported; our own figures stand, and the bench still ends
    // with 0.
    std::printf("node tiktoken: not run (%s)\n", nr.ok() ? nr->stderr_text.c_str() : nr.error().message().c_str());
  }
  return 0;
}
