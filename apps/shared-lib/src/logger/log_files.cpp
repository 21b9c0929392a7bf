/*
 * Reads back and deletes the files the logger writes. Each function holds logger_lock() for its
 * whole run, which brings the logger up if needed and supplies the current path. Failures go back
 * to the caller instead of being logged, because write_log_entry takes the same lock.
 */
#include "logger/log_files.h"

#include "core/text.h"
#include "logger/log_state.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmor::logger {

namespace fs = std::filesystem;

core::Result<std::vector<std::string>> read_recent_log_lines(std::uint64_t count) {
  auto state = logger_lock();
  std::FILE* file = std::fopen(state->path.c_str(), "rb");
  if (file == nullptr) {
    const int err = errno;
    return core::Error(fmt::format("Failed to read log file: {} (os error {})", std::strerror(err), err));
  }
  std::string text;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  if (!core::is_valid_utf8(text)) return core::Error("Failed to read log file: stream did not contain valid UTF-8");

  std::vector<std::string> all;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    // A carriage return is dropped only before a newline: "a\r\nb\r" gives "a" and "b\r".
    if (stop > start && text[stop - 1] == '\r' && end != text.size()) --stop;
    all.emplace_back(text.substr(start, stop - start));
    start = next;
  }
  // With 5 lines, a count of 2 skips 3, 0 skips all 5 and 9 skips none. The cast is reached only
  // when count is below the line total, so it cannot narrow.
  const std::size_t skip = all.size() > count ? all.size() - static_cast<std::size_t>(count) : 0;
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
  return all;
}

core::Status clear_log_files() {
  auto state = logger_lock();
  const fs::path folder = state->path.parent_path();
  if (folder.empty()) return core::Error("Cannot get logs directory");
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".log") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // Covers the link when the walk above ended early on an error.
  std::error_code ignored;
  fs::remove(folder / "latest.log", ignored);
  return {};
}

}  // namespace velmor::logger
