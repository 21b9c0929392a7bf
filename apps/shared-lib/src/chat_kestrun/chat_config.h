#pragma once
// The configuration of one chat turn, the conversation handed to it, and the
// builders that fill them from the user's settings and the stored rows.

#include "chat_kestrun/stream_events.h"
#include "chat_kestrun/telemetry_queue.h"
#include "config/tool_permissions.h"
#include "core/cancellation.h"
#include "core/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
struct ChatMessage;
}

namespace velmor::chat_kestrun {

class SourceRegistry;
class ApprovalRegistry;

// An indexed local file, as the file index answers a path.
struct IndexedFile {
  std::int64_t id = 0;
  std::string name;
  std::string path;
};
// Finds an indexed file by path (or file name); none when unknown.
using IndexedFileLookup = std::function<std::optional<IndexedFile>(const std::string& path)>;

struct ChatConfig {
  std::optional<std::uint64_t> max_tokens;
  std::vector<std::string> blocked_tools;
  std::vector<std::string> confirm_tools;
  std::size_t max_tool_calls = 20;
  std::uint64_t tool_timeout_secs = 30;
  // The turn's extra instructions (answer style; in voice mode the voice rules first).
  std::optional<std::string> style_text;
  std::optional<std::string> role_override;
  std::optional<std::string> closing_text;
  // The turn's numbered sources, pre-filled by the caller.
  std::shared_ptr<SourceRegistry> source_registry;
  std::optional<std::string> reasoning_effort;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint32_t> context_window;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  // Recorded and logged; not handed to the model.
  std::optional<float> repeat_penalty;
  std::optional<ChatStreamSender> stream_tx;
  std::optional<core::CancellationToken> cancel_token;
  // The source registry's way to resolve files named in shell read commands.
  IndexedFileLookup source_resolver;
  // Whether read_file may read a path without asking the user (an indexed
  // file, or one under the configured folders and files). Unset: no check.
  std::function<bool(const std::string& path)> known_read_path;
  TelemetryQueue telemetry;
  std::shared_ptr<ApprovalRegistry> approvals;
  float temperature = 0.7f;
  bool scheduled = false;
  std::uint8_t context_mode = 0;
  bool trace_enabled = false;
  bool sub_agents_enabled = true;

  // Where the prompt files are read; absent: prompts_dir().
  std::optional<std::filesystem::path> prompts_dir;
  // The clock of approval waits, tool time limits and retry waits.
  core::Clock* clock = &core::system_clock();

  static ChatConfig new_config() { return ChatConfig{}; }
};

enum class MessageRole { System, User, Assistant, Tool };

// "System", "User", "Assistant", "Tool".
std::string_view role_name(MessageRole role);

struct HistoryMessage {
  std::string content;
  std::vector<std::string> attachments;  // paths; empty for stored messages
  std::optional<std::string> metadata;   // JSON text as stored
  MessageRole role = MessageRole::User;
};

// The file-edit tools, in the order the permissions list them.
const std::vector<std::string>& file_edit_tools();

// The user's generation settings (a JSON object, or null / none for absent)
// with the active model's context window as the fallback.
ChatConfig apply_generation_config(ChatConfig config, const nlohmann::json* settings,
                                   std::optional<std::uint32_t> model_context_window);
// When enabled: trace on and the data directory set (when it can be found).
ChatConfig with_trace(ChatConfig config, bool enabled);
ChatConfig with_tool_permissions(ChatConfig config, const config::ToolPermissionsConfig& permissions);
ChatConfig with_stream_tx(ChatConfig config, ChatStreamSender sender);
ChatConfig with_cancel_token(ChatConfig config, core::CancellationToken token);

std::vector<HistoryMessage> stored_messages_to_history(const std::vector<store::ChatMessage>& rows);
HistoryMessage new_text_message(std::string text);
void push_history_message(std::vector<HistoryMessage>& list, HistoryMessage message);

}  // namespace velmor::chat_kestrun
