/*
 * Checks the ignore rules at three levels: single pattern lines, a whole tree walked by walk_tree,
 * and the question of whether walk_reaches would reach one given path. The fixture builds a tree
 * in which each file is decided by a particular ignore source, including one in the home
 * directory. The expected sets therefore show which source applies where and which one wins.
 */
#include "store/store_test_support.h"
#include "sync_v2/files/ignore_walker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Keeps regular files only and turns their paths into relative ones with forward slashes, so
// expectations do not depend on the temporary directory.
std::set<std::string> walked_files(const fs::path& root, const WalkOptions& options) {
  std::set<std::string> out;
  auto st = walk_tree(root, options, [&](const WalkEntry& e) {
    if (e.kind == EntryKind::File) out.insert(e.path.lexically_relative(root).generic_string());
    return true;
  });
  EXPECT_TRUE(st.ok());
  return out;
}

TEST(IgnorePatterns, GitignoreLineForms) {
  struct Case {
    const char* line;
    const char* path;
    bool is_dir;
    bool matches;
  };
  // A slash at the start or in the middle ties a pattern to its base folder, so a/b misses x/a/b,
  // while *.o matches at any depth. A trailing slash limits it to directories, and ** between
  // slashes may also stand for no folder at all, as in docs/draft.md.
  const Case cases[] = {
      {"*.o", "a.o", false, true},
      {"*.o", "deep/er/a.o", false, true},
      {"/top.txt", "top.txt", false, true},
      {"/top.txt", "sub/top.txt", false, false},
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"docs/**/draft.md", "docs/draft.md", false, true},
      {"docs/**/draft.md", "docs/a/b/draft.md", false, true},
      {"docs/**/draft.md", "other/docs/draft.md", false, false},
      {"**/cache", "x/y/cache", true, true},
      {"logs/**", "logs/a/b.txt", false, true},
      {"a/b", "x/a/b", false, false},
      {"\\#hash", "#hash", false, true},
      {"trailing   ", "trailing", false, true},
  };
  for (const Case& c : cases) {
    auto patterns = parse_ignore_lines(c.line);
    ASSERT_EQ(patterns.size(), 1u) << c.line;
    std::vector<std::string> rel;
    // The matcher takes the path as separate segments, so a/b/c becomes three strings.
    for (const auto& part : fs::path(c.path)) rel.push_back(part.string());
    EXPECT_EQ(ignore_pattern_matches(patterns[0], rel, c.is_dir), c.matches) << c.line << " ~ " << c.path;
  }
  EXPECT_TRUE(parse_ignore_lines("# comment\n\n   \n").empty());
  auto negated = parse_ignore_lines("!keep.o");
  ASSERT_EQ(negated.size(), 1u);
  EXPECT_TRUE(negated[0].negated);
}

class WalkerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    // Unlike .gitignore, this file works without a repository, and it reaches down to
    // repo/sub/z.bak.
    write(root_ / ".ignore", "*.bak\n");
    write(root_ / "plain.txt");
    write(root_ / "old.bak");
    write(root_ / "y.glob");
    write(root_ / "x.skip");
    write(root_ / ".hidden" / "inside.txt");
    write(root_ / ".dotfile");
    // There is no .git beside it, so its *.txt rule has no effect and a.txt stays in the walk.
    write(root_ / "notrepo" / ".gitignore", "*.txt\n");
    write(root_ / "notrepo" / "a.txt");
    // An otherwise bare .git folder is enough for repo to count as a repository, which brings its
    // .gitignore and info/exclude into force.
    fs::create_directories(root_ / "repo" / ".git" / "info");
    write(root_ / "repo" / ".git" / "info" / "exclude", "secret.txt\n");
    write(root_ / "repo" / ".gitignore", "build/\n*.o\n!keep.o\n/top.txt\ndocs/**/draft.md\n");
    write(root_ / "repo" / "build" / "out.txt");
    write(root_ / "repo" / "a.o");
    write(root_ / "repo" / "keep.o");
    write(root_ / "repo" / "top.txt");
    write(root_ / "repo" / "sub" / "top.txt");
    write(root_ / "repo" / "sub" / "z.bak");
    // A deeper file overrides its parent: again.o is back in spite of repo's *.o rule.
    write(root_ / "repo" / "sub" / ".gitignore", "!*.o\nlocal.md\n");
    write(root_ / "repo" / "sub" / "again.o");
    write(root_ / "repo" / "sub" / "local.md");
    write(root_ / "repo" / "docs" / "draft.md");
    write(root_ / "repo" / "docs" / "x" / "y" / "draft.md");
    write(root_ / "repo" / "docs" / "keep.md");
    write(root_ / "repo" / "secret.txt");
    // Dropped by the global *.glob rule written below, whereas y.glob outside the repository
    // stays, since that rule applies only inside one.
    write(root_ / "repo" / "x.glob");
    write(dir_.path() / "outside.txt");
    fs::create_symlink(dir_.path() / "outside.txt", root_ / "link.txt");
    // Points at the directory that contains root, so following it would lead back into the same
    // tree.
    fs::create_directory_symlink(dir_.path(), root_ / "linkdir");
    // The global excludes file of the temporary home.
    write(fs::path(std::getenv("HOME")) / ".config" / "git" / "ignore", "*.glob\n");
  }
  // The home directory lies outside dir_, so without this the rule would remain for later tests.
  void TearDown() override { fs::remove(fs::path(std::getenv("HOME")) / ".config" / "git" / "ignore"); }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(WalkerTree, HonoursEveryIgnoreSourceAndNeverFollowsLinks) {
  const std::set<std::string> want = {
      "plain.txt",        "y.glob",       "x.skip",          "notrepo/a.txt", "repo/keep.o",
      "repo/sub/top.txt", "repo/sub/again.o", "repo/docs/keep.md"};
  EXPECT_EQ(walked_files(root_, {}), want);

  std::set<std::string> kinds;
  (void)walk_tree(root_, {}, [&](const WalkEntry& e) {
    if (e.kind == EntryKind::Symlink) kinds.insert(e.path.filename().string());
    return true;
  });
  EXPECT_EQ(kinds, (std::set<std::string>{"link.txt", "linkdir"}));
}

TEST_F(WalkerTree, HiddenNamesAndOverrideGlobs) {
  WalkOptions options;
  options.include_hidden = true;
  // The malformed last glob must neither fail the walk nor disable the two before it.
  options.exclude_globs = {"*.skip", "notrepo", "[invalid"};
  auto files = walked_files(root_, options);
  EXPECT_TRUE(files.contains(".hidden/inside.txt"));
  EXPECT_TRUE(files.contains(".dotfile"));
  EXPECT_FALSE(files.contains("x.skip"));
  EXPECT_FALSE(files.contains("notrepo/a.txt"));
  EXPECT_TRUE(files.contains("plain.txt"));
}

TEST_F(WalkerTree, ParentIgnoreFilesApplyBelowTheStartFolder) {
  // The walk starts in sub, yet z.bak is still dropped by the .ignore file two levels up. sub's
  // own rules drop local.md and bring again.o back.
  EXPECT_EQ(walked_files(root_ / "repo" / "sub", {}), (std::set<std::string>{"top.txt", "again.o"}));
}

TEST_F(WalkerTree, ReachingOnePathAgreesWithTheWalk) {
  const WalkOptions options;
  const auto walked = walked_files(root_, options);
  // Compares every regular file, ignored and hidden ones included, with the walk's result, so the
  // two functions cannot drift apart unnoticed. The iterator does not enter linked directories by
  // default, so that case is checked separately below.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const std::string rel = e.path().lexically_relative(root_).generic_string();
    EXPECT_EQ(walk_reaches(root_, options, e.path()), walked.contains(rel)) << rel;
  }
  EXPECT_FALSE(walk_reaches(root_, options, root_ / "linkdir" / "outside.txt"));
  EXPECT_FALSE(walk_reaches(root_, options, dir_.path() / "outside.txt"));
}

TEST_F(WalkerTree, MissingRootIsAnError) {
  // A missing root must be an error, so that a caller can tell it from a folder with no files.
  EXPECT_FALSE(walk_tree(root_ / "nope", {}, [](const WalkEntry&) { return true; }).ok());
}

}  // namespace
}  // namespace velmor::sync_v2::files
