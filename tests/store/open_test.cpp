// Opening the store: the vector module is checked and registered once per
// process, whatever the number of stores opened.

#include "store/sqlite/store.h"
#include "store_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::store {
namespace {

TEST(StoreOpenTest, TwoStoresRegisterTheVectorModuleOnce) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto first = testing::open_store(dir.path() / "a" / "velmor.db");
  auto second = testing::open_store(dir.path() / "b" / "velmor.db");
  ASSERT_TRUE(first.ok() && second.ok());
  std::size_t registered = 0;
  for (const auto& e : testing::all_log_entries())
    if (e.value("message", "") == "sqlite-vec extension loaded globally") {
      ++registered;
      EXPECT_EQ(e["level"], "INFO");
      EXPECT_EQ(e["module"], "database");
    }
  EXPECT_EQ(registered, 1u);
  EXPECT_EQ(log.count("Database pool created with WAL mode and busy timeout configured"), 2u);
  EXPECT_EQ(*second->fetch_scalar<std::string>("SELECT vec_version()"), sqlite_vec_version());
}

TEST(StoreOpenTest, AFileThatCannotBeOpenedFailsTheOpening) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "velmor.db");  // a folder where the file should be
  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().full_message().find("velmor.db"), std::string::npos) << store.error().full_message();
}

// What failed is told by kind, as SQLite answered, whatever its words.
TEST(StoreOpenTest, FailuresCarryTheirKind) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "folder.db";
  std::filesystem::create_directories(folder);
  const std::filesystem::path junk = dir.path() / "junk.db";
  std::ofstream(junk) << std::string(8192, 'x');
  const std::filesystem::path held = dir.path() / "held.db";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(held.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  struct Case {
    const char* name;
    std::filesystem::path db;
    core::ErrorKind kind;
  };
  for (const Case& c : {Case{"a folder where the file goes", folder, core::ErrorKind::ReadOnly},
                        Case{"not a database", junk, core::ErrorKind::Parse},
                        Case{"held by another connection", held, core::ErrorKind::Busy}}) {
    SCOPED_TRACE(c.name);
    auto checked = check_database_writable(c.db, std::chrono::milliseconds(0));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), c.kind) << checked.error().full_message();
  }
  sqlite3_close(holder);

  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok()) << store.error().full_message();
  ASSERT_TRUE(store->execute("CREATE TABLE notas (texto TEXT)").ok());
  auto missing = store->execute("SELECT autor FROM notas");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::Schema) << missing.error().full_message();
}

TEST(StoreOpenTest, TheDatabaseLivesInTheDataDirectory) {
  auto path = database_file_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Velmor" / "velmor.db");
}

// Narrowing the modes of an open database must leave its connections' locks
// alone: another process that opens and closes it then sees a database in
// use and keeps its write-ahead log, and nothing written is lost.
TEST(StoreOpenTest, NarrowingTheModesOfAnOpenDatabaseKeepsItsLog) {
  testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "velmor.db";
  {
    auto store = testing::open_store(db);
    ASSERT_TRUE(store.ok()) << store.error().full_message();
    ASSERT_TRUE(store->execute("CREATE TABLE notas (texto TEXT)").ok());
    ASSERT_TRUE(store->execute("INSERT INTO notas VALUES ('uno'), ('dos')").ok());
    ASSERT_TRUE(std::filesystem::exists(db.string() + "-wal"));

    make_database_files_private(db);
    ASSERT_TRUE(check_database_writable(db, std::chrono::milliseconds(100)).ok());
    // Another process opens and closes the database, as a second program would.
    const std::string other = "sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM notas;' > /dev/null";
    ASSERT_EQ(std::system(other.c_str()), 0);

    EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal")) << "the log of an open database was removed";
    ASSERT_TRUE(store->execute("INSERT INTO notas VALUES ('tres')").ok());
  }
  auto reopened = testing::open_store(db);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*reopened->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM notas"), 3);
}

}  // namespace
}  // namespace velmor::store
