/*
 * Checks the logger through the files it leaves on disk: line format, local time, permissions, the
 * latest link, rotation, and writes from several threads. The fixture gives each test a temporary
 * home, sets the zone to UTC and resets the logger with a frozen clock, so file names and
 * timestamps can be spelled out exactly. Some tests also go through logger_lock() to change the
 * size limit or to read the byte count. The last suite checks the source tag, once as a plain
 * function and once by running a copied probe program under another name.
 */
#include "logger/logger.h"
#include "logger/log_state.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace logger = velmor::logger;
using velmor::testing::ScopedEnv;
using velmor::testing::TempHome;

namespace {

// 2025-03-04 10:15:30.250 UTC
std::chrono::system_clock::time_point fixed_time() {
  // from_time_t counts whole seconds, so the 250 ms are added on top. They appear as ".250" in
  // timestamps but not in file names.
  return std::chrono::system_clock::from_time_t(1741083330) + std::chrono::milliseconds(250);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  // getline gives the same lines with or without a final newline, so a test that cares about the
  // newline must look at the raw text.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> archives_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("velmor_archived_")) names.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted. '.' sorts before '_', which puts
  // "..._101530.log" ahead of "..._101530_1.log".
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so TZ and the temporary home are in place when the
  // zone is read and the logger is reset.
  void SetUp() override {
    ::tzset();
    logger::reset_for_tests(logger::kDefaultMaxLogSize, fixed_time);
  }
  // Runs before the members are destroyed, so the logger leaves the frozen clock while the
  // temporary home still exists.
  void TearDown() override { logger::reset_for_tests(); }

  fs::path logs() const { return home_.data_dir() / "logs"; }
  fs::path log_file() const { return logs() / "velmor_20250304_101530.log"; }

  ScopedEnv tz_{"TZ", "UTC"};
  TempHome home_;
};

// Whoever writes, an entry stays a line of bounded size and says what it lost.
TEST_F(LoggerTest, OversizedEntriesAreCutInTheLoggerItself) {
  // 1 MiB, sixteen times the 64 KiB that a written line must stay under.
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string module, message;
    std::optional<nlohmann::json> data;
    // The JSON field that must carry the cut marker.
    const char* field;
  };
  const Case cases[] = {
      {"message", "m", huge, std::nullopt, "message"},
      {"module", huge, "hola", std::nullopt, "module"},
      {"data", "m", "hola", nlohmann::json{{"blob", huge}}, "data"},
  };
  for (const Case& c : cases) logger::write_log_entry(logger::kInfo, c.module, c.message, c.data);
  // A small entry after the huge ones shows that data within bounds stays a JSON object.
  logger::write_log_entry(logger::kInfo, "m", "corta", nlohmann::json{{"n", 1}});

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LT(lines[i].size(), std::size_t{64 * 1024});
    const nlohmann::json entry = nlohmann::json::parse(lines[i]);
    // get<std::string> throws on anything but a string, so for the "data" case this also requires
    // that the cut object was written as text.
    const std::string field = entry[cases[i].field].get<std::string>();
    EXPECT_NE(field.find(" bytes cut]"), std::string::npos);
  }
  const nlohmann::json small = nlohmann::json::parse(lines.back());
  EXPECT_EQ(small["message"], "corta");
  EXPECT_EQ(small["data"], nlohmann::json({{"n", 1}}));
}

TEST_F(LoggerTest, EntriesAreCompactSortedLinesWithDataOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::string level;
    std::string message;
    std::optional<nlohmann::json> data;
    std::string expected;
  };
  // Keys come out in alphabetical order, so these two close every line, and "data", when present,
  // comes first.
  const std::string tail = R"("source":"Desktop","timestamp":"2025-03-04 10:15:30.250"})";
  const std::vector<Case> cases = {
      {"no data", "INFO", "plain", std::nullopt, R"({"level":"INFO","message":"plain","module":"m",)" + tail},
      {"null data", "WARN", "n", nlohmann::json(nullptr), R"({"data":null,"level":"WARN","message":"n","module":"m",)" + tail},
      {"object data sorted", "ERROR", "o", nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", "x"}}}},
       R"({"data":{"a":{"b":"x","y":true},"z":1},"level":"ERROR","message":"o","module":"m",)" + tail},
      {"non-ASCII stays UTF-8, controls escaped", "DEBUG", "caf\xC3\xA9 \"q\"\n\\",
       std::nullopt, R"({"level":"DEBUG","message":"caf)" "\xC3\xA9" R"( \"q\"\n\\","module":"m",)" + tail},
      {"unknown level unchanged", "TRACE", "t", std::nullopt, R"({"level":"TRACE","message":"t","module":"m",)" + tail},
  };
  for (const auto& c : cases) logger::write_log_entry(c.level, "m", c.message, c.data);

  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected) << cases[i].name;
  // Checked on the raw text, since lines_of cannot show whether the last line was terminated.
  EXPECT_EQ(read_file(log_file()).back(), '\n');
}

