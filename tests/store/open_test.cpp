// Opening the store: the vector module is checked and registered once per
// process, whatever the number of stores opened.

#include "store/sqlite/store.h"
#include "store_test_support.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    bool damage;  // the start sets the file aside
  };
  for (const Case& c : {Case{"a folder where the file goes", folder, core::ErrorKind::ReadOnly, true},
                        Case{"not a database", junk, core::ErrorKind::Parse, true},
                        Case{"held by another connection", held, core::ErrorKind::Busy, false}}) {
    SCOPED_TRACE(c.name);
    auto checked = check_database_writable(c.db, std::chrono::milliseconds(0));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), c.kind) << checked.error().full_message();
    EXPECT_EQ(is_database_damage(checked.error()), c.damage) << checked.error().full_message();
  }
  sqlite3_close(holder);

  auto store = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(store.ok()) << store.error().full_message();
  ASSERT_TRUE(store->execute("CREATE TABLE notas (texto TEXT)").ok());
  auto missing = store->execute("SELECT autor FROM notas");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::Schema) << missing.error().full_message();
}

// Damage is told by SQLite's code and the file checks' mark, whatever the
// words: a reworded message takes the same path, and words alone take none.
TEST(StoreOpenTest, DamageIsToldByItsCodeNotItsWords) {
  const auto sqlite = [](int primary, int extended, int system = 0) {
    return core::Error("reworded", core::ErrorKind::Other).with_payload(SqliteCode{primary, extended, system});
  };
  struct Case {
    const char* name;
    core::Error error;
    bool damage;
  };
  const std::vector<Case> cases = {
      {"not a database", sqlite(SQLITE_NOTADB, SQLITE_NOTADB), true},
      {"a malformed image", sqlite(SQLITE_CORRUPT, SQLITE_CORRUPT), true},
      {"a malformed index", sqlite(SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX), true},
      {"a folder in the file's place", sqlite(SQLITE_CANTOPEN, SQLITE_CANTOPEN, EISDIR), true},
      {"the file checks' mark",
       core::Error("la cabecera no es la de una base de datos", core::ErrorKind::Parse).with_payload(DatabaseDamaged{}),
       true},
      {"a file this user may not open", sqlite(SQLITE_CANTOPEN, SQLITE_CANTOPEN, EACCES), false},
      {"an open the system forbids", sqlite(SQLITE_CANTOPEN, SQLITE_CANTOPEN, EPERM), false},
      {"a read-only file system", sqlite(SQLITE_CANTOPEN, SQLITE_CANTOPEN, EROFS), false},
      {"a folder that is not there", sqlite(SQLITE_CANTOPEN, SQLITE_CANTOPEN, ENOENT), false},
      {"held by another process", sqlite(SQLITE_BUSY, SQLITE_BUSY), false},
      {"a locked table", sqlite(SQLITE_LOCKED, SQLITE_LOCKED_SHAREDCACHE), false},
      {"a read-only database", sqlite(SQLITE_READONLY, SQLITE_READONLY_DIRECTORY), false},
      {"permission", sqlite(SQLITE_PERM, SQLITE_PERM), false},
      {"a missing module", core::Error("no such module: vec0", core::ErrorKind::Other), false},
      // The words SQLite uses for damage decide nothing without the code.
      {"damage's words only", core::Error("file is not a database", core::ErrorKind::Parse), false},
      {"an open's words only", core::Error("unable to open database file", core::ErrorKind::ReadOnly), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_database_damage(c.error), c.damage);
    // The context a caller adds keeps the answer.
    EXPECT_EQ(is_database_damage(c.error.context("Failed to create database")), c.damage);
  }
}

// SQLite keeps the system's reason for a file it could not open: a file this
// user may not read is refused for permission, not damage. Root reads any
// file, so as root the open runs in a child as an ordinary user.
TEST(StoreOpenTest, AFileThisUserMayNotOpenIsNoDamage) {
  testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "velmor.db";
  {
    auto store = testing::open_store(db);
    ASSERT_TRUE(store.ok()) << store.error().full_message();
  }
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  if (::geteuid() == 0) ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The child's answer: 0 refused without damage, 1 opened, 2 damage, 3 no other user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    auto checked = check_database_writable(db, std::chrono::milliseconds(0));
    if (checked.ok()) ::_exit(1);
    const SqliteCode* code = checked.error().payload<SqliteCode>();
    const bool refused = code != nullptr && code->primary == SQLITE_CANTOPEN && code->system == EACCES &&
                         checked.error().is(core::ErrorKind::ReadOnly);
    ::_exit(is_database_damage(checked.error()) ? 2 : refused ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
