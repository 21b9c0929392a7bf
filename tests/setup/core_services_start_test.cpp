// The core services start with broken inputs, each in a fresh process: which
// failures end the start (status 1 and a line on standard error) and which
// are tolerated.

#include "core/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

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

}  // namespace
