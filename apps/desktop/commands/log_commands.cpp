// The log commands: the page reads, clears and writes the program's log
// (the file work is the logger's).

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/json.h"
#include "core/text.h"
#include "logger/log_files.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velmor::commands {
namespace {

CommandResult get_log_file_path() { return ordered_json(core::utf8_lossy(logger::current_log_path().string())); }

CommandResult read_recent_logs(std::optional<std::uint64_t> lines) {
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> recent, logger::read_recent_log_lines(lines.value_or(100)));
  ordered_json out = ordered_json::array();
  for (std::string& line : recent) out.push_back(std::move(line));
  return out;
}

CommandResult clear_logs() {
  VELMOR_TRY(logger::clear_log_files());
  return ordered_json(nullptr);
}

// The page's entries are clipped so a runaway caller cannot fill the disk
// one line at a time; the cut is marked with the number of bytes left out.
constexpr std::size_t kMaxFrontendLevelBytes = 16;
constexpr std::size_t kMaxFrontendModuleBytes = 64;
constexpr std::size_t kMaxFrontendMessageBytes = 8 * 1024;
constexpr std::size_t kMaxFrontendDataBytes = 16 * 1024;

std::string clip(std::string_view text, std::size_t max_bytes) { return logger::clip_text(text, max_bytes); }

CommandResult log_from_frontend(std::string level, std::string module, std::string message,
                                std::optional<std::string> data) {
  std::optional<nlohmann::json> entry_data;
  if (data) {
    auto parsed = data->size() <= kMaxFrontendDataBytes ? core::json::parse(*data)
                                                        : core::Result<nlohmann::json>(core::Error("too long"));
    entry_data = parsed.ok() ? std::move(parsed).value() : nlohmann::json(clip(*data, kMaxFrontendDataBytes));
  }
  // write_log_entry takes the logger's lock itself.
  logger::write_log_entry(clip(level, kMaxFrontendLevelBytes), "Frontend:" + clip(module, kMaxFrontendModuleBytes),
                          clip(message, kMaxFrontendMessageBytes), std::move(entry_data));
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
