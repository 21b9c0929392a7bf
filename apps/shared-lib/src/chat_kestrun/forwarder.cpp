/*
 * Drains one turn's stream item by item: each goes first into the shared accumulators, then to the
 * optional observer, and last to the window as an event. Text is held back briefly on the window
 * side so that several deltas make one chunk. StreamForwarder runs this loop on a thread of its
 * own, while others may take snapshots of the accumulators through their lock. The sending side
 * must close the channel before join() can return.
 */
#include "chat_kestrun/forwarder.h"

#include "core/task_pool.h"
#include "logger/logger.h"

#include <exception>

namespace velmor::chat_kestrun {

using nlohmann::json;

namespace {

// An absent optional becomes JSON null rather than a missing key, so payloads and records keep the
// same set of keys whatever the item carried.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// "engine" of a web tool's preview: the text member of its first element.
json web_engine(const std::optional<json>& preview) {
  if (!preview || !preview->is_array() || preview->empty()) return nullptr;
  const json& first = preview->front();
  if (!first.is_object()) return nullptr;
  auto it = first.find("engine");
  if (it == first.end() || !it->is_string()) return nullptr;
  return *it;
}

}  // namespace

// Wraps the queue so that a telemetry call only schedules a task and the forwarder doesn't wait
// for it. An empty queue stays empty, because accumulate tests it before use.
TelemetryQueue spawn_turn_telemetry(TelemetryQueue queue) {
  if (!queue) return {};
  return [queue = std::move(queue)](const std::string& type, const json& properties) {
    // The task may start after this call has returned, so it holds copies of the type and
    // properties, not the references. Whatever the queue throws is dropped inside the task.
    core::default_task_pool()
        .spawn([queue, type, properties] {
          try {
            queue(type, properties);
          } catch (...) {
          }
        })
        .detach();
  };
}

// Each delta is stored twice: in the whole answer and in the last step's text. Text that arrives
// before any step opens entry 0, which a later step 0 then keeps.
void StreamAccumulators::append_text(const std::string& text) {
  std::lock_guard g(mu_);
  full_content_ += text;
  if (step_texts_.empty())
    step_texts_.push_back(text);
  else
    step_texts_.back() += text;
}

// Pads with empty texts until index `iteration` exists, so that back() is the current step for
// append_text as long as iterations rise. With one entry, iteration 2 adds two and leaves size 3;
// an iteration already covered changes nothing.
void StreamAccumulators::grow_steps(std::uint64_t iteration) {
  std::lock_guard g(mu_);
  while (step_texts_.size() <= iteration) step_texts_.emplace_back();
}

void StreamAccumulators::append_reasoning(const std::string& text) {
  std::lock_guard g(mu_);
  reasoning_ += text;
}

void StreamAccumulators::push_started(json record) {
  std::lock_guard g(mu_);
  started_.push_back(std::move(record));
}

void StreamAccumulators::push_finished(json record) {
  std::lock_guard g(mu_);
  finished_.push_back(std::move(record));
}

StreamSnapshot StreamAccumulators::snapshot() const {
  std::lock_guard g(mu_);
  return StreamSnapshot{full_content_, step_texts_, reasoning_, started_, finished_};
}

std::optional<WindowEvent> window_event(const ChatStreamEvent& event, std::int64_t thread_id) {
  return std::visit(
      [thread_id](const auto& e) -> std::optional<WindowEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream::Text>) {
          return WindowEvent{"chat-stream-chunk", {{"content", e.text}, {"threadId", thread_id}}};
        } else if constexpr (std::is_same_v<T, stream::Reasoning>) {
          return WindowEvent{"chat-stream-reasoning", {{"content", e.text}, {"threadId", thread_id}}};
        } else if constexpr (std::is_same_v<T, stream::Step>) {
          return WindowEvent{"chat-stream-step", {{"iteration", e.iteration}, {"threadId", thread_id}}};
        } else if constexpr (std::is_same_v<T, stream::ToolStart>) {
          // Calls of sub-agents are sent to the window too, marked by `sub_agent`, though the
          // accumulators leave them out. The call id goes only into the accumulators' record.
          json data = {{"arguments", or_null(e.arguments)}, {"iteration", e.iteration}, {"sub_agent", or_null(e.sub_agent)}};
          return WindowEvent{"mcp-tool-start", {{"data", data}, {"threadId", thread_id}, {"tool_name", e.tool_name}}};
        } else if constexpr (std::is_same_v<T, stream::ToolComplete>) {
          json data = {{"elapsed_ms", or_null(e.elapsed_ms)},
                       {"iteration", e.iteration},
                       {"pipeline_metadata", or_null(e.pipeline_metadata)},
                       {"result_count", or_null(e.result_count)},
                       {"result_preview", or_null(e.result_preview)},
                       {"result_text", or_null(e.result_text)},
                       {"sub_agent", or_null(e.sub_agent)}};
          return WindowEvent{"mcp-tool-complete",
                             {{"data", data}, {"threadId", thread_id}, {"tool_name", e.tool_name}}};
        } else if constexpr (std::is_same_v<T, stream::ToolError>) {
          json data = {{"elapsed_ms", or_null(e.elapsed_ms)},
                       {"iteration", e.iteration},
                       {"message", or_null(e.message)},
                       {"sub_agent", or_null(e.sub_agent)}};
          return WindowEvent{"mcp-tool-error", {{"data", data}, {"threadId", thread_id}, {"tool_name", e.tool_name}}};
        } else if constexpr (std::is_same_v<T, stream::ToolProgress>) {
          json data = {{"message", or_null(e.message)}, {"stage_info", or_null(e.stage_info)}};
          return WindowEvent{"mcp-tool-progress",
                             {{"data", data}, {"threadId", thread_id}, {"tool_name", e.tool_name}}};
        } else if constexpr (std::is_same_v<T, stream::ApprovalRequest>) {
          return WindowEvent{"chat-tool-approval-request",
                             {{"approvalId", e.approval_id},
                              {"arguments", or_null(e.arguments)},
                              {"iteration", e.iteration},
                              {"threadId", thread_id},
                              {"toolName", e.tool_name}}};
        } else {
          return std::nullopt;
        }
      },
      event);
}

