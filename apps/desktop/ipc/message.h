#pragma once
// One message of the page, as the shell receives it after the key: JSON text
// {"name": "...", "success": id, "failure": id} with either "payload" (any
// JSON value) or "bytes" (base64). A message that cannot be read is answered
// on its failure id whenever one can be found, so the caller's promise
// settles; only a message without a readable failure id goes unanswered.

#include "ipc/dispatcher.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::ipc {

// Larger messages are refused before parsing (a pasted image fits well).
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;

// The top-level "failure" id of text the parser refused (truncated, nested
// too deeply, too large): an unsigned number that fits 32 bits, else none.
std::optional<std::uint32_t> find_failure_id(std::string_view text);

// The command a readable message names, else none.
std::optional<std::string> find_command_name(std::string_view text);

struct MessageOutcome {
  std::string problem;    // empty when the message was a readable call
  bool answered = false;  // a malformed message was answered on its failure id
};

// Reads the message and hands the call to the dispatcher ("Command {} not
// found" for an unknown name); `send` carries every answer back.
MessageOutcome handle_message(Dispatcher& dispatcher, std::string_view text, AppHandle* app, Reply::Send send);

}  // namespace velmor::ipc
