/*
 * Names the run trace files and limits how many a folder keeps. Names from next_trace_file_name
 * pass is_trace_file_name, which is how prune_trace_files tells traces from other files.
 */
#include "chat_kestrun/trace_files.h"

#include "core/time.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace velmor::chat_kestrun {

bool is_trace_file_name(std::string_view name) {
  return name.starts_with("kestrun_trace_") && name.ends_with(".ndjson");
}

void prune_trace_files(const std::filesystem::path& dir) {
  struct Trace {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> time;
  };
  std::vector<Trace> traces;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` instead of throwing, so the loop is skipped and
  // nothing is deleted.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_trace_file_name(it->path().filename().string())) continue;
    std::error_code time_ec;
    auto time = std::filesystem::last_write_time(it->path(), time_ec);
    traces.push_back({it->path(), time_ec ? std::nullopt : std::optional(time)});
  }
  if (traces.size() <= kKeptTraceFiles) return;
  std::stable_sort(traces.begin(), traces.end(), [](const Trace& a, const Trace& b) {
    // Two traces without a time compare as equal, which keeps the ordering valid for the sort.
    if (!a.time || !b.time) return !a.time && b.time;
    return *a.time < *b.time;
  });
  // With 23 traces this removes indexes 0 to 2. A failed removal is ignored.
  for (std::size_t i = 0; i + kKeptTraceFiles < traces.size(); ++i) {
    std::error_code rm;
    std::filesystem::remove(traces[i].path, rm);
  }
}

std::string next_trace_file_name(core::Clock& clock, std::optional<std::string_view> profile) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter keeps names apart when two are made within the same millisecond.
  const std::uint64_t n = counter.fetch_add(1);
  const std::string time = core::format_local(core::Instant(clock.system_now()), "%Y%m%d_%H%M%S%.3f");
  if (profile) return fmt::format("kestrun_trace_{}_{}_{}_{}.ndjson", time, ::getpid(), n, *profile);
  return fmt::format("kestrun_trace_{}_{}_{}.ndjson", time, ::getpid(), n);
}

}  // namespace velmor::chat_kestrun
