// The synchronous log and setup commands through the dispatcher, with the
// logger pointed at a temporary data directory.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "logger/log_state.h"
#include "logger/logger.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The tests call the log and setup commands through a dispatcher and compare the answers with what
// is on disk in a temporary data directory. Most of them write the current log file directly or
// empty it, run one command, then check the answer or read the file back. The logger's state is
// shared by the whole process, so the fixture resets it on both sides of each test.
class LogCommandsTest : public ::testing::Test {
 protected:
  LogCommandsTest() : pool_(velmor::core::TaskPoolOptions{.workers = 1}), dispatcher_(registry_, states_, pool_) {
    // home_ is a member and therefore already built here, so the logger starts over with the
    // temporary directory in place.
    velmor::logger::reset_for_tests();
    velmor::commands::register_all_commands(registry_);
  }
  ~LogCommandsTest() override { velmor::logger::reset_for_tests(); }

  velmor::testing::IpcAnswer call(std::string name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload));
  }
  fs::path log_path() { return velmor::logger::current_log_path(); }
  // Opening the file this way drops its old contents, and the temporary stream closes at the end
  // of the statement, so the next command sees the full text. Binary mode keeps every \r and \n as
  // written.
  void write_log(const std::string& text) { std::ofstream(log_path(), std::ios::binary) << text; }
  std::string read_log() {
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  velmor::testing::TempHome home_;
  ipc::CommandRegistry registry_;
  ipc::ManagedStates states_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
};

TEST_F(LogCommandsTest, LogFilePathIsTheCurrentFile) {
  const auto a = call("get_log_file_path");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, ordered_json(log_path().string()));
  EXPECT_EQ(log_path().parent_path(), home_.data_dir() / "logs");
}

TEST_F(LogCommandsTest, ReadRecentLogsTakesTheLastLines) {
  std::string many;
  for (int i = 1; i <= 150; ++i) many += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string text;
    json payload;
    std::vector<std::string> expected;
  };
  std::vector<std::string> last100;
  // Without a count the command returns 100 lines, so of 150 the first one kept is 150 - 100 + 1 =
  // 51.
  for (int i = 51; i <= 150; ++i) last100.push_back("line " + std::to_string(i));
  // A null count means the default, 0 means no lines, and a count beyond the file's length returns
  // all of it. CRLF is removed as one line ending, but a \r with no \n after it stays in the text.
  // Empty lines are kept, while the newline at the end of the file adds none.
  const std::vector<Case> cases = {
      {many, json::object(), last100},
      {many, json{{"lines", nullptr}}, last100},
      {many, json{{"lines", 2}}, {"line 149", "line 150"}},
      {many, json{{"lines", 0}}, {}},
      {"a\r\nb\r\nc", json{{"lines", 500}}, {"a", "b", "c"}},
      {"a\n\nb\n", json::object(), {"a", "", "b"}},
      {"only\r", json::object(), {"only\r"}},
      {"", json::object(), {}},
  };
  for (const Case& c : cases) {
    write_log(c.text);
    const auto a = call("read_recent_logs", c.payload);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, ordered_json(c.expected)) << c.payload;
  }
}

TEST_F(LogCommandsTest, ReadRecentLogsReportsAnUnreadableFile) {
  (void)log_path();
  fs::remove(log_path());
  auto a = call("read_recent_logs");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to read log file: No such file or directory (os error 2)");
  // The bytes FF and FE never occur in UTF-8. They make the whole read fail, although the first
  // line is valid.
  write_log("ok\n\xff\xfe\n");
  a = call("read_recent_logs");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to read log file: stream did not contain valid UTF-8");
}

TEST_F(LogCommandsTest, ClearLogsDeletesLogFilesOnly) {
  const fs::path dir = log_path().parent_path();
  // Only the first of these names goes: the suffix must be exactly ".log" at the end and in lower
  // case.
  for (const char* name : {"velmor_archived_1.log", "keep.log.1", "KEEP.LOG", "notes.txt"})
    std::ofstream(dir / name) << "x";
  // The link ends in .log as well, so it has to be missing from the final list, as does the
  // current log file.
  ASSERT_TRUE(fs::is_symlink(dir / "latest.log"));
  const auto a = call("clear_logs");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, ordered_json(nullptr));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"keep.log.1", "KEEP.LOG", "notes.txt"}));
  // The logger writes a new file with the next entry.
  velmor::logger::info("test", "after clearing");
  EXPECT_NE(read_log().find("after clearing"), std::string::npos);
}

