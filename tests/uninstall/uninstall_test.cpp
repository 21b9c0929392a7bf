// The uninstall: which install roots are accepted, the script's text, and a
// run of the real script in a sandbox that removes exactly the program's
// folders and follows no planted link.

#include "logger/logger.h"
#include "secrets/memory_store.h"
#include "support/temp_home.h"
#include "uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using velmor::testing::ScopedEnv;
namespace uninstall = velmor::uninstall;

namespace {

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller goes on.
  std::ofstream(path) << text;
}

// A temporary folder with a home folder inside it, removed when the test ends. Things placed
// beside the home stand for the rest of the system.
class Sandbox {
 public:
  Sandbox() {
    // mkdtemp replaces the X's in place, so it needs a string it may write to.
    std::string tmpl = (fs::temp_directory_path() / "velmor-uninstall-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved because the temporary folder may itself lie behind a link, and the tests compare
    // paths with resolved ones.
    root_ = fs::canonical(tmpl);
    fs::create_directories(home());
  }
  ~Sandbox() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path home() const { return root_ / "home"; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// A process id that has already ended.
pid_t ended_process() {
  // The child leaves at once through _exit, which skips the exit handlers and stream buffers
  // copied from the parent. The wait then reaps it, since a zombie would still answer to its
  // process id.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Uninstall, OnlyAMarkedRootBelowNoHomeIsAccepted) {
  Sandbox box;
  const fs::path marked = box.root() / "opt" / "velmor";
  write_file(marked / uninstall::kInstallMarker, "");
  fs::create_directories(box.root() / "opt" / "unmarked");
  // The home folder and the folder above it get the marker too, so they are refused for where they
  // are and not for lack of a marker.
  write_file(box.home() / uninstall::kInstallMarker, "");
  write_file(box.root() / uninstall::kInstallMarker, "");
  fs::create_symlink(marked, box.root() / "link-to-root");
  struct Case {
    std::string root;
    std::optional<fs::path> accepted;
  };
  // An accepted root comes back resolved: the trailing slash is dropped and the link is replaced
  // by its target.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"opt/velmor", std::nullopt},  // relative
      {(box.root() / "opt" / "unmarked").string(), std::nullopt},
      {(box.root() / "opt" / "missing").string(), std::nullopt},
      {box.home().string(), std::nullopt},
      {box.root().string(), std::nullopt},  // above the home folder
      {"/", std::nullopt},
      {marked.string(), marked},
      {marked.string() + "/", marked},
      {(box.root() / "link-to-root").string(), marked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(uninstall::verified_install_root(c.root, box.home()), c.accepted);
  }
}

TEST(Uninstall, ScriptNamesEveryPathAsOneWord) {
  // This is the folder that the second half of the test passes as the data directory.
  ScopedEnv home("HOME", "/home/someone");
  uninstall::Plan plan{"/home/someone/.local/share/Velmor", "/home/someone/.cache/Velmor",
                       fs::path("/opt/Vel'mor \"$(x)\""), 4242};
  // Single quotes keep the shell from expanding $(x). A quote inside the path closes the string,
  // adds an escaped quote and opens it again. The loop sends no signal: kill -0 only asks whether
  // the process exists, so nothing is removed while it runs. The script deletes itself last, and
  // rmdir takes its folder only if that is empty.
  EXPECT_EQ(uninstall::uninstall_script(plan),
            "#!/bin/sh\n"
            "while kill -0 4242 2>/dev/null; do sleep 0.5; done\n"
            "rm -rf -- '/opt/Vel'\\''mor \"$(x)\"'\n"
            "rm -rf -- '/home/someone/.local/share/Velmor'\n"
            "rm -rf -- '/home/someone/.cache/Velmor'\n"
            "rm -f -- \"$0\"\n"
            "rmdir -- \"$(dirname -- \"$0\")\"\n");
  // Nothing that could be the home folder, "/" or above is ever named.
  plan.install_root = std::nullopt;
  plan.data_dir = "/home/someone";
  plan.cache_dir = "/";
  const std::string script = uninstall::uninstall_script(plan);
  EXPECT_EQ(script.find("rm -rf"), std::string::npos) << script;
  // A comment takes the place of the missing removal, so the script shows that the root was left
  // out on purpose.
  EXPECT_NE(script.find("# No install root to remove"), std::string::npos);
}

TEST(Uninstall, SandboxRunRemovesExactlyTheProgramsFolders) {
  // If the log were opened after HOME changes, its file could end up inside the folders that this
  // test expects to be gone.
  velmor::logger::info("test", "the log opens before the sandbox home is set");
  Sandbox box;
  ScopedEnv home("HOME", box.home().string());
  ScopedEnv data("XDG_DATA_HOME", (box.home() / ".local" / "share").string());
  ScopedEnv cache("XDG_CACHE_HOME", (box.home() / ".cache").string());
  // Puts the script's own folder inside the sandbox, which is checked further down.
  ScopedEnv tmp("TMPDIR", (box.root() / "tmp").string());
  fs::create_directories(box.root() / "tmp");

  const fs::path data_dir = box.home() / ".local" / "share" / "Velmor";
  const fs::path cache_dir = box.home() / ".cache" / "Velmor";
  const fs::path root = box.root() / "opt" / "velmor";
  const fs::path outside = box.root() / "outside";
  write_file(data_dir / "velmor.db", "db");
  write_file(data_dir / "logs" / "app.log", "log");
  write_file(cache_dir / "thumbs" / "a.png", "png");
  write_file(root / uninstall::kInstallMarker, "");
  write_file(root / "bin" / "velmor", "binary");
  write_file(outside / "keep.txt", "keep");
  // These are neighbours in the same parent folders, and they show that the removal goes no higher
  // than the program's own folders.
  write_file(box.home() / ".local" / "share" / "Other" / "x", "other program");
  write_file(box.home() / ".cache" / "other" / "y", "other cache");
  // Links planted inside the removed folders point at things that stay.
  fs::create_symlink(outside, data_dir / "linked-dir");
  fs::create_symlink(outside / "keep.txt", root / "linked-file");
  fs::create_symlink(outside, cache_dir / "linked-dir");

  // With a process that has already ended, the script's waiting loop is over at once.
  auto plan = uninstall::plan_uninstall(ended_process());
  ASSERT_TRUE(plan.ok()) << plan.error().full_message();
  EXPECT_EQ(plan->data_dir, data_dir);
  EXPECT_EQ(plan->cache_dir, cache_dir);
  EXPECT_FALSE(plan->install_root);  // a source build names none
  // Filled in by hand, through the same check that a real root has to pass, so that the run covers
  // all three removals.
  plan->install_root = uninstall::verified_install_root(root.string(), box.home());
  ASSERT_TRUE(plan->install_root);

  auto script = uninstall::carry_out(*plan);
  ASSERT_TRUE(script.ok()) << script.error().full_message();
  // The script lies in a folder of its own below the temporary folder, hence two steps up.
  EXPECT_EQ(script->parent_path().parent_path(), box.root() / "tmp");
  // Exactly the owner's bits, so no other account can reach into the folder before the script has
  // run.
  EXPECT_EQ(fs::status(script->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The script runs on its own; it is done when its folder is gone.
  for (int i = 0; i < 500 && fs::exists(script->parent_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above gives up after 500 waits of 20 ms, about 10 seconds. The script removes its
  // folder last, so once it is gone the other removals have been tried.
  EXPECT_FALSE(fs::exists(script->parent_path()));

  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_FALSE(fs::exists(cache_dir));
  EXPECT_FALSE(fs::exists(root));
  // The links went with their folders while what they pointed at stayed.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(box.home() / ".local" / "share" / "Other" / "x"));
  EXPECT_TRUE(fs::exists(box.home() / ".cache" / "other" / "y"));
  EXPECT_TRUE(fs::exists(box.root() / "opt"));
}

TEST(Uninstall, CredentialRemovalIsChecked) {
  velmor::secrets::MemorySecretStore secrets;
  ASSERT_TRUE(secrets.set("Velmor-Desktop", "oauth-tokens", "{}").ok());
  // The same key under another service shows that the removal looks at the service name as well.
  ASSERT_TRUE(secrets.set("Other", "oauth-tokens", "{}").ok());
  EXPECT_TRUE(uninstall::remove_credentials(secrets).ok());
  EXPECT_FALSE(secrets.get("Velmor-Desktop", "oauth-tokens").ok());
  EXPECT_TRUE(secrets.get("Other", "oauth-tokens").ok());
  // Nothing left to remove is reported, not passed off as removed.
  EXPECT_FALSE(uninstall::remove_credentials(secrets).ok());
}

}  // namespace
