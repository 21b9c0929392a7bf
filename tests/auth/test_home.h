#pragma once
// Points HOME and the XDG folders at a fresh temporary folder for the whole
// test program, so the logger writes nowhere near the real home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::testing {

class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-auth-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root() = tmpl;
    ::setenv("HOME", root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root() / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root() / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
  }
  static std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
  }
};

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velmor::testing