namespace {

// The accumulator side of one item.
void accumulate(StreamAccumulators& acc, const ChatStreamEvent& event, const TelemetryQueue& telemetry) {
  if (const auto* text = std::get_if<stream::Text>(&event)) {
    acc.append_text(text->text);
  } else if (const auto* reasoning = std::get_if<stream::Reasoning>(&event)) {
    acc.append_reasoning(reasoning->text);
  } else if (const auto* step = std::get_if<stream::Step>(&event)) {
    acc.grow_steps(step->iteration);
  } else if (const auto* start = std::get_if<stream::ToolStart>(&event)) {
    if (!start->sub_agent)
      acc.push_started({{"arguments", or_null(start->arguments)},
                        {"id", start->call_id},
                        {"iteration", start->iteration},
                        {"name", start->tool_name}});
  } else if (const auto* done = std::get_if<stream::ToolComplete>(&event)) {
    if (!done->sub_agent)
      acc.push_finished({{"elapsed_ms", or_null(done->elapsed_ms)},
                         {"iteration", done->iteration},
                         {"name", done->tool_name},
                         {"pipeline_metadata", or_null(done->pipeline_metadata)},
                         {"result_count", or_null(done->result_count)},
                         {"result_preview", or_null(done->result_preview)},
                         {"result_text", or_null(done->result_text)},
                         {"stage", "complete"}});
    // Outside the sub-agent test above, so web calls of sub-agents are reported as well. A
    // throwing queue is ignored, as it must not end the forwarder's loop.
    if (telemetry && (done->tool_name == "search_web" || done->tool_name == "scrape_url")) {
      try {
        telemetry("web_search", {{"elapsed_ms", or_null(done->elapsed_ms)},
                                 {"engine", web_engine(done->result_preview)},
                                 {"tool", done->tool_name}});
      } catch (...) {
      }
    }
  } else if (const auto* failed = std::get_if<stream::ToolError>(&event)) {
    if (!failed->sub_agent)
      acc.push_finished({{"elapsed_ms", or_null(failed->elapsed_ms)},
                         {"error_message", or_null(failed->message)},
                         {"iteration", failed->iteration},
                         {"name", failed->tool_name},
                         {"stage", "error"}});
  }
}

}  // namespace

