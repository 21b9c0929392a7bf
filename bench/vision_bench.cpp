// Benchmark (not a test): decoding a 4000x3000 JPEG and preparing it for
// the local vision model (Lanczos resize, padding, normalised tiles), beside
// Pillow and numpy doing the same to the same file in the same run.
//
//   vision_bench PYTHON REFERENCE_SCRIPT [runs]

#include "vision/image.h"
#include "vision/phi3_preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
    std::fprintf(stderr, "usage: vision_bench PYTHON REFERENCE_SCRIPT [runs]\n");
    return 2;
  }
  const std::string python = argv[1], script = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-vision-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto jpeg = dir / "photo.jpg";
  if (std::system(fmt::format("{} {} write {}", python, script, jpeg.string()).c_str()) != 0) {
    std::fprintf(stderr, "could not write the test image\n");
    return 1;
  }

  std::vector<double> decode, prepare;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto img = velmor::vision::open_image_with_limits(jpeg);
    decode.push_back(ms_since(t0));
    if (!img.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", img.error().message().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    auto input = velmor::vision::phi3_image_input(*img);
    prepare.push_back(ms_since(t1));
    if (!input.ok()) return 1;
  }
  const std::string reference = run(fmt::format("{} {} time {} {}", python, script, jpeg.string(), runs));
  std::filesystem::remove_all(dir);

  fmt::print("4000x3000 JPEG, median of {} runs (ms)\n", runs);
  fmt::print("  velmor : decode {:8.2f}   prepare {:8.2f}\n", median(decode), median(prepare));
  double pil_decode = 0, pil_prepare = 0;
  if (std::sscanf(reference.c_str(), "%lf %lf", &pil_decode, &pil_prepare) == 2)
    fmt::print("  Pillow : decode {:8.2f}   prepare {:8.2f}\n", pil_decode, pil_prepare);
  else
    fmt::print("  Pillow : not available\n");
  return 0;
}
