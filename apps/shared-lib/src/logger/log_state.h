#pragma once
// The logger's process state, for the log commands (which read the current
// file's path) and for tests.

#include "core/mutex.h"
#include "logger/logger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace velmor::logger {

// A file is moved aside before a line would take it past this size.
inline constexpr std::uint64_t kDefaultMaxLogSize = 10485760;

// Older log files (archives and earlier runs' files) kept beside the current
// one: the newest first, while both limits hold.
inline constexpr std::size_t kMaxKeptLogFiles = 10;
inline constexpr std::uint64_t kMaxKeptLogBytes = 50ull * 1024 * 1024;

// Deletes the oldest "velmor_*.log" files of `logs` other than `current`
// until at most kMaxKeptLogFiles remain and they take at most
// kMaxKeptLogBytes together. Files of other names are left alone.
void prune_old_logs(const std::filesystem::path& logs, const std::filesystem::path& current);

// The logger's state. `path` never changes during a process.
struct LogFileState {
  std::filesystem::path path;
  std::uint64_t max_size = kDefaultMaxLogSize;
  std::uint64_t current_size = 0;  // bytes this process wrote since start or the last rotation
};

// Exclusive access to the state while the object lives. Hold it only briefly.
// A handle that leaves the function that took the lock, which the analysis
// cannot follow: its users say they hold it (Mutex::assert_held).
class LockedLogState {
 public:
  // Takes `mu`, then asks `state_of` for the state it guards.
  LockedLogState(core::Mutex& mu, const std::function<LogFileState&()>& state_of) VELMOR_NO_THREAD_SAFETY_ANALYSIS
      : mu_(mu) {
    mu_.lock();
    try {
      state_ = &state_of();
    } catch (...) {
      mu_.unlock();
      throw;
    }
  }
  ~LockedLogState() VELMOR_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  LockedLogState(const LockedLogState&) = delete;
  LockedLogState& operator=(const LockedLogState&) = delete;
  LogFileState& operator*() const { return *state_; }
  LogFileState* operator->() const { return state_; }

 private:
  core::Mutex& mu_;
  LogFileState* state_ = nullptr;
};

// Takes the logger's lock (bringing the logger up first when needed).
LockedLogState logger_lock();

// "CLI" when the executable's file name contains "velmor-cli", else "Desktop".
std::string_view source_tag_for(std::string_view executable_file_name);

// For tests only: forgets the process's logger state, so that the next entry
// brings it up again from the current environment (HOME, XDG_DATA_HOME), with
// the given rotation limit and clock (the system clock when empty).
void reset_for_tests(std::uint64_t max_size = kDefaultMaxLogSize,
                     std::function<std::chrono::system_clock::time_point()> clock = {});

}  // namespace velmor::logger
