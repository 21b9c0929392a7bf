#pragma once
// Slash commands typed into the message field. They never reach the model
// and are not stored as messages; each runs against the store and answers
// Markdown for the conversation view.

#include "core/result.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat {

enum class UserCommandKind { Context, Mcp, Trace, Compact, Export, Clear, Help };

struct UserCommand {
  UserCommandKind kind = UserCommandKind::Help;
  bool trace_on = false;  // only for Trace

  friend bool operator==(const UserCommand&, const UserCommand&) = default;
};

// "/context", "/trace on", ...
std::string_view command_text(const UserCommand& command);
std::string_view command_description(UserCommandKind kind);

// Trimmed, must start with "/", lower-cased, split at white space; "trace"
// needs "on" or "off". Extra words are ignored. None when unknown.
std::optional<UserCommand> parse_user_command(std::string_view text);

struct CommandResult {
  std::string command;
  bool success = false;
  std::string message;      // Markdown
  nlohmann::json data;      // null when the command has none
};

// {"command", "success", "message", "data"} in that order; `data`'s keys sorted.
nlohmann::ordered_json to_json(const CommandResult& result);

struct UserCommandEntry {
  std::string command;
  std::string description;
};

// The seven commands the user can type now: of "/trace on" and "/trace off"
// only the one that flips the thread's current switch (off without a thread).
std::vector<UserCommandEntry> get_available_user_commands(const store::Executor& db,
                                                          std::optional<std::int64_t> thread_id);
nlohmann::ordered_json to_json(const std::vector<UserCommandEntry>& entries);

// Runs one parsed command on the thread.
core::Result<CommandResult> execute_prompt_command(const UserCommand& command, std::int64_t thread_id,
                                                   const store::Store& store);

// Parses and runs a typed command: "Comando no reconocido: {}" (the text as
// received) when unknown, "Error al ejecutar comando: {}" when it fails.
core::Result<CommandResult> execute_user_command(const store::Store& store, std::int64_t thread_id,
                                                 std::string_view command_text);

}  // namespace velmor::chat
