// The log commands: the page reads, clears and writes the program's log
// (the file work is the logger's).

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/json.h"
#include "core/text.h"
#include "logger/log_files.h"
#include "logger/logger.h"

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
