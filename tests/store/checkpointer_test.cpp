// The log is copied back into the database file by the checkpointer's own
// thread once a commit leaves it past the limit, and not before; and a
// writer that never pauses still finds the log bounded.

#include "store/sqlite/checkpointer.h"

#include "store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace velmor::store {
namespace {

namespace fs = std::filesystem;

TEST(Checkpointer, CopiesTheLogBackOnceItPassesTheLimit) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "velmor.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  };
  exec("PRAGMA journal_mode=WAL; CREATE TABLE hojas(b BLOB);");
  {
    Checkpointer checkpointer(file);
    checkpointer.watch(db);
    // A few pages: the log stays below the limit and nobody copies it.
    exec("INSERT INTO hojas VALUES (zeroblob(8000));");
    EXPECT_EQ(checkpointer.completed(), 0u);
    const auto before = fs::file_size(file);

    // Past the limit, a page at a time over many commits: the commits only
    // ask, and the copy reaches the database file.
    for (int i = 0; i < Checkpointer::kFrames / 50 + 5; ++i) {
      exec("BEGIN");
      for (int r = 0; r < 50; ++r) exec("INSERT INTO hojas VALUES (randomblob(3000));");
      exec("COMMIT");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checkpointer.completed() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(checkpointer.completed(), 1u);
    EXPECT_GT(fs::file_size(file), before + 1'000'000u);
  }
  sqlite3_close(db);
}

// A writer committing back to back leaves a passive copy always behind the
// log's end, so the log would never start over and would grow with every
// commit. Past its bound the log is copied whole and started over, and the
// size limit gives the file back.
TEST(Checkpointer, KeepsTheLogBoundedUnderAWriterThatNeverPauses) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "velmor.db";
  const fs::path wal = file.string() + "-wal";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 30000);
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE hojas(b BLOB);");
  constexpr int kBoundFrames = 400;  // 1.6 MB of 4 KiB pages
  exec(fmt::format("PRAGMA journal_size_limit = {};", kBoundFrames * 4096));
  std::uintmax_t peak = 0;
  {
    Checkpointer checkpointer(file, {.ask_frames = 50, .bound_frames = kBoundFrames});
    checkpointer.watch(db);
    // About 30 MB of log, 8 pages a commit, with no pause between commits.
    for (int i = 0; i < 1000; ++i) {
      exec("BEGIN IMMEDIATE");
      for (int r = 0; r < 8; ++r) exec("INSERT INTO hojas VALUES (randomblob(3500));");
      exec("COMMIT");
      std::error_code ec;
      peak = std::max(peak, fs::file_size(wal, ec));
    }
  }
  // The bound, plus the commits made while the copy waited its turn.
  EXPECT_LT(peak, std::uintmax_t{4} * kBoundFrames * 4096) << "log peaked at " << peak << " bytes";
  sqlite3_close(db);
}

}  // namespace
}  // namespace velmor::store
