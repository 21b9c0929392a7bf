#include "core/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>

#include <algorithm>
#include <functional>
#include <sstream>
#include <set>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessOptions program(std::string name) {
  ProcessOptions o;
  o.program = std::move(name);
  return o;
}

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// True once `pid` is gone or a zombie (killed, not yet reaped by its new
// parent). Polls for a bounded moment: the kill is asynchronous.
bool process_is_dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

pid_t first_line_as_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out)); }

TEST(ProcessTest, ExitCodes) {
  for (int code : {0, 1, 42}) {
    auto r = run_process(sh("exit " + std::to_string(code)));
    ASSERT_TRUE(r.ok()) << r.error().full_message();
    EXPECT_EQ(r->exit_code, code);
    EXPECT_FALSE(r->signal.has_value());
    EXPECT_EQ(r->success(), code == 0);
  }
  auto killed = run_process(sh("kill -KILL $$"));
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(ProcessTest, CapturesStdoutAndStderrSeparately) {
  auto r = run_process(sh("echo out; echo err >&2; echo more"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "out\nmore\n");
  EXPECT_EQ(r->stderr_text, "err\n");
}

TEST(ProcessTest, BothStreamsDrainedSoNeitherBlocks) {
  // Far more than a pipe holds, on stderr before stdout.
  auto r = run_process(sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stderr_text.size(), 300000u);
  EXPECT_EQ(r->stdout_text.size(), 300000u);
}

TEST(ProcessTest, OutputCap) {
  ProcessOptions o = sh("head -c 100000 /dev/zero | tr '\\0' a; echo done >&2");
  o.max_output_bytes = 10;
  auto r = run_process(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);  // the child was never blocked by the cap
  EXPECT_EQ(r->stdout_text, "aaaaaaaaaa");
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_text, "done\n");
  EXPECT_FALSE(r->stderr_truncated);
}

TEST(ProcessTest, StdinText) {
  ProcessOptions o;
  o.program = "cat";
  o.stdin_text = std::string(200000, 'x') + "end";
  auto r = run_process(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, *o.stdin_text);

  // A child that never reads its input does not hang or kill us.
  ProcessOptions ignoring = sh("exit 3");
  ignoring.stdin_text = std::string(500000, 'y');
  auto ig = run_process(ignoring);
  ASSERT_TRUE(ig.ok());
  EXPECT_EQ(ig->exit_code, 3);

  // Without text the child reads an empty stdin.
  auto empty = run_process(program("cat"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->stdout_text, "");
}

TEST(ProcessTest, ArgumentsPassUnchanged) {
  ProcessOptions o;
  o.program = "printf";
  o.args = {"[%s]\n", "two words", "\"double\" 'single'", "$HOME", "*", "; rm -rf /", "", "back\\slash"};
  auto r = run_process(o);
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->stdout_text,
            "[two words]\n[\"double\" 'single']\n[$HOME]\n[*]\n[; rm -rf /]\n[]\n[back\\slash]\n");
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
  const fs::path dir = fs::temp_directory_path() / ("velmor-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("VELMOR_TEST_REMOVED", "still here", 1);
  ProcessOptions o = sh("pwd; echo \"$VELMOR_TEST_SET\"; echo \"${VELMOR_TEST_REMOVED-unset}\"");
  o.working_directory = dir;
  o.environment = {{"VELMOR_TEST_SET", "a b"}, {"VELMOR_TEST_REMOVED", std::nullopt}};
  auto r = run_process(o);
  ::unsetenv("VELMOR_TEST_REMOVED");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, fs::canonical(dir).string() + "\na b\nunset\n");

  ProcessOptions bare = sh("echo \"${HOME-none}\"");
  bare.clear_environment = true;
  auto b = run_process(bare);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->stdout_text, "none\n");
  fs::remove_all(dir);

  ProcessOptions missing_dir = sh("true");
  missing_dir.working_directory = dir / "missing";
  auto m = run_process(missing_dir);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::NotFound);
}

