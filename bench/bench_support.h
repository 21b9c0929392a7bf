#pragma once
// Small helpers the benchmark programs share.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmor::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A run that cannot give a true figure ends here, with no figure.
[[noreturn]] inline void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// A scratch folder, removed with everything in it at the end of the run.
struct ScratchDir {
  std::filesystem::path dir;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A new folder of its own under the system's temporary folder, so two runs
// at once never share files.
inline std::filesystem::path make_scratch_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot make a scratch folder under " + tmpl);
  return tmpl;
}

}  // namespace velmor::bench
