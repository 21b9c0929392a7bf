// The program-wide temporary home leaves nothing behind: not when a second
// set-up has replaced the first as the program's root, nor in a death test's
// child.

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

// A death test's child runs the program again, set-ups included, and ends
// without tearing down: it must not make a home of its own.
TEST(TempHomeEnvironment, ADeathTestChildMakesNoHomeOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the program's home, which the child inherits: it makes nothing here.
  const std::filesystem::path tmp = std::filesystem::path(std::getenv("HOME")) / "death-test-tmp";
  std::filesystem::create_directories(tmp);
  {
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    EXPECT_EXIT(::_exit(3), ::testing::ExitedWithCode(3), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace velmor::testing
