// What the logs folder keeps across runs and rotations, and what a hard kill
// leaves in it.

#include "logger/log_state.h"
#include "logger/logger.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace logger = velmor::logger;
using velmor::testing::ScopedEnv;
using velmor::testing::TempHome;

namespace {

// Sorted because a directory is listed in no set order, and the caller compares whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An archive `age_hours` old of `size` bytes (sparse, so big ones cost nothing).
void old_log(const fs::path& dir, const std::string& name, int age_hours, std::uintmax_t size = 10) {
  const fs::path p = dir / name;
  std::ofstream(p) << "x\n";
  // The two bytes written above are on disk by now, since the temporary stream closes at the end
  // of its statement.
  fs::resize_file(p, size);
  // Has to be the last step, as writing and resizing both set the time to now.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
}

// Pads to two digits, so the names sort in the order of i: archive(5) ends in 000005.log.
std::string archive(int i) { return "velmor_archived_20240101_0000" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".log"; }

}  // namespace

TEST(LogRetention, KeepsTheNewestFilesWithinCountAndSize) {
  constexpr std::uintmax_t kMb = 1024 * 1024;
  struct Case {
    const char* what;
    std::vector<std::uintmax_t> sizes;  // oldest first
    std::size_t kept;                   // the newest ones
  };
  // The last row shows that the search stops at the first file that does not fit. The newest, 10
  // MB, stays; with the 45 MB one it would be 55, too much, and the two older files of ten bytes
  // go as well although they would fit.
  const std::vector<Case> cases = {
      {"few small files stay", {10, 10, 10}, 3},
      {"past the count the oldest go", std::vector<std::uintmax_t>(14, 10), logger::kMaxKeptLogFiles},
      {"past the size the oldest go", {30 * kMb, 30 * kMb, 30 * kMb}, 1},
      {"a big newer file pushes smaller older ones out", {10, 10, 45 * kMb, 10 * kMb}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const fs::path logs = home.data_dir() / "logs";
    fs::create_directories(logs);
    const int n = static_cast<int>(c.sizes.size());
    // Ages fall as i grows: with four files they are 4, 3, 2 and 1 hours, so archive(0) is the
    // oldest.
    for (int i = 0; i < n; ++i) old_log(logs, archive(i), n - i, c.sizes[static_cast<std::size_t>(i)]);
    std::ofstream(logs / "notes.txt") << "mine\n";  // not the logger's: untouched

    logger::reset_for_tests();
    // The first entry is what opens the log and clears the folder.
    logger::info("m", "start");
    const fs::path current = logger::current_log_path();

    // latest.log and the current file come on top of the archives counted in kept.
    std::vector<std::string> expected = {"latest.log", "notes.txt", current.filename().string()};
    for (int i = n - static_cast<int>(c.kept); i < n; ++i) expected.push_back(archive(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(logs), expected);
    logger::reset_for_tests();
  }
}

TEST(LogRetention, ARotationDropsTheOldestOnceTheFolderIsFull) {
  TempHome home;
  const fs::path logs = home.data_dir() / "logs";
  fs::create_directories(logs);
  for (int i = 0; i < static_cast<int>(logger::kMaxKeptLogFiles); ++i)
    old_log(logs, archive(i), 100 - i);

  // With 1 as the argument, the second entry is already enough to rotate.
  logger::reset_for_tests(1);
  logger::info("m", "first");   // the folder holds exactly the limit
  EXPECT_TRUE(fs::exists(logs / archive(0)));
  logger::info("m", "second");  // rotates: one archive more, the oldest goes
  EXPECT_FALSE(fs::exists(logs / archive(0)));
  // Only one archive may go for one rotation.
  EXPECT_TRUE(fs::exists(logs / archive(1)));
  logger::reset_for_tests();
}

TEST(LogRetention, AnEntryIsOnDiskWhenTheProcessIsKilledRightAfter) {
  TempHome home;
  // exec puts the probe in place of the shell, so the status below is the probe's own. Otherwise
  // the shell could report the kill as an ordinary exit code.
  const std::string command = std::string("exec '") + LOGGER_PROBE + "' kill";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[4096] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  const int status = ::pclose(out);
  // Proves that the probe died by SIGKILL, which runs no exit handlers and flushes no buffers, so
  // whatever the file holds was written before.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The probe prints the path of its log; the line feed is stripped before opening it.
  std::string path(buf, n);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << path;
  EXPECT_NE(line.find("\"hello\""), std::string::npos) << line;
}
