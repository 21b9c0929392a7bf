// Runs the built program in a temporary HOME and checks what --init does.
#include "shell/app_context.h"
#include "run.h"
#include "shell/single_instance.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <fstream>
#include <sstream>

// Starts the built binary as a child process and compares its exit status, its two output streams
// and the files left behind; one test calls the option parser directly instead. Each program test
// fills a data folder, runs the binary through run_velmor or run_program and reads the result from
// an Outcome. The child inherits this process's environment, so the variables set by the fixture
// must be in place before the spawn. With both display variables unset, a launch that gets as far
// as building the shell ends by itself with status 101.
extern char** environ;

namespace fs = std::filesystem;
using velmor::testing::TempHome;

namespace {

constexpr uid_t kNobody = 65534;
// Without a display the shell cannot be built.
const char* const kNoDisplayLine = "Failed to build the application: cannot open display\n";
constexpr int kShellFailed = 101;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// status keeps -1 when the spawn fails or a signal ends the child, so neither can be mistaken for
// a real exit status, which lies between 0 and 255.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv with the test's environment, stdout and stderr into files.
Outcome run_program(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out_path = scratch / "stdout.txt", err_path = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes let waitpid block with nobody reading, however much the child prints.
  // O_TRUNC drops the text of an earlier run, since the loop over several arguments reuses these
  // names.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = read_file(out_path);
  o.err = read_file(err_path);
  return o;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() { fs::create_directories(t_.root() / "run"); }

  fs::path dir() const { return t_.data_dir(); }

  void make_file(const std::string& name) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << "x";
  }
  void make_folder(const std::string& name) {
    fs::create_directories(dir() / name);
    std::ofstream(dir() / name / "file.bin") << "x";
  }
  void make_data() {
    for (const char* f : {"velmor.db", "velmor.db-wal", "config.json", ".setup_complete", ".user_email", "notes.txt"})
      make_file(f);
    for (const char* d : {"logs", "fastembed_cache", "models", "vision_models", "clip_models", "plugins"})
      make_folder(d);
  }

  Outcome run_velmor(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_BINARY);
    return run_program(args, t_.root());
  }

  // t_ comes first because members are built in declaration order and runtime_ calls t_.root() in
  // its initializer. The constructor body, which creates that "run" folder, runs after all of
  // them.
  TempHome t_;
  velmor::testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (t_.root() / "run").string()};
  velmor::testing::ScopedEnv display_{"DISPLAY", std::nullopt};
  velmor::testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST(InitFlag, OnlyTheExactOptionCounts) {
  struct Case {
    std::vector<std::string_view> args;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{{"velmor", "--init"}, true},
                                         {{"velmor", "a", "--init", "b"}, true},
                                         {{"velmor"}, false},
                                         {{"velmor", "--INIT"}, false},
                                         {{"velmor", "--init=1"}, false},
                                         {{"velmor", "-init"}, false},
                                         {{"velmor", "--init "}, false},
                                         {{"velmor", "--initialize"}, false}})
    EXPECT_EQ(velmor::desktop::has_init_flag(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "(none)");
}

TEST_F(ProgramTest, InitModeWipesAndStarts) {
  make_data();
  const Outcome o = run_velmor({"--verbose", "--init"});
  EXPECT_EQ(o.status, kShellFailed) << o.err;
  EXPECT_EQ(o.out, std::string("Starting in initialization mode (--init flag detected)\n"
                               "Init mode detected: clearing all application data...\n"
                               "Clearing all application data...\n"
                               "All data cleared successfully\n"
                               "All data cleared. Continuing with fresh setup...\n"));
  EXPECT_EQ(o.err, kNoDisplayLine);
  for (const char* gone : {"velmor.db", "velmor.db-wal", "config.json", ".setup_complete", ".user_email", "logs",
                           "fastembed_cache", "models", "vision_models", "clip_models"})
    EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  for (const char* kept : {"notes.txt", "plugins"}) EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
}

TEST_F(ProgramTest, WithoutTheOptionNothingIsWiped) {
  make_data();
  for (const char* arg : {"--INIT", "--init=1", "-init"}) {
    const Outcome o = run_velmor({arg});
    EXPECT_EQ(o.status, kShellFailed) << arg;
    EXPECT_EQ(o.out, "") << arg;
    EXPECT_EQ(o.err, kNoDisplayLine) << arg;
    EXPECT_TRUE(fs::exists(dir() / "velmor.db")) << arg;
  }
}

// A launch while another instance runs only brings that one to the front; with
// "--init" it must not wipe the running instance's files either.
TEST_F(ProgramTest, ASecondLaunchLeavesTheRunningInstanceAlone) {
  make_data();
  // The claim uses the folder the child gets through XDG_RUNTIME_DIR and must be held before the
  // launch, so that the child becomes the second instance.
  auto running = velmor::shell::SingleInstance::claim(t_.root() / "run", velmor::shell::AppContext{}.identifier);
  ASSERT_TRUE(running.ok() && running->primary());
  std::atomic<bool> asked{false};
  // run_velmor blocks until the child exits, so the request is taken on another thread. The
  // ten-second poll limit lets join return even if no request comes.
  std::thread listener([&] {
    pollfd p{running->listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) asked = running->accept_request();
  });
  const Outcome o = run_velmor({"--init"});
  listener.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(asked);
  // Only the first line appears: the child hands over to the running instance before the clearing
  // would begin, and ends with status 0.
  EXPECT_EQ(o.out, "Starting in initialization mode (--init flag detected)\n");
  EXPECT_TRUE(fs::exists(dir() / "velmor.db"));
}

// Root ignores permission bits, so the failing run happens as an ordinary
// user when the test runs as root.
TEST_F(ProgramTest, ReadOnlyLogsFolderEndsTheStartWithStatusOne) {
  make_data();
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root";
    // A copy inside the temporary tree can be handed to user 65534 together with the data, so the
    // run does not depend on that user's access to the build folder.
    const fs::path copy = t_.root() / "velmor";
    fs::copy_file(VELMOR_BINARY, copy);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(t_.root()); it != fs::recursive_directory_iterator(); ++it)
      ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
    // The recursive iterator does not visit its starting folder, hence this separate call.
    ASSERT_EQ(::chown(t_.root().c_str(), kNobody, kNobody), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.string(), "--init"};
  } else {
    argv = {VELMOR_BINARY, "--init"};
  }
  // Mode 0500 withholds write permission on logs, which removing file.bin from it requires. It is
  // set last, once the folder has been filled and handed over.
  ASSERT_EQ(::chmod((dir() / "logs").c_str(), 0500), 0);

  const Outcome o = run_program(argv, t_.root());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Failed to clear application data: Failed to delete logs\n");
  EXPECT_EQ(o.out,
            "Starting in initialization mode (--init flag detected)\n"
            "Init mode detected: clearing all application data...\n"
            "Clearing all application data...\n");
  // The five files go before the folders, and the first folder that fails ends the clearing, so
  // the later folders are still there.
  for (const char* gone : {"velmor.db", "velmor.db-wal", "config.json", ".setup_complete", ".user_email"})
    EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
  for (const char* kept : {"logs/file.bin", "fastembed_cache", "models", "vision_models", "clip_models"})
    EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
}

}  // namespace
