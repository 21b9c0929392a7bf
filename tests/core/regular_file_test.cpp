/*
 * Checks that opening a path succeeds only when the path itself is a regular file, and that reads
 * stop at a byte limit. The fixture gives a test its own directory under the system's temporary
 * one; the tests fill it with plain files, a pipe and links, then open them by path. An open that
 * might hang first runs under a time limit, so blocking shows up as a failed assertion.
 */
#include "core/regular_file.h"

#include "support/time_limit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::core::RegularFile;

namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  RegularFileTest() {
    // The process id and the test name keep runs going on at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("velmor-regular-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a killed run could carry the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~RegularFileTest() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(RegularFileTest, RefusesEverythingButRegularFilesWithoutBlocking) {
  const fs::path fifo = velmor::testing::make_fifo(dir_ / "pipe.txt");
  const fs::path zero = velmor::testing::make_endless_link(dir_ / "zero.html");
  const fs::path plain = write("plain.txt", "hola");
  fs::create_symlink(plain, dir_ / "link.txt");
  // link.txt points to a regular file and must still be refused: the path itself counts, not its
  // target.
  for (const fs::path& p : {fifo, zero, dir_ / "link.txt", dir_, fs::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    const auto opened = velmor::testing::within(5s, [p] { return RegularFile::open(p).ok(); });
    ASSERT_TRUE(opened.has_value()) << "open blocked";
    EXPECT_FALSE(*opened);
    // Runs without a time limit, and is reached only once the same open has returned in time.
    const auto read = RegularFile::open(p);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find("no es un archivo normal"), std::string::npos) << read.error().message();
  }
  EXPECT_EQ(RegularFile::open(dir_ / "missing").error().kind(), velmor::core::ErrorKind::NotFound);
}

TEST_F(RegularFileTest, ReadsNoMoreThanTheBudget) {
  const fs::path p = write("ten.txt", "0123456789");
  // Sets 0600 outright, because the mode given at creation depends on the umask.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  auto file = RegularFile::open(p);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 10u);
  EXPECT_EQ(file->permissions(), 0600u);
  auto cut = file->read_up_to(4);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->data, "0123");
  EXPECT_TRUE(cut->truncated);

  struct Case {
    std::uint64_t limit;
    bool ok;
  };
  // A limit equal to the size, 10, is enough. With 9 the whole read fails, where read_up_to would
  // hand back a cut text.
  for (const Case c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    const auto whole = velmor::core::read_regular_file(p, c.limit);
    EXPECT_EQ(whole.ok(), c.ok) << c.limit;
    if (whole.ok()) EXPECT_EQ(*whole, "0123456789");
  }
  const fs::path empty = write("empty.txt", "");
  EXPECT_EQ(velmor::core::read_regular_file(empty, 0).value(), "");
}

}  // namespace
