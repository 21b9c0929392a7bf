#pragma once
// Hostile files for the readers (a FIFO, a link to an endless device) and a
// time limit for calls that could hang on them: the call runs on a thread of
// its own, and a call that has not answered in time fails the test instead
// of holding up the whole run.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace velmor::testing {

// The answer of `fn`, or nothing when it took longer than `limit` (the
// thread is then left behind; it ends with the test program).
template <class F>
auto within(std::chrono::milliseconds limit, F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable { done->set_value(fn()); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A FIFO nobody writes to: an unguarded open or read blocks for good.
inline std::filesystem::path make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ::mkfifo(path.c_str(), 0600);
  return path;
}

// A link named like a document that leads to /dev/zero: an unbounded read never ends.
inline std::filesystem::path make_endless_link(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink("/dev/zero", path);
  return path;
}

}  // namespace velmor::testing
