#pragma once
// Child processes started from an argument vector (never through a shell),
// in a process group of their own so that a kill reaches their children too.

#include "core/cancellation.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

struct ProcessOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after the program name, passed unchanged.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_directory;
  // Start from an empty environment instead of this process's. Either way
  // the program's own settings (VELMOR_*) are not passed on: they may hold
  // tokens, and no child is meant to read them.
  bool clear_environment = false;
  // Applied on top: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // Written to the child's stdin, which is then closed. Empty: /dev/null.
  std::optional<std::string> stdin_text;
  // Each stream keeps at most this many bytes; the rest is read and dropped.
  std::optional<std::size_t> max_output_bytes;
  // Kills the group when it passes.
  std::optional<std::chrono::milliseconds> timeout;
  // Between SIGTERM and SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
};

// Whether a variable of this process's environment is one of the program's
// own settings, which children never inherit.
bool is_own_setting(std::string_view name);

// Takes the program's own settings out of this process's environment and
// keeps them in memory, so that processes started by libraries from the
// environment (the web view's helpers) never see them. Call once, early in
// the program, before any other thread starts; tests never do.
void seal_own_settings();

// An own setting by name, like std::getenv: from memory once sealed, from
// the environment before. The pointer stays valid for the process's life
// once sealed.
const char* own_setting(const char* name);

// The sealed settings as "NAME=value", for starting this program again.
std::vector<std::string> sealed_own_settings();

// Settings that decide where a token or a key is sent, or lift a guard (the
// sign-in, Graph, search, media and speech addresses, the callback port, the
// loopback guard of the web tools): whoever sets the environment must not
// decide that for the user. They count only in runs that allow them (the
// end-to-end tests' --automation runs, and test programs); off by default.
void allow_address_overrides(bool allowed);
bool address_overrides_allowed();

// The own setting `name` when overrides are allowed and it is set and not
// empty, with a WARN line the first time it is in force; else nullptr (an
// ignored one is logged at WARN once too).
const char* address_override(const char* name);

struct ProcessResult {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the program to its end and collects its output. Blocks the calling
// thread. Fails only when the program cannot be started (NotFound when it
// does not exist); time-outs and cancellation are reported in the result.
// Output written by descendants that outlive the child is read for a short
// while after the child's exit, then left.
Result<ProcessResult> run_process(const ProcessOptions& options,
                                  const CancellationToken& token = CancellationToken::none());

}  // namespace velmor::core

namespace velmor::core {

struct ChildOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_directory;
  // Applied on top of this process's environment less its VELMOR_*
  // settings: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> environment;
  // Between SIGTERM and SIGKILL when the child is stopped.
  std::chrono::milliseconds kill_grace{2000};
};

// A long-lived child in a process group of its own, with pipes to its
// standard input and output; its standard error is this process's. One
// thread reads, any thread writes or stops. The destructor stops it.
class ChildProcess {
 public:
  // The error's message is the system's text alone ("No such file or
  // directory"); kind NotFound when the program does not exist.
  static Result<std::unique_ptr<ChildProcess>> spawn(const ChildOptions& options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Writes all of `data` to the child's input; fails once the input is closed.
  Status write(std::string_view data);
  void close_input();

  // Blocks until output arrives and answers how many bytes were read; 0 at
  // the end of the output or after stop().
  Result<std::size_t> read(char* buffer, std::size_t size);

  // True once the child has exited (it is not reaped here).
  bool exited() const;

  // SIGTERM to the group, SIGKILL after the grace, then reaps. Idempotent.
  void stop();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int wake_fd_ = -1;
  std::chrono::milliseconds grace_{2000};
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace velmor::core
