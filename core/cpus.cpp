/*
 * Works out a CPU count from two limits and takes the smaller: the affinity mask and the tightest
 * cgroup v2 quota between this process's cgroup and the root. Each source yields nullopt when it
 * can't be read, and usable_cpus() then does without it. A separate function lowers the calling
 * thread's CPU and I/O priority through Linux system calls.
 */
#include "core/cpus.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velmor::core {
namespace {

std::optional<std::size_t> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  return n > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}

// The cgroup v2 path of this process ("0::/user.slice/…"), if it has one.
std::optional<std::string> own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // The cgroup v2 entry is the one with hierarchy 0 and no controller list. Dropping three
    // characters leaves the path with its leading slash.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<std::size_t> quota_cpus() {
  const auto cgroup = own_cgroup();
  if (!cgroup) return std::nullopt;
  const std::filesystem::path root = "/sys/fs/cgroup";
  // relative_path() strips the leading slash; joining an absolute path would replace root
  // altogether. "/user.slice/a" becomes "/sys/fs/cgroup/user.slice/a".
  const std::filesystem::path own = (root / std::filesystem::path(*cgroup).relative_path()).lexically_normal();
  std::optional<std::size_t> least;
  // A quota anywhere up the tree limits this process.
  for (std::filesystem::path dir = own;; dir = dir.parent_path()) {
    std::ifstream in(dir / "cpu.max");
    std::string line;
    if (in && std::getline(in, line)) {
      if (auto n = cpus_of_quota(line); n && (!least || *n < *least)) least = n;
    }
    // The root is read before the walk stops. The other two tests end it when ".." parts have put
    // the path outside root.
    if (dir == root || dir == dir.parent_path() || dir.native().size() < root.native().size()) break;
  }
  return least;
}

}  // namespace

std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) period_text.remove_suffix(1);
  std::uint64_t quota = 0, period = 0;
  auto parse = [](std::string_view text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be a number, so "max" and "100x" both fail and mean no quota.
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!parse(quota_text, quota) || !parse(period_text, period) || quota == 0 || period == 0) return std::nullopt;
  // Rounds up: 250000 over 100000 gives 349999 / 100000 = 3.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

std::size_t usable_cpus() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  std::size_t n = affinity_cpus().value_or(std::max(1u, std::thread::hardware_concurrency()));
  if (auto quota = quota_cpus()) n = std::min(n, *quota);
  return std::max<std::size_t>(n, 1);
}

bool yield_this_thread_to_others() {
  // Linux keeps both per thread: the id is the calling thread's.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  const bool niced = ::setpriority(PRIO_PROCESS, tid, 19) == 0;
  constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowestLevel = 7;
  // Made as a raw system call because glibc has no wrapper for it. The value packs class and
  // level: (2 << 13) | 7 = 16391. It is tried even if setpriority failed.
  const bool io = ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
                            (kClassBestEffort << kClassShift) | kLowestLevel) == 0;
  return niced && io;
}

}  // namespace velmor::core
