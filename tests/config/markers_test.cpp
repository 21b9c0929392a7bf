/*
 * Checks the small marker files in the data folder, one for a finished setup and one for the
 * user's e-mail address, and the creation of the folder itself. The tests prepare the disk, call
 * the config function, and then compare its result with the bytes on disk and with the log. The
 * log is read back as one JSON object per line and narrowed to the "initialize" module. The
 * fixture holds a temporary home and resets the logger around each test, so that messages are not
 * carried over. Failures are provoked by putting a file where a folder belongs, or the reverse.
 */
#include "config/markers.h"

#include "logger/logger.h"
#include "logger/log_state.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using velmor::testing::TempHome;
namespace config = velmor::config;
namespace core = velmor::core;
namespace logger = velmor::logger;

namespace {

// A file that cannot be opened gives an empty string, so logged() returns an empty list when there
// is no log yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content. The parent folder must exist already: a failed open is not reported
// and leaves nothing written.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

class MarkersTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::reset_for_tests(); }
  void TearDown() override { logger::reset_for_tests(); }

  // Messages logged under "initialize" so far.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(logger::current_log_path()));
    for (std::string line; std::getline(in, line);) {
      // A line that is not complete JSON makes parse throw, which fails the test.
      const auto entry = nlohmann::json::parse(line);
      if (entry["module"] == "initialize") out.push_back(entry["message"]);
    }
    return out;
  }

  fs::path dir() const { return t_.data_dir(); }

  // As a member it is built before SetUp and destroyed after TearDown, so both logger resets run
  // while the temporary home is in place.
  TempHome t_;
};

TEST_F(MarkersTest, EnsureConfigDirCreatesPrivateFolderOnceAndLogsIt) {
  ASSERT_FALSE(fs::exists(dir()));
  auto created = config::ensure_config_dir();
  ASSERT_TRUE(created.ok()) << created.error().full_message();
  EXPECT_EQ(*created, dir());
  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. What remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = config::ensure_config_dir();
  ASSERT_TRUE(again.ok());
  // Exactly one message after two calls: finding the folder already there is a success and is not
  // logged.
  EXPECT_EQ(logged(), std::vector<std::string>{"Created config directory: " + dir().string()});
}

TEST_F(MarkersTest, EnsureConfigDirReportsAFolderThatCannotBeMade) {
  // A plain file as the parent makes creation fail for root as well, which a folder without write
  // permission would not.
  write_file(t_.root() / "blocker", "a file where a folder should be");
  // The override is set after the fixture was built and still takes effect, as the data folder is
  // worked out at the time of the call.
  velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", (t_.root() / "blocker").string());
  auto created = config::ensure_config_dir();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "Failed to create config directory: " + (t_.root() / "blocker/Velmor").string());
  // The chain counts the outer message and the cause beneath it.
  EXPECT_EQ(created.error().chain().size(), 2u) << "the file-system error is the cause";
}

TEST_F(MarkersTest, SetupMarkerCountsByPresenceOnly) {
  EXPECT_FALSE(config::is_setup_complete());
  EXPECT_FALSE(fs::exists(dir())) << "is_setup_complete creates nothing";
  fs::create_directories(dir());
  for (const char* content : {"", "anything at all", "2025-01-01 00:00:00 UTC"}) {
    write_file(dir() / ".setup_complete", content);
    EXPECT_TRUE(config::is_setup_complete()) << '"' << content << '"';
  }
}

TEST_F(MarkersTest, WritersReplaceFilesAndLog) {
  // The comma operator creates the folder first and then yields the path. The old text has 24
  // bytes and the new one 18, so a write without truncation would leave a visible tail.
  write_file((fs::create_directories(dir()), dir() / ".user_email"), "old@example.org and more");
  ASSERT_TRUE(config::write_user_email_marker(" ana@uni.example \n").ok());
  // The writer stores the text untouched; trimming is done by the reader.
  EXPECT_EQ(read_file(dir() / ".user_email"), " ana@uni.example \n");
  EXPECT_EQ(config::read_user_email_marker(), "ana@uni.example");

  ASSERT_TRUE(config::write_setup_marker().ok());
  EXPECT_TRUE(config::is_setup_complete());
  const std::string marker = read_file(dir() / ".setup_complete");
  EXPECT_TRUE(marker.ends_with(" UTC")) << marker;
  EXPECT_EQ(marker.find('\n'), std::string::npos);

  // The e-mail is logged untrimmed too. JSON escapes its newline, so the entry still takes one
  // line in the log.
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"User email saved:  ana@uni.example \n", "Setup marked as complete"}));
}

TEST_F(MarkersTest, WriterFailuresCarryTheirMessage) {
  // Folders with the names of the marker files make both writers fail without relying on
  // permissions.
  fs::create_directories(dir() / ".user_email");
  fs::create_directories(dir() / ".setup_complete");
  auto email = config::write_user_email_marker("a@b.c");
  ASSERT_FALSE(email.ok());
  EXPECT_EQ(email.error().message(), "Failed to save user email");
  auto setup = config::write_setup_marker();
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(), "Failed to write setup marker");
}

TEST_F(MarkersTest, UserEmailReader) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  // The literal after "\xC2\xA0" is split because the following "a" would otherwise be read as
  // part of the hex escape. Those bytes are a no-break space, and "\xE3\x80\x80" is the
  // ideographic space. 0xFF cannot occur in UTF-8, so that content counts as absent.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"trimmed", " \t ana@uni.example\r\n", "ana@uni.example"},
      {"Unicode white space trimmed", "\xC2\xA0" "ana@uni.example\xE3\x80\x80", "ana@uni.example"},
      {"inner blanks kept", "a b@c", "a b@c"},
      {"only white space is empty, not absent", " \n\t", ""},
      {"empty", "", ""},
      {"not text", "a\xFF@b", std::nullopt},
  };
  fs::create_directories(dir());
  for (const auto& c : cases) {
    // Clears the previous case's file, which the "missing" case would otherwise find. Removing a
    // file that is not there is no error.
    fs::remove(dir() / ".user_email");
    if (c.content) write_file(dir() / ".user_email", *c.content);
    EXPECT_EQ(config::read_user_email_marker(), c.expected) << c.name;
  }
}

}  // namespace
