/*
 * Runs the application data wipe on a real data directory inside a temporary home and checks the
 * returned status, the printed lines and what is left on disk. The fixture fills the directory
 * from two lists of names, one that must go and one that must stay, and captures standard output
 * around the call. The wipe brings up the process-wide logger, so its state is reset before and
 * after each test. The order of the removal list matters, because the failure test uses it to tell
 * which items were already handled when the wipe stopped.
 */
#include "initialize/wipe.h"

#include "logger/logger.h"
#include "logger/log_state.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using velmor::testing::ScopedEnv;
using velmor::testing::TempHome;

namespace {

// Kept in the order in which the wipe removes the items. Moving a name here without the same
// change in the wipe breaks the test that stops halfway.
const std::vector<std::string> kRemoved = {
    "velmor.db", "velmor.db-wal", "velmor.db-shm", "velmor.db-journal", "config.json", ".setup_complete",
    ".user_email", "logs", "fastembed_cache", "models", "vision_models", "clip_models"};
// make_everything() creates these by hand, so a name added here must be added there too, or the
// check that it survived fails.
const std::vector<std::string> kKept = {"python-runtime", "plugins", "pdfium", "prompts", "notes.txt"};

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override { velmor::logger::reset_for_tests(); }
  // TearDown runs before the fixture is destroyed, so the logger is reset while the temporary home
  // still exists.
  void TearDown() override { velmor::logger::reset_for_tests(); }

  fs::path dir() const { return t_.data_dir(); }

  void make_file(const std::string& name) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << "x";
  }
  // The file sits one level down, so a removal that is not recursive would fail on this folder.
  void make_folder(const std::string& name) {
    fs::create_directories(dir() / name / "sub");
    std::ofstream(dir() / name / "sub" / "file.bin") << "x";
  }
  void make_everything() {
    for (const auto& name : kRemoved) {
      // A dot anywhere in the name means a file, so ".setup_complete" becomes a file and "logs" a
      // folder.
      if (name.find('.') == std::string::npos) make_folder(name);
      else make_file(name);
    }
    make_folder("python-runtime");
    make_folder("plugins");
    make_folder("pdfium");
    make_folder("prompts");
    make_file("notes.txt");
  }

  // Runs the wipe and answers its status with what it printed.
  std::pair<velmor::core::Status, std::string> wipe() {
    ::testing::internal::CaptureStdout();
    auto status = velmor::initialize::wipe_application_data();
    // Fetching the output also ends the capture. GoogleTest allows one stdout capture at a time,
    // and the loop below calls this helper repeatedly.
    return {std::move(status), ::testing::internal::GetCapturedStdout()};
  }

  TempHome t_;
};

TEST_F(WipeTest, RemovesTheStoredDataAndKeepsEverythingElse) {
  make_everything();
  auto [status, out] = wipe();
  ASSERT_TRUE(status.ok()) << status.error().full_message();
  EXPECT_EQ(out, "Clearing all application data...\nAll data cleared successfully\n");
  // symlink_status looks at the entry itself, so a leftover dangling link would still count as
  // present.
  for (const auto& name : kRemoved) EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / name))) << name;
  for (const auto& name : kKept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
}

TEST_F(WipeTest, NothingToRemoveIsNoFailure) {
  auto [status, out] = wipe();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(out, "Clearing all application data...\nAll data cleared successfully\n");
  // The first entry brought the logger up, then the logs folder went.
  EXPECT_FALSE(fs::exists(dir() / "logs"));
}

TEST_F(WipeTest, DanglingLinkIsRemovedToo) {
  fs::create_directories(dir());
  // The target does not exist, so a plain exists() on this path is false even before the wipe. The
  // final check therefore has to look at the link itself.
  fs::create_symlink(t_.root() / "nowhere", dir() / "config.json");
  auto [status, out] = wipe();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "config.json")));
}

// A file item that is a folder cannot be unlinked, also for root: the wipe
// stops there with that item's message and leaves the later items alone.
TEST_F(WipeTest, StopsAtTheFirstItemThatCannotBeRemoved) {
  struct Case {
    std::string blocker;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"velmor.db", "Failed to delete database"},
      {"velmor.db-wal", "Failed to delete database"},
      {"velmor.db-journal", "Failed to delete database"},
      {"config.json", "Failed to delete config file"},
      {".setup_complete", "Failed to delete setup marker"},
      {".user_email", "Failed to delete user email"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    make_everything();
    fs::remove(dir() / c.blocker);
    // The regular item is removed first because a directory cannot be created over a file. The
    // inner folder keeps the blocker from being empty, since std::filesystem::remove does delete
    // an empty directory.
    fs::create_directories(dir() / c.blocker / "inside");
    velmor::logger::reset_for_tests();

    auto [status, out] = wipe();
    ASSERT_FALSE(status.ok()) << c.blocker;
    EXPECT_EQ(status.error().message(), c.message) << c.blocker;
    EXPECT_EQ(out, "Clearing all application data...\n") << c.blocker;
    // Splits the list at the blocker. For "config.json" the four database files before it must be
    // gone, and the seven names after it must still be there.
    const auto at = std::find(kRemoved.begin(), kRemoved.end(), c.blocker);
    for (auto it = kRemoved.begin(); it != at; ++it) EXPECT_FALSE(fs::exists(dir() / *it)) << c.blocker << ": " << *it;
    for (auto it = at + 1; it != kRemoved.end(); ++it)
      EXPECT_TRUE(fs::exists(dir() / *it)) << c.blocker << ": " << *it;
  }
}

TEST_F(WipeTest, NoDataDirectoryIsAFailure) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(t_.root());  // the logger falls back to ./logs
  auto [status, out] = wipe();
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in the temporary directory.
  fs::current_path(old_cwd);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Failed to get data directory");
}

}  // namespace
