#include "logger/logger.h"

#include "logger/log_state.h"

#include "core/log_hook.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace velmor::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Log files hold personal data (mail subjects, file names): owner only.
constexpr mode_t kFileMode = 0600;

struct Process {
  core::Mutex mu;
  std::optional<LogFileState> state VELMOR_GUARDED_BY(mu);
  std::uint64_t max_size VELMOR_GUARDED_BY(mu) = kDefaultMaxLogSize;
  std::function<Clock::time_point()> clock VELMOR_GUARDED_BY(mu);
};

// Never destroyed: threads that outlive main (a runner saying it shuts down)
// still log while the static destructors run, and a destroyed state would
// write their lines to whatever its freed path then spells.
Process& process() {
  static auto* p = new Process;
  return *p;
}

Clock::time_point now(const Process& p) VELMOR_REQUIRES(p.mu) { return p.clock ? p.clock() : Clock::now(); }

std::string local_time_text(Clock::time_point t, std::string_view pattern) {
  return core::format_local(core::Instant(t), pattern);
}


LogFileState open_log_file(const Process& p) VELMOR_REQUIRES(p.mu) {
  std::error_code ec;
  auto data_dir = core::resolve_app_data_dir();
  const fs::path base = data_dir.ok() ? *data_dir : fs::path(".");
  const fs::path logs = base / core::kLogsDir;
  (void)core::create_private_dirs(logs);  // a failure shows at the first write

  const fs::path path = logs / ("velmor_" + local_time_text(now(p), "%Y%m%d_%H%M%S") + ".log");
  const fs::path latest = logs / "latest.log";
  fs::remove(latest, ec);
  // A relative target would be read from inside the logs folder; the file
  // name alone names the same file there.
  const fs::path target = path.is_absolute() ? path : path.filename();
  fs::create_symlink(target, latest, ec);

  prune_old_logs(logs, path);

  LogFileState state;
  state.path = path;
  state.max_size = p.max_size;
  return state;
}

// Moves the current file aside under a name that is not taken yet, so that two
// rotations within one second keep both archives.
void rotate(const Process& p, const fs::path& path) VELMOR_REQUIRES(p.mu) {
  const std::string stamp = local_time_text(now(p), "%Y%m%d_%H%M%S");
  const fs::path dir = path.parent_path();
  for (int n = 0; n < 100000; ++n) {
    std::string name = "velmor_archived_" + stamp;
    if (n > 0) name += "_" + std::to_string(n);
    name += ".log";
    const fs::path archive = dir / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;  // e.g. no current file: nothing to move
    // File systems without no-replace renames: check, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(archive, ec))) continue;
    fs::rename(path, archive, ec);
    return;
  }
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Read once: the program's own file does not change while it runs, and the
// link lookup would cost more than the rest of an entry.
std::string_view current_source_tag() {
  static const std::string_view tag = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_filename()) return std::string_view("Unknown");
    return source_tag_for(exe.filename().native());
  }();
  return tag;
}

void write_locked(const Process& p, LogFileState& state, std::string_view level, std::string_view module,
                  std::string_view message, std::optional<nlohmann::json> data) VELMOR_REQUIRES(p.mu) {
  nlohmann::json entry = nlohmann::json::object();
  entry["timestamp"] = local_time_text(now(p), "%Y-%m-%d %H:%M:%S%.3f");
  entry["level"] = clip_text(level, kMaxEntryLevelBytes);
  entry["module"] = clip_text(module, kMaxEntryModuleBytes);
  entry["message"] = clip_text(message, kMaxEntryMessageBytes);
  entry["source"] = std::string(current_source_tag());
  if (data) {
    // Data too large for a line is kept as the start of its text.
    std::string text = data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kMaxEntryDataBytes) {
      entry["data"] = std::move(*data);
    } else {
      entry["data"] = clip_text(text, kMaxEntryDataBytes);
    }
  }

  // Objects keep their keys sorted; invalid UTF-8 is replaced, never refused.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  const std::uint64_t n = line.size();

  if (state.current_size + n > state.max_size) {
    rotate(p, state.path);
    prune_old_logs(state.path.parent_path(), state.path);
    state.current_size = 0;
  }

  const int fd = ::open(state.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return;
  if (write_all(fd, line)) state.current_size += n;
  ::close(fd);
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view kept = core::safe_truncate(text, max_bytes);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "… [" + std::to_string(text.size() - kept.size()) + " bytes cut]";
}

void prune_old_logs(const fs::path& logs, const fs::path& current) {
  struct Old {
    fs::file_time_type time;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Old> old;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("velmor_") || !name.ends_with(".log") || it->path() == current) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    const auto time = it->last_write_time(fec);
    if (!fec) old.push_back({time, name, size});
  }
  // Newest first; names carry the time, so they break ties.
  std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  std::uint64_t kept_bytes = 0;
  std::size_t kept = 0;
  bool full = false;
  for (const Old& o : old) {
    full = full || kept == kMaxKeptLogFiles || kept_bytes + o.size > kMaxKeptLogBytes;
    if (full) {
      fs::remove(logs / o.name, ec);
      continue;
    }
    ++kept;
    kept_bytes += o.size;
  }
}

std::string_view source_tag_for(std::string_view executable_file_name) {
  return executable_file_name.find("velmor-cli") != std::string_view::npos ? "CLI" : "Desktop";
}

LockedLogState logger_lock() {
  Process& p = process();
  return LockedLogState(p.mu, [&p]() -> LogFileState& {
    p.mu.assert_held();
    if (!p.state) p.state = open_log_file(p);
    return *p.state;
  });
}

void logger_ensure_init() { (void)logger_lock(); }

void write_log_entry(std::string_view level, std::string_view module, std::string_view message) {
  write_log_entry(level, module, message, std::nullopt);
}

void write_log_entry(std::string_view level, std::string_view module, std::string_view message,
                     const std::optional<nlohmann::json>& data) {
  try {
    Process& p = process();
    auto state = logger_lock();
    p.mu.assert_held();  // by `state`
    write_locked(p, *state, level, module, message, data);
  } catch (...) {
    // Logging never fails its caller (allocation failures included).
  }
}

namespace {

// core cannot call the logger; its lines arrive through core's hook, installed
// whenever this library is part of the program.
void write_core_entry(std::string_view level, std::string_view module, std::string_view message) {
  write_log_entry(level, module, message);
}
[[maybe_unused]] const bool kCoreWriterInstalled = (core::set_log_writer(&write_core_entry), true);

}  // namespace

std::filesystem::path current_log_path() { return logger_lock()->path; }

void reset_for_tests(std::uint64_t max_size, std::function<Clock::time_point()> clock) {
  Process& p = process();
  std::lock_guard lock(p.mu);
  p.state.reset();
  p.max_size = max_size;
  p.clock = std::move(clock);
}

}  // namespace velmor::logger
