/*
 * Runs run_python_script against real python3 processes and checks office_tool_guidance as a plain
 * function. The fixture gives a test its own folder, which doubles as the scripts directory; a
 * test writes small scripts there, runs them by file name and compares the output or the error
 * text. The process tests need /usr/bin/python3, and the time-out test also reads /proc to see
 * whether killed processes are gone. The guidance test starts no process: it passes in ready-made
 * errors and looks at how the answer begins.
 */
#include "python_runtime/runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace velmor::python_runtime {
namespace {

namespace fs = std::filesystem;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test binaries running side by side out of each other's
    // folders; a leftover from an earlier run with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("velmor_runner_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runtime_ = PythonRuntime{"/usr/bin/python3", dir_};
  }
  void TearDown() override { fs::remove_all(dir_); }

  void script(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything runs it.
    std::ofstream(dir_ / name) << "import sys, os, time, signal\n" << body << "\n";
  }

  fs::path dir_;
  PythonRuntime runtime_;
};

TEST_F(RunnerTest, ExchangeOutcomes) {
  // Shows the whole exchange: the operation arrives as argv[1], the request on stdin, and the
  // trailing newline and spaces must come back untrimmed, unlike the stderr text of fail.py.
  script("echo.py", "sys.stdout.write(sys.argv[1] + '|' + sys.stdin.read() + '|' + os.environ['PYTHONUTF8'] + '\\n  ')");
  script("fail.py", "sys.stderr.write('  bad input \\n'); sys.exit(2)");
  // A process ended by a signal has no exit code of its own, which the expected message reports as
  // -1.
  script("killed.py", "os.kill(os.getpid(), signal.SIGKILL)");
  // The byte 0xFF never occurs in valid UTF-8; the expected answer holds U+FFFD (EF BF BD) in its
  // place.
  script("bytes.py", "sys.stdout.buffer.write(b'a\\xffb')");
  script("quiet.py", "pass");
  script("warn.py", "sys.stderr.write('note'); print('done', end='')");
  // More than a pipe holds before the request is read.
  script("early.py", "sys.stdout.write('x' * 300000); sys.stdout.flush(); sys.stdout.write(str(len(sys.stdin.read())))");

  struct Case {
    std::string script;
    std::string request;
    bool ok;
    // Standard output when ok is true, otherwise the complete error message.
    std::string text;
  };
  // Also more than a default Linux pipe holds: a runner that wrote the whole request before
  // reading any output would block while the script blocks on its own 300000 bytes.
  const std::string big_request(200000, 'r');
  const std::vector<Case> cases = {
      {"echo.py", R"({"path":"/a"})", true, "op|{\"path\":\"/a\"}|1\n  "},
      {"fail.py", "{}", false, "Python script error (exit 2): bad input"},
      {"killed.py", "{}", false, "Python script error (exit -1): "},
      {"bytes.py", "{}", true, "a\xEF\xBF\xBD" "b"},
      {"quiet.py", "{}", true, ""},
      {"warn.py", "{}", true, "done"},
      {"early.py", big_request, true, std::string(300000, 'x') + "200000"},
      {"missing.py", "{}", false, "Script not found: " + (dir_ / "missing.py").string()},
  };
  for (const auto& c : cases) {
    auto answer = run_python_script(runtime_, c.script, "op", c.request, 30);
    ASSERT_EQ(answer.ok(), c.ok) << c.script << (answer.ok() ? *answer : answer.error().message());
    // Choosing by c.ok is valid only because the assertion above has already ended the test if the
    // outcome differed.
    EXPECT_EQ(c.ok ? *answer : answer.error().message(), c.text) << c.script;
  }
}

