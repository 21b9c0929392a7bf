#pragma once
// One user message of a chat thread, end to end: the stored history, the
// pinned context and attachments, the turn run through the chat-turn
// engine with the thread's cancellation token, the stream events, and the
// stored outcome (the user's message when the turn starts; the answer at
// checkpoints while it streams, then as it ended, or what was streamed
// before a failure).

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::config {
class ConfigAccess;
}
namespace velmor::llm_client {
class ActiveClientSlot;
}  // namespace velmor::llm_client
namespace velmor::mcp {
class McpManager;
}
namespace velmor::chat_kestrun {
class ApprovalRegistry;
class SourceRegistry;
}  // namespace velmor::chat_kestrun

namespace velmor::chat {

class ChatCancellationMap;

inline constexpr std::string_view kEmptyMessage = "El mensaje no puede estar vacío";
inline constexpr std::string_view kThreadNotFound = "La conversación no existe. Puede que se haya eliminado.";

struct SendChatRequest {
  std::int64_t thread_id = 0;
  std::string message;
  std::optional<std::string> pinned_context;
  std::vector<std::string> attached_files;
  std::optional<nlohmann::json> context_items_meta;
  std::optional<nlohmann::json> generation_config;
  bool voice_mode = false;
};

// What a turn reaches of the application.
struct SendChatServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<velmor::config::ConfigAccess> config;
  std::shared_ptr<llm_client::ActiveClientSlot> clients;
  std::shared_ptr<mcp::McpManager> tools;
  std::shared_ptr<chat_kestrun::ApprovalRegistry> approvals;
  std::shared_ptr<ChatCancellationMap> cancellations;
  // Queues one telemetry event; empty without telemetry.
  std::function<void(const std::string& type, const nlohmann::json& properties)> telemetry;
  // Re-fetches the remote model list: whether it changed. Empty: not possible.
  std::function<core::Result<bool>()> refetch_models;
  // Rebuilds the model client after a re-fetch: whether it did. Empty: no.
  std::function<bool()> refresh_model;
  // Where the prompt files are read; absent: the installed prompts.
  std::optional<std::filesystem::path> prompts_dir;
  // Approval waits, tool time limits, retry waits and the answer's checkpoints.
  core::Clock* clock = &core::system_clock();
  // How often a streaming answer is saved between its steps.
  core::Clock::duration checkpoint_interval = std::chrono::seconds(2);
};

// Runs the turn and answers the response record (JSON, "message" as
// stored), or the Spanish text of the failure. A thread that does not exist
// is refused before anything is stored or sent to the model.
core::Result<nlohmann::ordered_json> send_chat(const SendChatServices& services, SendChatRequest request,
                                               core::EventSink& events);

// ---- the pieces, for tests ---------------------------------------------------

// The voice rules, then the style's instructions; the style alone outside
// voice mode; none when neither applies.
std::optional<std::string> extra_instructions(bool voice_mode, const std::optional<std::string>& style);

// The user's turn as the model reads it: the pinned context first, quoted
// as data inside fixed marks that its text cannot close, then the message.
std::string user_turn_text(std::string_view message, const std::optional<std::string>& pinned_context);

// The fixed guidance on the pinned context (no context text in it).
std::string_view pinned_context_guidance();

// Registers the items the pinned text names ("### TYPE [ID:x]: title"), in
// order, each once, with the paths the store holds for them.
void register_pinned_sources(chat_kestrun::SourceRegistry& registry, const store::Store& store,
                             std::string_view pinned_context);

// A failed turn: a model or sign-in error has the model list fetched again.
// Both read the payload the model client set (under the run's words too).
bool is_model_error(const core::Error& error);
bool is_sign_in_error(const core::Error& error);
// What the user reads for a failed turn; `refreshed`: the model client was
// rebuilt after the re-fetch. Decided on the error's kind, HTTP data and
// payload, so contexts and wording change nothing.
std::string turn_failure_text(const core::Error& error, bool refreshed);

}  // namespace velmor::chat
