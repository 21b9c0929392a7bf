/*
 * Puts a stream channel and its forwarder around send_message, then shapes what came out into the
 * event that ends the turn. run_chat_turn returns the response together with a snapshot of the
 * accumulators, and final_stream_event takes both, pairs tool starts with completions through
 * joined_tool_calls and passes the pairs to build_ui_parts. The snapshot is whole only once the
 * sender is closed and the forwarder joined, so that order must stay.
 */
#include "chat_kestrun/turn_service.h"

#include "chat_kestrun/ui_parts.h"
#include "core/text.h"

namespace velmor::chat_kestrun {

using nlohmann::json;

ChatTurnOutcome run_chat_turn(ChatTurnRequest request, core::EventSink& sink) {
  core::Clock& clock = request.config.clock ? *request.config.clock : core::system_clock();
  auto [tx, rx] = chat_stream_channel(clock);
  auto accumulators = request.accumulators ? request.accumulators : std::make_shared<StreamAccumulators>();
  // Must be built before request.config is moved from below, because the telemetry is still read
  // from it here.
  StreamForwarder forwarder(sink, std::move(rx), accumulators, request.thread_id, request.config.telemetry,
                            std::move(request.observer));
  // Closed on every way out, also when the turn throws: the forwarder's join
  // (it is destroyed after this guard) would otherwise wait for ever.
  struct CloseOnExit {
    const ChatStreamSender& tx;
    // After a normal turn the sender is already closed when this runs, so close has to bear a
    // second call.
    ~CloseOnExit() { tx.close(); }
  } close_on_exit{tx};

  ChatConfig config = with_stream_tx(std::move(request.config), tx);
  const auto started = clock.now();
  auto response = send_message(std::move(config), std::move(request.history), std::move(request.model_id),
                               std::move(request.client), std::move(request.tools));
  // Taken before the drain, so time the forwarder spends on queued items does not count.
  const auto elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());

  // Nothing of the turn sends any more: let the forwarder drain what is queued.
  tx.close();
  forwarder.join();
  return ChatTurnOutcome{std::move(response), accumulators->snapshot(), elapsed};
}

std::vector<json> joined_tool_calls(const StreamSnapshot& stream) {
  std::vector<json> out;
  // A completion is used up by its first match: two starts of one tool in the same iteration take
  // the first and the second completion in turn, not the first one twice.
  std::vector<bool> used(stream.finished_tool_calls.size(), false);
  for (const auto& started : stream.started_tool_calls) {
    json entry = started;
    bool joined = false;
    for (std::size_t i = 0; i < stream.finished_tool_calls.size(); ++i) {
      const json& done = stream.finished_tool_calls[i];
      // A missing name or iteration compares as null, so two entries that both lack it still match
      // on it.
      if (used[i] || done.value("name", json()) != started.value("name", json()) ||
          done.value("iteration", json()) != started.value("iteration", json()))
        continue;
      used[i] = true;
      // The completion wins where both have a key; what only the start carries stays.
      entry.update(done);
      joined = true;
      break;
    }
    if (!joined) entry["stage"] = "running";
    out.push_back(std::move(entry));
  }
  return out;
}

// Citations, usage and finish reason come from the response; parts, reasoning and tool calls come
// from the stream snapshot.
WindowEvent final_stream_event(const ChatResponse& response, const StreamSnapshot& stream, std::int64_t thread_id,
                               std::uint64_t elapsed_ms, const std::string& full_content) {
  const bool cancelled = response.end == TurnEnd::Cancelled;
  const char* name = cancelled ? "chat-stream-cancelled" : "chat-stream-complete";
  if (cancelled && core::trim(full_content).empty()) {
    return WindowEvent{name,
                       {{"finish_reason", "cancelled"}, {"fullContent", ""}, {"status", "cancelled"}, {"threadId", thread_id}}};
  }
  json citations = json::array();
  for (const auto& c : response.citations) citations.push_back(json(to_json(c)));
  const auto tool_calls = joined_tool_calls(stream);
  std::optional<std::string> reasoning =
      stream.reasoning_content.empty() ? std::nullopt : std::optional<std::string>(stream.reasoning_content);
  json payload = {
      {"citations", citations},
      {"context_size_tokens", response.context_size_tokens ? json(*response.context_size_tokens) : json(nullptr)},
      {"elapsed_ms", elapsed_ms},
      {"finish_reason", response.finish_reason ? json(*response.finish_reason) : json(nullptr)},
      {"fullContent", full_content},
      {"parts", build_ui_parts(stream.step_texts, tool_calls, reasoning)},
      {"reasoning_content", reasoning ? json(*reasoning) : json(nullptr)},
      {"status", cancelled ? json("cancelled") : json(nullptr)},
      {"threadId", thread_id},
      {"token_usage",
       response.token_usage ? json(llm_client::to_json(*response.token_usage)) : json(nullptr)},
      {"tool_calls", tool_calls},
  };
  return WindowEvent{name, std::move(payload)};
}

}  // namespace velmor::chat_kestrun
