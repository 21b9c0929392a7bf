// The start's treatment of the data folder's modes and of a database that
// another process holds or that is not a database at all.

#include "state/core_services.h"

#include "secrets/memory_store.h"
#include "setup_support.h"
#include "store/sqlite/store.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include <fstream>

namespace state = velmor::state;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is not followed. The mask drops the file type and keeps the
// permission, set-id and sticky bits: 0100600 for a regular file becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which the
// comparisons below would report as a difference.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  // With this mask new folders would normally get 0755 and new files 0644, so owner-only modes
  // must come from the start itself and not from the environment of the test run. The mask belongs
  // to the whole process and is put back afterwards.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  fs::path data_dir() const { return fresh.home.data_dir(); }
  // The "-wal" and "-shm" files must exist, and SQLite normally removes them when the last
  // connection closes. Call this while the services or another store are still open.
  void expect_private(const std::vector<fs::path>& dirs) {
    for (const fs::path& d : dirs) EXPECT_EQ(mode_of(d), 0700u) << d;
    for (const char* f : {"velmor.db", "velmor.db-wal", "velmor.db-shm"})
      EXPECT_EQ(mode_of(data_dir() / f), 0600u) << f;
  }

  mode_t old_mask_ = 0;
  velmor::testing::FreshHome fresh;
  velmor::secrets::MemorySecretStore secrets;
};

TEST_F(PrivateFilesTest, AFreshStartCreatesOwnerOnlyFolderAndDatabaseFiles) {
  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  expect_private({data_dir(), data_dir() / "chat_paste_cache"});
}

TEST_F(PrivateFilesTest, TheStartNarrowsWhatAnEarlierRunLeftReadable) {
  fs::create_directories(data_dir() / "models" / "nested");
  std::ofstream(data_dir() / "models" / "nested" / "weights.bin") << "w";
  fs::create_symlink("/tmp", data_dir() / "elsewhere");  // not followed
  // Taken before the start, to prove later that the link's target kept its mode.
  const mode_t tmp_mode = mode_of("/tmp");
  // This store stays open during the start, so its log and shared-memory files are there to be
  // widened and then narrowed.
  auto earlier = velmor::store::Store::open(data_dir() / "velmor.db");
  ASSERT_TRUE(earlier.ok()) << earlier.error().full_message();
  ASSERT_TRUE(earlier->execute("CREATE TABLE kept (x)").ok());
  ASSERT_TRUE(earlier->execute("INSERT INTO kept VALUES (42)").ok());
  for (const char* f : {"velmor.db", "velmor.db-wal", "velmor.db-shm"}) fs::permissions(data_dir() / f, fs::perms(0644));
  for (const fs::path& d : {data_dir(), data_dir() / "models", data_dir() / "models" / "nested"})
    fs::permissions(d, fs::perms(0755));

  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  expect_private({data_dir(), data_dir() / "models", data_dir() / "models" / "nested"});
  EXPECT_EQ(mode_of("/tmp"), tmp_mode);
  EXPECT_EQ(read_file(data_dir() / "models" / "nested" / "weights.bin"), "w");
  // The row comes from the earlier run, so narrowing the modes did not replace the database.
  EXPECT_EQ(services->store->fetch_scalar<std::int64_t>("SELECT x FROM kept").value(), 42);
}

TEST_F(PrivateFilesTest, ADatabaseHeldByAnotherConnectionFailsTheStartWithoutTouchingIt) {
  auto holder = velmor::store::Store::open(data_dir() / "velmor.db");
  ASSERT_TRUE(holder.ok()) << holder.error().full_message();
  // An immediate transaction takes the write lock at once, and it is held until the commit below.
  auto lock = holder->begin(velmor::store::TransactionMode::Immediate);
  ASSERT_TRUE(lock.ok()) << lock.error().full_message();
  ASSERT_TRUE(lock->execute("CREATE TABLE held (x)").ok());

  auto services = state::init_core_services(secrets);
  ASSERT_FALSE(services.ok());
  EXPECT_NE(services.error().full_message().find("database is locked"), std::string::npos)
      << services.error().full_message();
  ASSERT_TRUE(lock->commit().ok());
  // The holder can still commit and read its table, so the failed start did not move or replace
  // the file.
  EXPECT_TRUE(holder->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM held").ok());
}

TEST_F(PrivateFilesTest, AFileThatIsNotADatabaseIsKeptAsideIntact) {
  fs::create_directories(data_dir());
  // A run of one letter lacks the header that SQLite expects at the start of a database file.
  const std::string junk(8192, 'x');
  std::ofstream(data_dir() / "velmor.db") << junk;
  auto services = state::init_core_services(secrets);
  ASSERT_TRUE(services.ok()) << services.error().full_message();
  std::optional<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data_dir()))
    if (entry.path().filename().string().starts_with("velmor.db.broken-")) aside = entry.path();
  ASSERT_TRUE(aside.has_value());
  // The start succeeds with a new database, while the old bytes survive under the new name.
  EXPECT_EQ(read_file(*aside), junk);
}

}  // namespace
