// The database files as they may be found at a start: which are a new
// database, which are sound, and which held data SQLite would drop unseen.

#include "store/sqlite/file_checks.h"

#include "store_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace velmor::store {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A raw connection in write-ahead log mode with automatic checkpoints off,
// so what it commits stays in the -wal until it closes.
class RawWal {
 public:
  explicit RawWal(const fs::path& file) {
    sqlite3_open(file.c_str(), &db_);
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  }
  ~RawWal() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }

 private:
  sqlite3* db_ = nullptr;
};

class DatabaseFileChecks : public ::testing::Test {
 protected:
  fs::path db() const { return dir.path() / "velmor.db"; }
  fs::path wal() const { return dir.path() / "velmor.db-wal"; }
  fs::path shm() const { return dir.path() / "velmor.db-shm"; }
  // A sound database in write-ahead log mode, closed cleanly (no -wal left).
  void sound_database() {
    RawWal raw(db());
    raw.exec("CREATE TABLE notas(t TEXT); INSERT INTO notas VALUES ('uno'), ('dos');");
  }
  testing::TempDir dir;
};

TEST_F(DatabaseFileChecks, TellsANewDatabaseFromFilesThatHeldData) {
  struct Case {
    std::string name;
    std::function<void()> make;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, false},
      {"an empty file alone", [&] { write(db(), ""); }, false},
      {"a folder in its place (SQLite refuses it)", [&] { fs::create_directories(db()); }, false},
      {"a sound database", [&] { sound_database(); }, false},
      {"a sound database with an empty -wal", [&] {
         sound_database();
         write(wal(), "");
       }, false},
      {"a sound database in rollback mode beside junk", [&] {
         sqlite3* raw = nullptr;
         sqlite3_open(db().c_str(), &raw);
         sqlite3_exec(raw, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(raw);
         write(wal(), std::string(4096, 'w'));
       }, false},
      {"an empty file with its -wal", [&] {
         write(db(), "");
         write(wal(), std::string(4096, 'w'));
       }, true},
      {"an empty file with its -shm", [&] {
         write(db(), "");
         write(shm(), std::string(32768, '\0'));
       }, true},
      {"an empty file with an empty -wal", [&] {
         write(db(), "");
         write(wal(), "");
       }, true},
      {"zeros, one page", [&] { write(db(), std::string(4096, '\0')); }, true},
      {"zeros over a database after a checkpoint", [&] {
         sound_database();
         write(db(), std::string(fs::file_size(db()), '\0'));
       }, true},
      {"text", [&] { write(db(), std::string(8192, 'x')); }, true},
      {"a junk -wal beside a sound database", [&] {
         sound_database();
         write(wal(), std::string(4096, 'w'));
       }, true},
      {"a -wal cut inside its header", [&] {
         sound_database();
         write(wal(), std::string("\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8));
       }, true},
      {"a folder in place of the -wal", [&] {
         sound_database();
         fs::create_directories(wal());
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.make();
    const auto checked = check_database_files(db());
    EXPECT_EQ(!checked.ok(), c.damaged) << (checked.ok() ? "" : checked.error().full_message());
    if (!checked.ok()) {
      EXPECT_TRUE(checked.error().full_message().starts_with("file is not a database ("));
    }
  }
}

// A -wal that a crash left with committed changes holds: its header and
// checksum are accepted, and SQLite reads the changes back from it.
TEST_F(DatabaseFileChecks, AWalLeftByACrashIsAcceptedAndRead) {
  const fs::path saved = dir.path() / "saved";
  fs::create_directories(saved);
  {
    RawWal raw(db());
    raw.exec("CREATE TABLE notas(t TEXT);");
    for (int i = 0; i < 50; ++i) raw.exec("INSERT INTO notas VALUES ('nota " + std::to_string(i) + "')");
    // A copy while the connection lives: the state a kill leaves.
    fs::copy_file(db(), saved / "velmor.db");
    fs::copy_file(wal(), saved / "velmor.db-wal");
  }
  ASSERT_GT(fs::file_size(saved / "velmor.db-wal"), 32u);
  const auto checked = check_database_files(saved / "velmor.db");
  EXPECT_TRUE(checked.ok()) << checked.error().full_message();

  // Either byte order of the checksums: the magic's low bit names it.
  std::string log = read(saved / "velmor.db-wal");
  ASSERT_TRUE(log[3] == '\x82' || log[3] == '\x83');

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((saved / "velmor.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM notas", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 50);
  sqlite3_finalize(count);
  sqlite3_close(raw);

  // One flipped bit in the header's salt and the checksum no longer holds.
  log[17] = static_cast<char>(log[17] ^ 0x01);
  write(saved / "velmor.db-wal", log);
  EXPECT_FALSE(check_database_files(saved / "velmor.db").ok());
}

}  // namespace
}  // namespace velmor::store