TEST_F(LoggerTest, TimestampIsLocalTimeWithMilliseconds) {
  // The POSIX sign counts hours west of UTC, so "-1" means one hour ahead: 10:15:30 becomes
  // 11:15:30.
  ScopedEnv tz("TZ", "CET-1");  // one hour east of UTC, no daylight saving
  ::tzset();
  // The fixture has already reset the logger under UTC. This second reset makes it start over in
  // the new zone, so the file name moves to 111530 as well.
  logger::reset_for_tests(logger::kDefaultMaxLogSize, fixed_time);
  logger::info("m", "x");
  const auto entry = nlohmann::json::parse(read_file(logs() / "velmor_20250304_111530.log"));
  EXPECT_EQ(entry["timestamp"], "2025-03-04 11:15:30.250");
}

TEST_F(LoggerTest, CreatesPrivateFolderAndFileAndLatestLink) {
  // Under this mask, default modes would end up as 0755 and 0644. The 0700 and 0600 expected below
  // must therefore come from the logger, not from the caller's environment.
  const mode_t old_mask = ::umask(022);
  logger::info("m", "first");
  ::umask(old_mask);

  EXPECT_EQ(logger::current_log_path(), log_file());
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(log_file()), 0600u);
  ASSERT_TRUE(fs::is_symlink(logs() / "latest.log"));
  // read_symlink returns the stored target without resolving it, so the link must hold the full
  // path.
  EXPECT_EQ(fs::read_symlink(logs() / "latest.log"), log_file());
}

TEST_F(LoggerTest, LatestLinkReplacesAnOlderOne) {
  fs::create_directories(logs());
  // The old link dangles, because its target does not exist. A check that follows links would see
  // nothing there, although the name is taken.
  fs::create_symlink("velmor_old.log", logs() / "latest.log");
  logger::logger_ensure_init();
  EXPECT_EQ(fs::read_symlink(logs() / "latest.log"), log_file());
}

TEST_F(LoggerTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  logger::info("m", "same length");
  // The length of one line with its newline. The clock is frozen and the message repeats, so the
  // later lines have the same length. If n were 100, a limit of 200 would admit the second line
  // and 299 would refuse the third.
  const std::uint64_t n = fs::file_size(log_file());

  // The handle is a temporary that is gone at the end of the statement, so it is not held while
  // info() runs.
  logger::logger_lock()->max_size = 2 * n;  // exactly reaches the limit: no rotation
  logger::info("m", "same length");
  EXPECT_TRUE(archives_in(logs()).empty());
  EXPECT_EQ(fs::file_size(log_file()), 2 * n);

  logger::logger_lock()->max_size = 3 * n - 1;  // one byte over: rotate first
  logger::info("m", "same length");
  ASSERT_EQ(archives_in(logs()), std::vector<std::string>{"velmor_archived_20250304_101530.log"});
  EXPECT_EQ(fs::file_size(logs() / "velmor_archived_20250304_101530.log"), 2 * n);
  EXPECT_EQ(fs::file_size(log_file()), n);
  EXPECT_EQ(logger::logger_lock()->current_size, n);
}

