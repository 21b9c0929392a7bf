// The log is copied back into the database file by the checkpointer's own
// thread once a commit leaves it past the limit, and not before.

#include "store/sqlite/checkpointer.h"

#include "store_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace
}  // namespace velmor::store
