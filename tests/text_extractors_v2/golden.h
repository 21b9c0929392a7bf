/*
 * Compares produced Markdown with stored files under VELMOR_GOLDEN_DIR, a macro the build has to
 * define. The date is masked on the produced side only, so a stored file must already contain the
 * mask, as it does when the update branch wrote it.
 */
#pragma once
// Golden Markdown files: the extraction date in the marker line becomes
// "DATE" before the comparison. VELMOR_UPDATE_GOLDEN=1 rewrites the files.

#include "core/regex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::testing {

inline std::string without_marker_date(const std::string& content) {
  // The character set has no comma or space, so the match ends with the date and leaves the next
  // field alone.
  static const core::Regex date(R"(date=[0-9T:.+\-]+)");
  return date.replace_all(content, [](const core::RegexMatch&) { return std::string("date=DATE"); });
}

inline void expect_golden(const std::string& name, const std::string& content) {
  const std::filesystem::path file = std::filesystem::path(VELMOR_GOLDEN_DIR) / name;
  const std::string actual = without_marker_date(content);
  if (const char* update = std::getenv("VELMOR_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << name;
}

}  // namespace velmor::testing
