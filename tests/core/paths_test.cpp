#include "core/paths.h"
#include "core/private_tree.h"
#include "core/text.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using velmor::testing::ScopedEnv;
using velmor::testing::TempHome;
namespace core = velmor::core;

namespace {

fs::path user_database_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

TEST(AppPaths, DataDirectoryFollowsXdgThenHome) {
  TempHome t;
  const std::string home = t.home().string();
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::optional<fs::path> expected;  // none: an error
  };
  const std::vector<Case> cases = {
      {"absolute XDG_DATA_HOME", home, "/data/x", fs::path("/data/x/Velmor")},
      {"absolute XDG without HOME", std::nullopt, "/data/x", fs::path("/data/x/Velmor")},
      {"unset XDG", home, std::nullopt, fs::path(home) / ".local/share/Velmor"},
      {"empty XDG", home, "", fs::path(home) / ".local/share/Velmor"},
      {"relative XDG", home, "rel/dir", fs::path(home) / ".local/share/Velmor"},
      {"empty HOME gives a relative path", "", std::nullopt, fs::path(".local/share/Velmor")},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt},
      {"HOME not UTF-8", "/tmp/\xFF", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home);
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    auto dir = core::resolve_app_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error().full_message();
      EXPECT_EQ(*dir, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(dir.ok()) << c.name;
    }
  }
}

TEST(AppPaths, ConfigDirectoryFallsBackToTheUserDatabase) {
  TempHome t;
  const fs::path db_home = user_database_home();
  ASSERT_FALSE(db_home.empty());
  struct Case {
    const char* name;
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"HOME set", t.home().string(), t.home() / ".local/share/Velmor"},
      {"HOME empty", "", db_home / ".local/share/Velmor"},
      {"HOME unset", std::nullopt, db_home / ".local/share/Velmor"},
  };
  ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home);
    auto dir = core::config_dir();
    ASSERT_TRUE(dir.ok()) << c.name;
    EXPECT_EQ(*dir, c.expected) << c.name;
  }
}

TEST(AppPaths, DataAndConfigDirectoriesAreOneFolder) {
  TempHome t;
  EXPECT_EQ(*core::resolve_app_data_dir(), t.data_dir());
  EXPECT_EQ(*core::config_dir(), t.data_dir());
}

TEST(PrivateDirs, NewFoldersAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  TempHome t;
  const fs::path root = t.home() / "data";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::perms before = fs::status(root).permissions();
  const mode_t was = ::umask(022);
  const auto made = core::create_private_dirs(root / "traces" / "2026");
  const auto again = core::create_private_dirs(root / "traces");
  std::ofstream(root / "file") << "x";
  const auto blocked = core::create_private_dirs(root / "file" / "below");
  ::umask(was);

  ASSERT_TRUE(made.ok()) << made.error().full_message();
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(blocked.ok());
  EXPECT_EQ(fs::status(root).permissions(), before);
  for (const fs::path& dir : {root / "traces", root / "traces" / "2026"}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
}


// What libraries and tools leave in the data folder with the usual umask
// (a model cache, an icon, a virtual environment, the web view's stores)
// ends up readable by its owner alone; links and what they point at are left.
TEST(PrivateDirs, APrivateTreeMakesFoldersAndFilesOwnerOnly) {
  TempHome t;
  const fs::path root = t.home() / "data";
  const fs::path outside = t.home() / "outside.txt";
  fs::create_directories(root / "webview" / "data");
  std::ofstream(root / "webview" / "data" / "hsts-storage.sqlite") << "x";
  std::ofstream(root / "python").put('x');
  std::ofstream(outside) << "x";
  ::chmod((root / "webview" / "data" / "hsts-storage.sqlite").c_str(), 0644);
  ::chmod((root / "python").c_str(), 0755);
  ::chmod((root / "webview").c_str(), 0755);
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, root / "link.txt");
  ASSERT_TRUE(core::make_private_tree(root).ok());
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "webview"), 0700u);
  EXPECT_EQ(mode(root / "webview" / "data" / "hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode(root / "python"), 0700u);
  EXPECT_EQ(mode(outside), 0644u);
}

// What appears in a kept tree while the program runs (a new store, a folder
// of caches with files made before its watch, a file moved in, a mode
// widened later) is narrowed without waiting for the next start.
TEST(PrivateDirs, AKeptTreeNarrowsWhatAppearsWhileItRuns) {
  TempHome t;
  const fs::path root = t.home() / "webview";
  fs::create_directories(root);
  const mode_t old_mask = ::umask(022);
  auto keeper = core::PrivateTreeKeeper::start(root);
  ASSERT_TRUE(keeper.ok()) << keeper.error().full_message();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0u;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  std::ofstream(root / "hsts-storage.sqlite") << "x";
  fs::create_directories(root / "cache" / "Version 17" / "Blobs");
  std::ofstream(root / "cache" / "Version 17" / "Blobs" / "blob") << "b";
  std::ofstream(t.home() / "moved") << "m";
  fs::rename(t.home() / "moved", root / "cache" / "moved");
  std::ofstream(root / "widened") << "w";
  ::chmod((root / "widened").c_str(), 0600);
  ::chmod((root / "widened").c_str(), 0666);
  fs::create_symlink(t.home() / "outside", root / "link");
  std::ofstream(t.home() / "outside") << "o";
  ::chmod((t.home() / "outside").c_str(), 0644);
  const std::vector<std::pair<fs::path, unsigned>> wanted = {
      {root / "hsts-storage.sqlite", 0600u}, {root / "cache", 0700u},
      {root / "cache" / "Version 17", 0700u}, {root / "cache" / "Version 17" / "Blobs", 0700u},
      {root / "cache" / "Version 17" / "Blobs" / "blob", 0600u}, {root / "cache" / "moved", 0600u},
      {root / "widened", 0600u}};
  auto all_narrowed = [&] {
    for (const auto& [p, m] : wanted)
      if (mode(p) != m) return false;
    return true;
  };
  for (int i = 0; i < 1000 && !all_narrowed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& [p, m] : wanted) EXPECT_EQ(mode(p), m) << p;
  EXPECT_EQ(mode(t.home() / "outside"), 0644u);  // a link's target is not ours
  keeper->reset();
  // Once stopped, it no longer touches the tree.
  std::ofstream(root / "later") << "l";
  EXPECT_EQ(mode(root / "later"), 0644u);
  ::umask(old_mask);
}

TEST(SafeFileName, ReplacesWhatNamesAFolderOrWhatFileSystemsRefuse) {
  const std::pair<std::string, std::string> cases[] = {
      {"Informe final (v2).docx", "Informe final (v2).docx"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\nnl\x7F", "tab_here_nl_"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\xC3\x81rbol \xE6\x97\xA5.pdf", "\xC3\x81rbol \xE6\x97\xA5.pdf"},
      {"..", ".."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(core::safe_file_name(text), want) << core::debug_quoted(text);
}

}  // namespace
