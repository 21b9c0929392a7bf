// The program-wide temporary home leaves nothing behind, even when a second
// set-up has replaced the first as the program's root.

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::testing {
namespace {

std::optional<std::string> now(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempHomeEnvironment, EachSetUpRemovesTheFolderItMade) {
  // The program's own home comes back afterwards.
  ScopedEnv home("HOME", now("HOME"));
  ScopedEnv data("XDG_DATA_HOME", now("XDG_DATA_HOME"));
  ScopedEnv config("XDG_CONFIG_HOME", now("XDG_CONFIG_HOME"));
  ScopedEnv cache("XDG_CACHE_HOME", now("XDG_CACHE_HOME"));
  ScopedEnv state("XDG_STATE_HOME", now("XDG_STATE_HOME"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", now("XDG_RUNTIME_DIR"));

  TempHomeEnvironment first, second;
  first.SetUp();
  const std::filesystem::path first_root = TempHomeEnvironment::root();
  second.SetUp();
  const std::filesystem::path second_root = TempHomeEnvironment::root();
  ASSERT_NE(first_root, second_root);
  second.TearDown();
  first.TearDown();
  EXPECT_FALSE(std::filesystem::exists(first_root));
  EXPECT_FALSE(std::filesystem::exists(second_root));
}

}  // namespace
}  // namespace velmor::testing
