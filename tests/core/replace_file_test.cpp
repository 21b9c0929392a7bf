/*
 * Checks that replacing a file swaps in the new content through a temporary file and a rename, so
 * a failure leaves the old content in place. The tests call replace_file on a target in a
 * temporary home, then look at the disk: the text, the mode, the entries left in the folder.
 * Failures carry a ReplaceStep payload, which tells a failed write of the temporary file from a
 * failed rename.
 */
#include "core/replace_file.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace velmor::core {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary object, so the file is flushed and closed by the end of the statement
// and can be read straight away.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the expectation is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so TearDown must put it back. With 022, a file created
  // as 0666 ends up as 0644, the value the mode table expects.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testing::TempHome home_;
  // Members are initialized in the order they are declared, so home_ must stay above dir_, and
  // dir_ above target_.
  fs::path dir_ = home_.home();
  fs::path target_ = dir_ / "config.json";
  mode_t old_umask_ = 0;
};

TEST_F(ReplaceFileTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(replace_file(target_, "uno").ok());
  EXPECT_EQ(testing::read_text_file(target_), "uno");
  ASSERT_TRUE(replace_file(target_, "dos", {.sync_file = true, .sync_folder = true}).ok());
  EXPECT_EQ(testing::read_text_file(target_), "dos");
  const fs::path aside = dir_ / ".config.json.part";
  ASSERT_TRUE(replace_file(target_, "tres", {.temp = aside}).ok());
  EXPECT_EQ(testing::read_text_file(target_), "tres");
  // The one entry is config.json itself: neither the default temporary name nor .config.json.part
  // is left after three replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFileTest, ModeOfTheNewContent) {
  struct Case {
    const char* name;
    ReplaceFileOptions options;
    std::optional<unsigned> existing;
    unsigned want;
  };
  // keep_mode beats an explicit mode: an old 0755 stays although 0600 is asked for. With no old
  // file it falls back to the ordinary 0644.
  const Case cases[] = {
      {"new file, umask applies", {}, std::nullopt, 0644},
      {"private", {.mode = 0600, .exact_mode = true}, 0644, 0600},
      {"kept from the old file", {.keep_mode = true}, 0640, 0640},
      {"kept wins over the new mode", {.mode = 0600, .keep_mode = true}, 0755, 0755},
      {"nothing to keep", {.keep_mode = true}, std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file from the case before would supply a mode to the cases that expect no
    // old file.
    fs::remove(target_);
    if (c.existing) {
      write(target_, "old");
      fs::permissions(target_, static_cast<fs::perms>(*c.existing));
    }
    ASSERT_TRUE(replace_file(target_, "new", c.options).ok());
    EXPECT_EQ(mode_of(target_), c.want);
  }
}

// A link planted at the temporary name is not written through.
TEST_F(ReplaceFileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  write(elsewhere, "keep me");
  fs::create_symlink(elsewhere, dir_ / "config.json.tmp");
  ASSERT_TRUE(replace_file(target_, "new").ok());
  EXPECT_EQ(testing::read_text_file(elsewhere), "keep me");
  EXPECT_EQ(testing::read_text_file(target_), "new");
  // Renaming the planted link into place would have turned the target into a link.
  EXPECT_FALSE(fs::is_symlink(target_));
}

TEST_F(ReplaceFileTest, FailuresNameTheirStepAndLeaveTheOldContent) {
  // A folder in the way of the rename.
  const fs::path folder = dir_ / "folder";
  // A file cannot be renamed over a directory, so here the temporary file is written and only the
  // last step fails.
  fs::create_directories(folder / "inside");
  auto renamed = replace_file(folder, "x", {.temp = dir_ / "folder.new"});
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(renamed.error().is(ErrorKind::Io));
  ASSERT_NE(renamed.error().payload<ReplaceStep>(), nullptr);
  EXPECT_EQ(*renamed.error().payload<ReplaceStep>(), ReplaceStep::Rename);
  EXPECT_FALSE(fs::exists(dir_ / "folder.new"));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));

  // A temporary name that must be new but is taken is not touched.
  write(target_, "old");
  write(dir_ / "taken", "someone's");
  // With exclusive set, an existing temporary name is an error of the Write step, and the file
  // found there keeps its content.
  auto taken = replace_file(target_, "x", {.temp = dir_ / "taken", .exclusive = true});
  ASSERT_FALSE(taken.ok());
  ASSERT_NE(taken.error().payload<ReplaceStep>(), nullptr);
  EXPECT_EQ(*taken.error().payload<ReplaceStep>(), ReplaceStep::Write);
  EXPECT_EQ(testing::read_text_file(dir_ / "taken"), "someone's");
  EXPECT_EQ(testing::read_text_file(target_), "old");

  // A folder that cannot be written.
  auto missing = replace_file(dir_ / "no such folder" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().payload<ReplaceStep>(), ReplaceStep::Write);
}

TEST_F(ReplaceFileTest, TheHookRunsBeforeTheRename) {
  write(target_, "old");
  std::string seen;
  // The hook reads the target while the new text is still only in the temporary file, so it sees
  // "old".
  ASSERT_TRUE(replace_file(target_, "new", {.before_rename = [&] { seen = testing::read_text_file(target_); }}).ok());
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(testing::read_text_file(target_), "new");
}

}  // namespace
}  // namespace velmor::core
