// The core services start with broken inputs, each in a fresh process: which
// failures end the start (status 1 and a line on standard error) and which
// are tolerated.

#include "core/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  std::function<void(const fs::path& data_dir)> prepare;
  std::map<std::string, std::optional<std::string>> env;
  int status;
  std::string stderr_prefix;  // empty: nothing on standard error
};

TEST(CoreServicesStart, FatalAndToleratedFailures) {
  const std::string missing_vec = "/nonexistent/velmor-test/vec0.so";
  const std::vector<Case> cases = {
      {"fresh start", [](const fs::path&) {}, {}, 0, ""},
      {"broken config.json",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "config.json") << "{\"folders\": [";
       },
       {}, 0, ""},
      {"config.json of the wrong shape",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "config.json") << R"({"folders": 5})";
       },
       {}, 0, ""},
      // A damaged database is set aside and the start goes on.
      {"database path is a folder", [](const fs::path& d) { fs::create_directories(d / "velmor.db"); }, {}, 0, ""},
      {"database file is not a database",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "velmor.db") << std::string(8192, 'x');
       },
       {}, 0, ""},
      {"data directory cannot be created",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         std::ofstream(d) << "a file where the folder goes";
       },
       {}, 1, "Failed to initialize application: Failed to create data dir: "},
      {"missing vec0 module", [](const fs::path&) {}, {{"VELMOR_SQLITE_VEC_PATH", missing_vec}}, 1,
       "Failed to initialize application: Failed to create database: sqlite-vec extension not found at " +
           missing_vec},
      {"no home", [](const fs::path&) {}, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}}, 1,
       "Failed to initialize application: Failed to get data dir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempHome home;
    c.prepare(home.data_dir());
    velmor::core::ProcessOptions options;
    options.program = VELMOR_CORE_SERVICES_PROBE;
    options.environment = c.env;
    options.timeout = std::chrono::seconds(60);
    auto run = velmor::core::run_process(options);
    ASSERT_TRUE(run.ok()) << run.error().full_message();
    EXPECT_EQ(run->exit_code, c.status) << run->stderr_text;
    if (c.stderr_prefix.empty()) {
      EXPECT_EQ(run->stderr_text, "");
      EXPECT_NE(run->stdout_text.find("Database path: " + (home.data_dir() / "velmor.db").string()),
                std::string::npos);
      EXPECT_NE(run->stdout_text.find("core services ready"), std::string::npos);
      EXPECT_TRUE(fs::exists(home.data_dir() / "config.json"));
    } else {
      EXPECT_TRUE(run->stderr_text.starts_with(c.stderr_prefix)) << run->stderr_text;
      EXPECT_EQ(run->stdout_text.find("core services ready"), std::string::npos);
    }
  }
}

// A sound database this user may not open is no damage: the start stops and
// the file stays where it is, as it was, instead of being set aside for a
// fresh one. Root opens any file, so as root the start runs without its
// capabilities.
TEST(CoreServicesStart, ADatabaseThisUserMayNotOpenStopsTheStartAndStaysInPlace) {
  velmor::testing::TempHome home;
  velmor::core::ProcessOptions options;
  options.program = VELMOR_CORE_SERVICES_PROBE;
  options.timeout = std::chrono::seconds(60);
  {
    auto first = velmor::core::run_process(options);
    ASSERT_TRUE(first.ok()) << first.error().full_message();
    ASSERT_EQ(first->exit_code, 0) << first->stderr_text;
  }
  const fs::path db = home.data_dir() / "velmor.db";
  ASSERT_TRUE(fs::is_regular_file(db));
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes(db);
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  if (::geteuid() == 0) {
    // Root without its capabilities is refused a file of mode 000 as its
    // owner is, and still reads everything else it owns (the checkout too,
    // wherever it lies).
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root's capabilities";
    options.args = {"--inh-caps=-all", "--bounding-set=-all", "--", options.program};
    options.program = "/usr/bin/setpriv";
  }
  auto run = velmor::core::run_process(options);
  ASSERT_TRUE(run.ok()) << run.error().full_message();
  EXPECT_EQ(run->exit_code, 1) << run->stdout_text;
  EXPECT_TRUE(run->stderr_text.starts_with("Failed to initialize application: ") &&
              run->stderr_text.find(db.string()) != std::string::npos)
      << run->stderr_text;
  EXPECT_EQ(run->stdout_text.find("core services ready"), std::string::npos);
  ::chmod(db.c_str(), 0600);
  EXPECT_TRUE(bytes(db) == before) << "velmor.db changed";
  for (const auto& entry : fs::directory_iterator(home.data_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmor.db.broken-")) << entry.path();
}

}  // namespace
