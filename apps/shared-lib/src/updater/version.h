#pragma once
// Semantic versions and their precedence (semver 2.0.0): numbers compare
// numerically, a pre-release ranks below its release, build metadata is
// ignored.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;
};

// "1.2.0", "1.2.0-beta.1+build.5"; one leading "v" is accepted.
core::Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace velmor::updater
