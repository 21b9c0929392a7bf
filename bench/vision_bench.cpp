// Benchmark (not a test): decoding a 4000x3000 JPEG and preparing it for
// the local vision model (Lanczos resize, padding, normalised tiles), beside
// Pillow and numpy doing the same to the same file in the same run.
//
//   vision_bench PYTHON REFERENCE_SCRIPT [runs] [rounds]

#include "vision/image.h"
#include "bench_support.h"
#include "vision/phi3_preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using velmor::bench::median;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns what the command wrote to standard output, or nothing if it exits with an error. Partial
// output of a failed script is thus dropped, and main sees it as a reference that did not run.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vision_bench PYTHON REFERENCE_SCRIPT [runs] [rounds]\n");
    return 2;
  }
  const std::string python = argv[1], script = argv[2];
  // atoi gives 0 for text that is not a number; the max turns this into one run, so the medians
  // always have a sample.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  // The process id keeps benchmarks that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-vision-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // A named object lives until main returns, so the early error returns below also pass through
  // its destructor.
  const velmor::bench::ScratchDir cleanup{dir};
  const auto jpeg = dir / "photo.jpg";
  if (std::system(fmt::format("{} {} write {}", python, script, jpeg.string()).c_str()) != 0) {
    std::fprintf(stderr, "could not write the test image\n");
    return 1;
  }

  // Rounds alternate the two sides; each side's figure is the median of its
  // round medians.
  std::vector<double> decode, prepare, pil_decode, pil_prepare;
  double canvas_mean = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> d, p;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto img = velmor::vision::open_image_with_limits(jpeg);
      // The clock is read before the result is checked, so the checks stay out of the time.
      d.push_back(ms_since(t0));
      if (!img.ok()) {
        std::fprintf(stderr, "decode failed: %s\n", img.error().message().c_str());
        return 1;
      }
      // A decoder may return a reduced picture in less time, which would not compare with a full
      // decode.
      if (img->width != 4000 || img->height != 3000) {
        std::fprintf(stderr, "decoded %ux%u, not 4000x3000\n", img->width, img->height);
        return 1;
      }
      const auto t1 = Clock::now();
      auto input = velmor::vision::phi3_image_input(*img);
      p.push_back(ms_since(t1));
      if (!input.ok()) {
        std::fprintf(stderr, "prepare failed: %s\n", input.error().message().c_str());
        return 1;
      }
      const auto& px = input->canvas.pixels;
      // Worked out after the clock has stopped. The 0.0 makes the sum a double; a float sum would
      // lose precision over so many pixels.
      canvas_mean = px.empty() ? 0 : std::accumulate(px.begin(), px.end(), 0.0) / double(px.size());
    }
    // Taking the median twice keeps one slow run from moving its round, and one slow round from
    // moving the result. With the defaults, 25 decodes become five round medians and then one
    // figure.
    decode.push_back(median(d));
    prepare.push_back(median(p));

    // The script gets the same number of runs and prints its decode and prepare times, the decoded
    // width and height, and the canvas mean, in that order.
    const std::string reference = run(fmt::format("{} {} time {} {}", python, script, jpeg.string(), runs));
    double rd = 0, rp = 0, mean = 0;
    unsigned w = 0, h = 0;
    // Empty output makes sscanf return EOF, so a failed script and a malformed line both end here.
    if (std::sscanf(reference.c_str(), "%lf %lf %u %u %lf", &rd, &rp, &w, &h, &mean) != 5) {
      std::fprintf(stderr, "the Pillow reference did not run\n");
      return 1;
    }
    // Both sides must have decoded the whole photo and padded the same picture.
    if (w != 4000 || h != 3000 || std::abs(mean - canvas_mean) > 1.0) {
      std::fprintf(stderr, "the sides disagree: Pillow %ux%u canvas mean %.3f, ours canvas mean %.3f\n", w, h, mean,
                   canvas_mean);
      return 1;
    }
    pil_decode.push_back(rd);
    pil_prepare.push_back(rp);
  }

  fmt::print("4000x3000 JPEG, {} rounds alternated, each the median of {} runs (ms; ratio = ours / Pillow time)\n",
             rounds, runs);
  const auto line = [](const char* what, double ours, double anchor) {
    // A ratio below 1 means velmor is faster: 30 ms against 60 ms gives 0.50.
    fmt::print("  {:<8} velmor {:8.2f}   Pillow {:8.2f}   ratio {:5.2f}\n", what, ours, anchor, ours / anchor);
  };
  line("decode", median(decode), median(pil_decode));
  line("prepare", median(prepare), median(pil_prepare));
  fmt::print("  (canvas mean {:.3f})\n", canvas_mean);
  return 0;
}
