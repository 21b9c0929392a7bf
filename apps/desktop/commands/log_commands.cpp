// The log commands: the page reads, clears and writes the program's log.
// The three that touch the files hold the logger's lock while they run, so
// no entry is written half-way through.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/json.h"
#include "core/text.h"
#include "logger/log_state.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmor::commands {
namespace {

namespace fs = std::filesystem;

CommandResult get_log_file_path() {
  auto state = logger::logger_lock();
  return ordered_json(core::utf8_lossy(state->path.string()));
}

CommandResult read_recent_logs(std::optional<std::uint64_t> lines) {
  const std::uint64_t wanted = lines.value_or(100);
  auto state = logger::logger_lock();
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
    if (stop > start && text[stop - 1] == '\r' && end != text.size()) --stop;
    all.emplace_back(text.substr(start, stop - start));
    start = next;
  }
  ordered_json out = ordered_json::array();
  const std::size_t skip = all.size() > wanted ? all.size() - static_cast<std::size_t>(wanted) : 0;
  for (std::size_t i = skip; i < all.size(); ++i) out.push_back(std::move(all[i]));
  return out;
}

CommandResult clear_logs() {
  auto state = logger::logger_lock();
  const fs::path folder = state->path.parent_path();
  if (folder.empty()) return core::Error("Cannot get logs directory");
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".log") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  std::error_code ignored;
  fs::remove(folder / "latest.log", ignored);
  return ordered_json(nullptr);
}

CommandResult log_from_frontend(std::string level, std::string module, std::string message,
                                std::optional<std::string> data) {
  std::optional<nlohmann::json> entry_data;
  if (data) {
    auto parsed = core::json::parse(*data);
    entry_data = parsed.ok() ? std::move(parsed).value() : nlohmann::json(*data);
  }
  // write_log_entry takes the logger's lock itself.
  logger::write_log_entry(level, "Frontend:" + module, message, std::move(entry_data));
  return ordered_json(nullptr);
}

}  // namespace

void register_log_commands(ipc::CommandRegistry& registry) {
  registry.add("get_log_file_path", CommandMode::Inline, get_log_file_path);
  registry.add("read_recent_logs", CommandMode::Inline, read_recent_logs,
               Arg<std::optional<std::uint64_t>>{"lines"});
  registry.add("clear_logs", CommandMode::Inline, clear_logs);
  registry.add("log_from_frontend", CommandMode::Inline, log_from_frontend, Arg<std::string>{"level"},
               Arg<std::string>{"module"}, Arg<std::string>{"message"}, Arg<std::optional<std::string>>{"data"});
}

}  // namespace velmor::commands