TEST(ProcessTest, MissingProgramIsNotFound) {
  for (const char* name : {"velmor-no-such-program", "/nonexistent/velmor-tool"}) {
    auto r = run_process(program(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << name;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(name));
  }
}

// Cancels `token` once the child has created the file `ready`, so that the
// kill never races the child's own start-up.
class CancelWhenReady {
 public:
  explicit CancelWhenReady(CancellationToken token)
      : ready_(fs::temp_directory_path() /
               ("velmor-ready-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))),
        thread_([this, token] {
          for (int i = 0; i < 2000 && !fs::exists(ready_); ++i) std::this_thread::sleep_for(5ms);
          token.cancel();
        }) {}
  ~CancelWhenReady() {
    if (thread_.joinable()) thread_.join();
    fs::remove(ready_);
  }
  std::string path() const { return ready_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path ready_;
  std::thread thread_;
};

ProcessOptions sh_with_ready_file(std::string script, const CancelWhenReady& ready) {
  ProcessOptions o = sh(std::move(script));
  o.args.push_back("sh");
  o.args.push_back(ready.path());  // "$1" in the script
  return o;
}

TEST(ProcessTest, TimeLimitKillsTheWholeGroup) {
  // The grandchild shares the group and holds the output pipe open.
  ProcessOptions o = sh("sleep 30 & echo $!; wait");
  o.timeout = 300ms;
  auto r = run_process(o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->signal, SIGTERM);
  // On a loaded machine the limit can pass before the shell printed; the
  // cancellation case below checks the group kill without that race.
  if (!r->stdout_text.empty()) {
    EXPECT_TRUE(process_is_dead(first_line_as_pid(r->stdout_text)));
  }
}

TEST(ProcessTest, CancellationKillsTheGroup) {
  CancellationToken token;
  pid_t grandchild = 0;
  {
    CancelWhenReady ready(token);
    auto r = run_process(sh_with_ready_file("sleep 30 & echo $!; : > \"$1\"; wait", ready), token);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    ASSERT_FALSE(r->stdout_text.empty());
    grandchild = first_line_as_pid(r->stdout_text);
  }
  EXPECT_TRUE(process_is_dead(grandchild));

  auto not_started = run_process(sh("echo never"), token);
  ASSERT_TRUE(not_started.ok());
  EXPECT_TRUE(not_started->cancelled);
  EXPECT_EQ(not_started->stdout_text, "");
}

TEST(ProcessTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  CancellationToken token;
  CancelWhenReady ready(token);
  ProcessOptions o = sh_with_ready_file("trap '' TERM; echo ready; : > \"$1\"; sleep 30", ready);
  o.kill_grace = 100ms;
  auto r = run_process(o, token);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->stdout_text, "ready\n");
}

TEST(ProcessTest, DescendantHoldingOutputDoesNotBlockAfterExit) {
  // Like a browser started by an opener: it outlives the child and keeps
  // the pipes; the run ends with the child and leaves it alone.
  auto r = run_process(sh("sleep 30 & echo $!"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  const pid_t left = first_line_as_pid(r->stdout_text);
  EXPECT_EQ(::kill(left, 0), 0);
  ::kill(left, SIGKILL);
}


// --- long-lived children ---------------------------------------------------

std::string read_line(ChildProcess& child) {
  std::string out;
  char c = 0;
  while (true) {
    auto n = child.read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') return out;
    out += c;
  }
}

TEST(ChildProcess, TalksLineByLineWithAddedEnvironment) {
  ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo \"$GREETING\"; while read l; do echo \"got $l\"; done"};
  o.environment["GREETING"] = "hello";
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ(read_line(**child), "hello");
  ASSERT_TRUE((*child)->write("one\n").ok());
  EXPECT_EQ(read_line(**child), "got one");
  (*child)->close_input();
  char c;
  EXPECT_EQ(*(*child)->read(&c, 1), 0u);  // the loop ends with its input
  EXPECT_FALSE((*child)->write("late\n").ok());
}

// A killed program takes its long-lived children with it, even those that
// ignore SIGTERM and the end of their input.
TEST(ChildProcess, DiesWithItsParent) {
  ChildOptions o;
  o.program = VELMOR_CHILD_GUARD_PROBE;
  auto probe = ChildProcess::spawn(o);
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  const int grandchild = std::atoi(read_line(**probe).c_str());
  ASSERT_GT(grandchild, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(pidfd, 0) << "the child ended before its parent";
  ::kill((*probe)->pid(), SIGKILL);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the child outlived its killed parent";
  ::close(pidfd);
  ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, AMissingProgramAnswersTheSystemsText) {
  ChildOptions o;
  o.program = "/nonexistent/velmor-peer";
  auto child = ChildProcess::spawn(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "No such file or directory");
  EXPECT_EQ(child.error().kind(), ErrorKind::NotFound);
}

TEST(ChildProcess, StopEndsTheWholeGroupAndWakesTheReader) {
  const fs::path pid_file = fs::temp_directory_path() / ("velmor-child-" + std::to_string(::getpid()));
  ChildOptions o;
  o.program = "/bin/sh";
  // A grandchild that ignores SIGTERM: only the group's SIGKILL ends it.
  o.args = {"-c", "sh -c 'trap \"\" TERM; echo $$ > " + pid_file.string() + "; while :; do sleep 1; done' & wait"};
  o.kill_grace = 200ms;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  std::thread reader([&] {
    char c;
    EXPECT_EQ(*(*child)->read(&c, 1), 0u);
  });
  (*child)->stop();
  reader.join();
  EXPECT_TRUE((*child)->exited() || ::kill((*child)->pid(), 0) != 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  fs::remove(pid_file);
}

// The program's own settings (tokens among them) reach no child, whichever
// way it is started; what the caller sets on top does, and so does the rest.
TEST(ProcessTest, ChildrenDoNotInheritTheProgramsOwnSettings) {
  ::setenv("VELMOR_UPDATE_MANIFEST_HEADER", "Authorization: Bearer ficha-inventada", 1);
  ::setenv("VELMOR_PRUEBA_SECRETO", "s3creto", 1);
  ::setenv("PRUEBA_COMPARTIDA", "visible", 1);
  const auto environ_of = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::set<std::string> out;
    for (std::string entry; std::getline(in, entry, '\0');) out.insert(entry);
    return out;
  };
  struct Case {
    std::string name;
    std::function<std::set<std::string>()> environ_of_child;
  };
  const std::vector<Case> cases = {
      {"run_process",
       [&] {
         ProcessOptions o = sh("tr '\\0' '\\n' < /proc/$$/environ");
         o.environment = {{"VELMOR_PUESTA", "a propósito"}};
         auto r = run_process(o);
         std::set<std::string> out;
         if (!r.ok()) return out;
         std::istringstream lines(r->stdout_text);
         for (std::string line; std::getline(lines, line);) out.insert(line);
         return out;
       }},
      {"ChildProcess",
       [&] {
         ChildOptions o;
         o.program = "/bin/sh";
         o.args = {"-c", "echo listo; read l"};
         o.environment["VELMOR_PUESTA"] = "a propósito";
         auto child = ChildProcess::spawn(o);
         if (!child.ok()) return std::set<std::string>{};
         EXPECT_EQ(read_line(**child), "listo");
         auto seen = environ_of((*child)->pid());
         (*child)->close_input();
         return seen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = c.environ_of_child();
    ASSERT_FALSE(seen.empty());
    for (const auto& entry : seen) EXPECT_FALSE(entry.starts_with("VELMOR_") && entry != "VELMOR_PUESTA=a propósito") << entry;
    EXPECT_TRUE(seen.contains("VELMOR_PUESTA=a propósito"));
    EXPECT_TRUE(seen.contains("PRUEBA_COMPARTIDA=visible"));
  }
  ::unsetenv("VELMOR_UPDATE_MANIFEST_HEADER");
  ::unsetenv("VELMOR_PRUEBA_SECRETO");
  ::unsetenv("PRUEBA_COMPARTIDA");
}


// Sealed, the program's own settings leave the environment that libraries
// start their helpers from, and are still read through own_setting. Sealing
// is for the life of the process, so it runs in a child of the test.
TEST(ProcessTest, SealedSettingsLeaveTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("VELMOR_PRUEBA_SECRETO", "s3creto", 1);
        ::setenv("PRUEBA_COMPARTIDA", "visible", 1);
        seal_own_settings();
        int wrong = 0;
        const auto expect = [&](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "wrong: %s\n", what);
            ++wrong;
          }
        };
        expect(std::getenv("VELMOR_PRUEBA_SECRETO") == nullptr, "gone from the environment");
        expect(own_setting("VELMOR_PRUEBA_SECRETO") != nullptr &&
                   std::string(own_setting("VELMOR_PRUEBA_SECRETO")) == "s3creto", "read through own_setting");
        expect(own_setting("PRUEBA_COMPARTIDA") != nullptr, "other variables read as before");
        expect(own_setting("VELMOR_NUNCA_PUESTA") == nullptr, "an unset one stays unset");
        const auto sealed = sealed_own_settings();
        expect(std::find(sealed.begin(), sealed.end(), "VELMOR_PRUEBA_SECRETO=s3creto") != sealed.end(),
               "listed for a restart");
        // A helper a library starts from the environment, not through us.
        std::string seen;
        if (FILE* p = ::popen("echo ${VELMOR_PRUEBA_SECRETO-unset} $PRUEBA_COMPARTIDA", "r")) {
          char line[128] = {};
          if (std::fgets(line, sizeof line, p) != nullptr) seen = line;
          ::pclose(p);
        }
        expect(seen == "unset visible\n", "a helper started from the environment does not see it");
        std::exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::core
