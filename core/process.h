#pragma once
// Child processes started from an argument vector (never through a shell),
// in a process group of their own so that a kill reaches their children too.

#include "core/cancellation.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::core {

struct ProcessOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after the program name, passed unchanged.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_directory;
  // Start from an empty environment instead of this process's.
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
