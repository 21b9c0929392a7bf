/*
 * Builds the image folder on first use, gives every caller in the program the same path, and
 * deletes the folder at teardown.
 */
#pragma once
// The test images, written once per test program by make_images.py.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::testing {

inline const std::filesystem::path& test_images() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-images-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl then holds the real path passed to the
    // script.
    const char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    const std::string cmd = std::string(VELMOR_PYTHON) + " " + VELMOR_IMAGE_SCRIPT + " " + tmpl;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removes the folder when the program ends.
class TestImagesCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(test_images(), ec);
  }
};

}  // namespace velmor::testing