namespace {

void emit_logged(core::EventSink& sink, const std::string& name, const json& payload) {
  // Nothing may escape from here: an exception would end the loop, leave the channel undrained
  // and, on the forwarder's thread, terminate the process.
  try {
    sink.emit(name, payload);
  } catch (const std::exception& e) {
    logger::error("chat", std::string("Failed to emit stream event: ") + e.what());
  } catch (...) {
    logger::error("chat", "Failed to emit stream event: unknown error");
  }
}

}  // namespace

void forward_chat_stream_events(core::EventSink& sink, ChatStreamReceiver receiver,
                                std::shared_ptr<StreamAccumulators> accumulators, std::int64_t thread_id,
                                TelemetryQueue telemetry, StreamObserver observer) {
  if (!accumulators) accumulators = std::make_shared<StreamAccumulators>();
  core::Clock& clock = receiver.clock();
  // Each window event is a script run on the window's main thread: a fast
  // answer sent delta by delta keeps the page busy long after its last byte.
  std::string gathered;
  // A flag of its own rather than a test of `gathered`, so an empty delta is still sent as a
  // chunk.
  bool gathering = false;
  // When the last chunk went out; none when another event followed it, so
  // that the first text after a step or a tool shows at once.
  std::optional<core::Clock::time_point> last_chunk;
  // Does nothing when no text waits, so `last_chunk` moves only with a chunk.
  const auto send_gathered = [&] {
    if (!gathering) return;
    emit_logged(sink, "chat-stream-chunk", {{"content", gathered}, {"threadId", thread_id}});
    gathered.clear();
    gathering = false;
    last_chunk = clock.now();
  };
  for (;;) {
    // `last_chunk` is set whenever text still waits here, since text arriving without it is sent
    // at once below. With a chunk sent at 0 ms and deltas at 5 and 9 ms, recv waits until 16 ms
    // and both leave as one chunk. With nothing waiting there is no deadline.
    auto got = receiver.recv(gathering ? *last_chunk + kChunkFrame : core::Clock::never());
    if (got.status == core::ChannelStatus::TimedOut) {
      send_gathered();
      continue;
    }
    if (!got) break;
    const ChatStreamEvent& event = *got.value;
    accumulate(*accumulators, event, telemetry);
    if (observer) {
      // A failure here is logged and the item still goes on to the window.
      try {
        observer(event);
      } catch (const std::exception& e) {
        logger::error("chat", std::string("Stream observer failed: ") + e.what());
      } catch (...) {
        logger::error("chat", "Stream observer failed: unknown error");
      }
    }
    if (const auto* text = std::get_if<stream::Text>(&event)) {
      gathered += text->text;
      gathering = true;
      if (!last_chunk || clock.now() - *last_chunk >= kChunkFrame) send_gathered();
      continue;
    }
    // Text gathered before this item must reach the window first, or the page would show a tool
    // starting ahead of the words that came before it.
    send_gathered();
    auto out = window_event(event, thread_id);
    if (!out) continue;
    emit_logged(sink, out->name, out->payload);
    last_chunk.reset();
  }
  // The channel may end inside a frame, with text still waiting for its deadline.
  send_gathered();
}

// The sink is held by reference and must outlive the thread; everything else is moved or copied
// in. The lambda is mutable because it moves its captures on into the loop.
StreamForwarder::StreamForwarder(core::EventSink& sink, ChatStreamReceiver receiver,
                                 std::shared_ptr<StreamAccumulators> accumulators, std::int64_t thread_id,
                                 TelemetryQueue telemetry, StreamObserver observer)
    : thread_([&sink, rx = std::move(receiver), acc = std::move(accumulators), thread_id,
               telemetry = std::move(telemetry), observer = std::move(observer)]() mutable {
        forward_chat_stream_events(sink, std::move(rx), std::move(acc), thread_id, std::move(telemetry),
                                   std::move(observer));
      }) {}

// Destroying a std::thread that is still joinable would terminate the process, so this waits, for
// as long as the channel stays open.
StreamForwarder::~StreamForwarder() { join(); }

// The check makes a second call harmless, such as the destructor's after an explicit join().
void StreamForwarder::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmor::chat_kestrun
