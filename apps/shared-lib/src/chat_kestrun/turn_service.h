#pragma once
// A whole chat turn as a service: the turn's channel and forwarder around
// send_message, and the end-of-turn event built from what the forwarder
// collected once it has drained everything.

#include "chat_kestrun/chat_engine.h"
#include "chat_kestrun/forwarder.h"
#include "core/event_sink.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor::chat_kestrun {

struct ChatTurnRequest {
  std::int64_t thread_id = 0;
  // The turn's configuration; the service sets its stream sender.
  ChatConfig config;
  // Ends with the user's new message.
  std::vector<HistoryMessage> history;
  std::string model_id;
  llm_client::LlmClientPtr client;
  std::shared_ptr<mcp::McpManager> tools;
  // Where the stream is gathered; absent: the service's own.
  std::shared_ptr<StreamAccumulators> accumulators;
  // Sees each stream item after the accumulators took it in.
  StreamObserver observer;
};

struct ChatTurnOutcome {
  // The answer, or the Spanish text of the failure.
  core::Result<ChatResponse> response;
  // Everything the forwarder saw; complete when the outcome is returned.
  StreamSnapshot stream;
  std::uint64_t elapsed_ms = 0;

  bool cancelled() const { return response.ok() && response->end == TurnEnd::Cancelled; }
};

// Runs the turn and returns after the forwarder has emitted every event of it.
ChatTurnOutcome run_chat_turn(ChatTurnRequest request, core::EventSink& sink);

// The started tool calls joined with their completions (by name and
// iteration, first unused); a call without one is "running".
std::vector<nlohmann::json> joined_tool_calls(const StreamSnapshot& stream);

// "chat-stream-complete", or "chat-stream-cancelled" for a cancelled turn
// (the short form when nothing but white space was answered).
WindowEvent final_stream_event(const ChatResponse& response, const StreamSnapshot& stream, std::int64_t thread_id,
                               std::uint64_t elapsed_ms, const std::string& full_content);

}  // namespace velmor::chat_kestrun