TEST_F(LogCommandsTest, LogFromFrontendWritesOneEntry) {
  struct Case {
    json payload;
    std::optional<json> data;
  };
  // Data that parses as JSON is stored as a value, other text as a plain string, and null leaves
  // the key out. An unknown level is written unchanged.
  const std::vector<Case> cases = {
      {json{{"level", "WARN"}, {"module", "Chat"}, {"message", "m1"}, {"data", "{\"a\":1}"}}, json{{"a", 1}}},
      {json{{"level", "WARN"}, {"module", "Chat"}, {"message", "m1"}, {"data", "not json"}}, json("not json")},
      {json{{"level", "whatever"}, {"module", "Chat"}, {"message", "m1"}, {"data", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Emptying the file first leaves one entry in it; parse would throw if a second one followed.
    write_log("");
    const auto a = call("log_from_frontend", c.payload);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, ordered_json(nullptr));
    const json entry = json::parse(read_log());
    EXPECT_EQ(entry["level"], c.payload["level"]);
    EXPECT_EQ(entry["module"], "Frontend:Chat");
    EXPECT_EQ(entry["message"], "m1");
    if (c.data) EXPECT_EQ(entry["data"], *c.data);
    else EXPECT_FALSE(entry.contains("data"));
  }
}

TEST_F(LogCommandsTest, LogFromFrontendClipsOversizedFields) {
  struct Case {
    const char* what;
    const char* key;
    std::size_t size;
    std::size_t max_kept;  // bytes of the field that may reach the file
  };
  // The limits are in bytes, and the last row sits exactly on its limit, 8192, where nothing may
  // be cut.
  const std::vector<Case> cases = {
      {"message", "message", 10 << 20, 8 * 1024},
      {"module", "module", 1 << 20, 64},
      {"level", "level", 1 << 20, 16},
      {"data that is not JSON", "data", 10 << 20, 16 * 1024},
      {"message just within", "message", 8 * 1024, 8 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_log("");
    json payload{{"level", "INFO"}, {"module", "Chat"}, {"message", "m1"}};
    payload[c.key] = std::string(c.size, 'x');
    const auto a = call("log_from_frontend", payload);
    ASSERT_TRUE(a.ok) << a.value;
    const std::string line = read_log();
    // The 512 extra bytes leave room for the other fields and the note about the cut, so a 10 MiB
    // message has to end up as a line of less than 8704 bytes.
    EXPECT_LT(line.size(), c.max_kept + 512);
    const json entry = json::parse(line);
    // The stored module starts with "Frontend:", which is 9 characters long and does not count
    // towards the limit.
    const std::string field = c.key == std::string("module") ? entry["module"].get<std::string>().substr(9)
                                                             : entry[c.key].get<std::string>();
    if (c.size <= c.max_kept) {
      EXPECT_EQ(field, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(field.substr(0, c.max_kept), std::string(c.max_kept, 'x'));
      // The note gives the number of bytes dropped: for the 10 MiB message that is 10485760 - 8192
      // = 10477568.
      EXPECT_NE(field.find(std::to_string(c.size - c.max_kept) + " bytes cut"), std::string::npos);
    }
  }
}

TEST_F(LogCommandsTest, CheckSetupCompleteFollowsTheMarker) {
  EXPECT_EQ(call("check_setup_complete").value, ordered_json(false));
  fs::create_directories(home_.data_dir());
  // The same dispatcher is asked before and after the marker is written, so the first answer must
  // not be remembered.
  std::ofstream(home_.data_dir() / ".setup_complete") << "2025-03-04 10:15:30.500 UTC";
  EXPECT_EQ(call("check_setup_complete").value, ordered_json(true));
}

}  // namespace