// Ends the same script once by its time limit and once by a token. The grandchild would survive a
// kill aimed at the script alone, so both recorded pids are checked. The script renames its
// finished pid file into place, so a reader never sees half of it.
TEST_F(RunnerTest, TimeOutAndCancelKillTheWholeGroup) {
  // The script starts a grandchild and records both pids before sleeping.
  script("sleep.py",
         "import subprocess\n"
         "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
         "open(sys.argv[1] + '.tmp', 'w').write(f'{os.getpid()} {p.pid}')\n"
         "os.replace(sys.argv[1] + '.tmp', sys.argv[1] + '.pids')\n"
         "time.sleep(60)");
  auto pids_gone = [this](const std::string& op) {
    // The operation is already an absolute path, and joining an absolute path to dir_ yields that
    // path unchanged.
    std::ifstream in(dir_ / (op + ".pids"));
    pid_t a = 0, b = 0;
    in >> a >> b;
    // A missing or incomplete pid file must not pass for processes that are gone.
    if (a <= 0 || b <= 0) return false;
    // A killed process may stay a zombie until its new parent reaps it.
    auto alive = [](pid_t pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return false;
      // The command name in parentheses may itself contain ')', so the last one counts. In "42
      // (python3) Z 1" it is at index 11 and the state letter at 13.
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    // SIGKILL lands asynchronously; give the group a moment to finish dying.
    for (int i = 0; i < 40 && (alive(a) || alive(b)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return !alive(a) && !alive(b);
  };

  // The one second also has to cover Python's start and the writing of the pid file, or pids_gone
  // finds nothing to read.
  auto timed = run_python_script(runtime_, "sleep.py", (dir_ / "t").string(), "{}", 1);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "Python script timed out after 1 seconds");
  EXPECT_TRUE(timed.error().is(core::ErrorKind::Timeout));
  EXPECT_TRUE(pids_gone((dir_ / "t").string()));

  core::CancellationToken cancel;
  std::thread canceller([&] {
    // Cancelling before the pids are recorded would leave nothing to check. After 200 waits of 25
    // ms, about five seconds, it cancels anyway so the run can end.
    for (int i = 0; i < 200 && !fs::exists(dir_ / "c.pids"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    cancel.cancel();
  });
  auto cancelled = run_python_script(runtime_, "sleep.py", (dir_ / "c").string(), "{}", 30, cancel);
  // Joined before the assertion, because returning from the test with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(pids_gone((dir_ / "c").string()));
}

TEST(OfficeToolGuidance, HintsOnlyForLargeReadsThatTimedOut) {
  const core::Error timeout("Python script timed out after 180 seconds", core::ErrorKind::Timeout);
  // The hint follows the kind: the same words from a script's own failure
  // are passed on, and a time limit reworded still gets its hint.
  const core::Error script_words("Python script error (exit 1): timed out reading");
  const core::Error reworded("Se agotó el tiempo", core::ErrorKind::Timeout);
  struct Case {
    std::string script, operation, request;
    core::Error error;
    std::string starts_with;
  };
  // A null, empty or unparsable range gets the hint for the whole sheet. An operation without a
  // hint of its own, such as merge, gets the error's message back.
  const std::vector<Case> cases = {
      {"excel_handler.py", "read", R"({"path":"/a","range":"A1:B9"})", timeout, "El rango solicitado"},
      {"excel_handler.py", "read", R"({"path":"/a","range":null})", timeout, "La hoja de Excel"},
      {"excel_handler.py", "read", R"({"path":"/a","range":""})", timeout, "La hoja de Excel"},
      {"excel_handler.py", "read", "not json", timeout, "La hoja de Excel"},
      {"excel_handler.py", "read", "{}", core::Error("Python script error (exit 1): x"), "Python script error (exit 1): x"},
      {"excel_handler.py", "find", "{}", timeout, "La búsqueda en Excel"},
      {"pdf_handler.py", "read", "{}", timeout, "El PDF es muy grande"},
      {"pdf_handler.py", "merge", "{}", timeout, timeout.message()},
      {"docx_handler.py", "read", "{}", timeout, "El documento Word es muy grande"},
      {"docx_handler.py", "table_read", "{}", timeout, "La lectura de la tabla"},
      {"pptx_handler.py", "read", "{}", timeout, "La presentación"},
      {"pptx_handler.py", "read", "{}", reworded, "La presentación"},
      {"pptx_handler.py", "read", "{}", script_words, script_words.message()},
  };
  for (const auto& c : cases) {
    const std::string hint = office_tool_guidance(c.script, c.operation, c.request, c.error);
    // With a start position of 0, rfind can only match at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(hint.rfind(c.starts_with, 0), 0u) << c.script << " " << c.operation << ": " << hint;
  }
}

}  // namespace
}  // namespace velmor::python_runtime