TEST_F(LoggerTest, OversizedLineIsWrittenWholeAndRotationsInOneSecondKeepEveryArchive) {
  // Even the "small" line is longer than 100 bytes, yet exactly two archives are expected: a first
  // entry must not rotate an empty file.
  logger::reset_for_tests(100, fixed_time);
  logger::info("m", "small");
  const std::string big(300, 'x');
  logger::info("m", big);   // rotates "small" away, then writes the whole big line
  logger::info("m", "after");  // rotates the big line away in the same second

  // Both rotations ask for the same name under the frozen clock, so the second must take the "_1"
  // suffix.
  EXPECT_EQ(archives_in(logs()),
            (std::vector<std::string>{"velmor_archived_20250304_101530.log", "velmor_archived_20250304_101530_1.log"}));
  const auto first = lines_of(read_file(logs() / "velmor_archived_20250304_101530.log"));
  const auto second = lines_of(read_file(logs() / "velmor_archived_20250304_101530_1.log"));
  const auto current = lines_of(read_file(log_file()));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(first[0])["message"], "small");
  EXPECT_EQ(nlohmann::json::parse(second[0])["message"], big);
  EXPECT_EQ(nlohmann::json::parse(current[0])["message"], "after");
}

TEST_F(LoggerTest, ArchiveNameTakenByAnotherFileGetsASuffix) {
  fs::create_directories(logs());
  std::ofstream(logs() / "velmor_archived_20250304_101530.log") << "older\n";
  // With a limit of one byte the second entry has to rotate, and the frozen clock leads it to the
  // name taken above.
  logger::reset_for_tests(1, fixed_time);
  logger::info("m", "a");
  logger::info("m", "b");
  EXPECT_EQ(read_file(logs() / "velmor_archived_20250304_101530.log"), "older\n");
  EXPECT_TRUE(fs::exists(logs() / "velmor_archived_20250304_101530_1.log"));
}

TEST_F(LoggerTest, RemovedLogsFolderIsNotRecreated) {
  logger::info("m", "before");
  const std::uint64_t written = logger::logger_lock()->current_size;
  fs::remove_all(logs());
  logger::info("m", "dropped");
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_EQ(logger::logger_lock()->current_size, written) << "a dropped entry counts no bytes";
}

TEST_F(LoggerTest, WithoutADataDirectoryLogsGoUnderTheWorkingDirectory) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  const fs::path old_cwd = fs::current_path();
  // The fallback folder is relative, so the working directory is moved into the temporary home to
  // keep the logs out of the real one.
  fs::current_path(home_.root());
  logger::reset_for_tests(logger::kDefaultMaxLogSize, fixed_time);
  logger::info("m", "here");
  const bool written = fs::exists(home_.root() / "logs" / "velmor_20250304_101530.log");
  // The link must resolve from inside the logs folder.
  const bool link_ok = fs::exists(home_.root() / "logs" / "latest.log");
  // The working directory belongs to the whole process, so it is put back before the fixture
  // removes the temporary home.
  fs::current_path(old_cwd);
  EXPECT_TRUE(written);
  EXPECT_TRUE(link_ok);
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeLines) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) logger::info("m", "thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // The count alone would miss two entries mixed within a line, so each line must also parse by
  // itself.
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST(LoggerSourceTag, FollowsTheExecutableName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // The tag depends on "velmor-cli" appearing anywhere in the name, with the dash and in lower
  // case.
  for (const Case& c : {Case{"velmor", "Desktop"}, Case{"velmor-cli", "CLI"}, Case{"velmor-cli-dev", "CLI"},
                        Case{"my-velmor-cli", "CLI"}, Case{"velmor_cli", "Desktop"}, Case{"Velmor-CLI", "Desktop"}})
    EXPECT_EQ(logger::source_tag_for(c.name), c.expected) << c.name;
}

TEST(LoggerSourceTag, ProgramNamedVelmorCliIsTaggedCli) {
  ScopedEnv tz("TZ", "UTC");
  TempHome home;
  const fs::path probe = home.root() / "velmor-cli-dev";
  // The tag follows the running program's name, so the probe is copied under a new name and run as
  // a process of its own.
  fs::copy_file(LOGGER_PROBE, probe);
  fs::permissions(probe, fs::perms::owner_all);

  const std::string command = "'" + probe.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[4096] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  // pclose returns the wait status, which is 0 only after a normal exit with code 0.
  ASSERT_EQ(::pclose(out), 0);
  std::string path(buf, n);
  while (!path.empty() && path.back() == '\n') path.pop_back();

  ASSERT_EQ(fs::path(path).parent_path(), home.data_dir() / "logs");
  const auto entry = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(entry["source"], "CLI");
  EXPECT_EQ(entry["module"], "probe");
}

}  // namespace
