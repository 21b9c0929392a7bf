// Benchmark (not a test): parses a three-hour meeting transcript (about
// 10,000 cues) into cues, beside splitting the same text into lines alone,
// in the same run, and prints both times and rates.

#include "mcp_servers/internal/integrations/meetings.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Builds the same text on every run. The names and sentences carry accented letters, so the parser
// meets multi-byte UTF-8 as well as ASCII.
std::string transcript() {
  const char* speakers[] = {"Lucía Prado", "Tomás Ibarra", "Ana Solís", "Bruno Quiroga"};
  std::string vtt = "WEBVTT\n\n";
  auto stamp = [](unsigned ms) {
    // The last cue starts at 9,999 * 1,080 = 10,798,920 ms, which comes out as 02:59:58.920.
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  };
  for (unsigned i = 0; i < 10000; ++i) {
    const unsigned start = i * 1080;  // 10,000 cues over three hours
    vtt += fmt::format("{}-{}\n{} --> {}\n<v {}>Comentario número {} sobre el presupuesto y la planificación del "
                       "semestre.</v>\n\n",
                       "c0ffee", i, stamp(start), stamp(start + 1000), speakers[i % 4], i);
  }
  return vtt;
}

// Keeps the fastest run, since interruptions can only add time. `runs` must be at least 1, or the
// starting value comes back.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = transcript();
  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::size_t cues = 0, lines = 0;
  // The count leaves the lambda, so the work has a visible result and the exit status can check
  // it.
  const double parse = best_seconds(5, [&] { cues = velmor::mcp_servers::integrations::parse_vtt(text).size(); });
  const double split = best_seconds(5, [&] {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The <= takes in the empty piece after a final newline: "a\n" gives "a" and "". The step to
    // end + 1 then passes the size and ends the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // The views point into `text` and copy no characters, so this side measures little more than
      // the search for newlines.
      out.push_back(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
    lines = out.size();
  });
  fmt::print("transcript: {:.2f} MB, {} cues, {} lines\n", mb, cues, lines);
  fmt::print("parse into cues : {:8.2f} ms  {:8.1f} MB/s\n", parse * 1e3, mb / parse);
  fmt::print("split into lines: {:8.2f} ms  {:8.1f} MB/s\n", split * 1e3, mb / split);
  fmt::print("ratio           : {:8.1f}x\n", parse / split);
  // A wrong cue count fails the run, so a parser that skips cues cannot pass as a fast one.
  return cues == 10000 ? 0 : 1;
}
