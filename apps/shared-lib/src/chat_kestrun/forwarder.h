#pragma once
// The turn's forwarder: drains the turn's channel, fills the accumulators the
// final message is built from, and emits one window event per item, except
// that text deltas arriving within one frame go out as one chunk.

#include "chat_kestrun/stream_events.h"
#include "chat_kestrun/telemetry_queue.h"
#include "core/event_sink.h"
#include "core/mutex.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::chat_kestrun {

// What the forwarder has seen so far.
struct StreamSnapshot {
  std::string full_content;
  std::vector<std::string> step_texts;  // indexed by iteration
  std::string reasoning_content;
  std::vector<nlohmann::json> started_tool_calls;   // main agent only
  std::vector<nlohmann::json> finished_tool_calls;  // main agent only
};

// The five accumulators behind one lock, so a snapshot (the checkpoint timer
// takes them while the forwarder writes) is one moment of the stream.
class StreamAccumulators {
 public:
  void append_text(const std::string& text);
  void grow_steps(std::uint64_t iteration);
  void append_reasoning(const std::string& text);
  void push_started(nlohmann::json record);
  void push_finished(nlohmann::json record);

  StreamSnapshot snapshot() const;

 private:
  mutable core::Mutex mu_;
  std::string full_content_ VELMOR_GUARDED_BY(mu_);
  std::vector<std::string> step_texts_ VELMOR_GUARDED_BY(mu_);
  std::string reasoning_ VELMOR_GUARDED_BY(mu_);
  std::vector<nlohmann::json> started_ VELMOR_GUARDED_BY(mu_);
  std::vector<nlohmann::json> finished_ VELMOR_GUARDED_BY(mu_);
};

// The window event of one item: name and payload; none for Done.
struct WindowEvent {
  std::string name;
  nlohmann::json payload;
};
std::optional<WindowEvent> window_event(const ChatStreamEvent& event, std::int64_t thread_id);

// Sees each item once the accumulators hold it, on the forwarder's thread.
using StreamObserver = std::function<void(const ChatStreamEvent& event)>;

// How long text deltas are gathered into one "chat-stream-chunk": about one
// frame of the page. A delta after a quiet frame or after any other event
// goes out at once; the ones behind it wait at most this long, and any other
// item or the channel's end sends what is gathered first, so the window sees
// the same text in the same order.
inline constexpr std::chrono::milliseconds kChunkFrame{16};

// Runs until the channel is closed and drained. Emission failures are logged
// and the loop goes on.
void forward_chat_stream_events(core::EventSink& sink, ChatStreamReceiver receiver,
                                std::shared_ptr<StreamAccumulators> accumulators, std::int64_t thread_id,
                                TelemetryQueue telemetry = {}, StreamObserver observer = {});

// The forwarder on a thread of its own; join() returns once the channel is drained.
class StreamForwarder {
 public:
  StreamForwarder(core::EventSink& sink, ChatStreamReceiver receiver, std::shared_ptr<StreamAccumulators> accumulators,
                  std::int64_t thread_id, TelemetryQueue telemetry = {}, StreamObserver observer = {});
  ~StreamForwarder();  // join()
  StreamForwarder(const StreamForwarder&) = delete;
  StreamForwarder& operator=(const StreamForwarder&) = delete;

  void join();

 private:
  // Blocks on the turn's stream for as long as the answer lasts.
  std::thread thread_;
};

}  // namespace velmor::chat_kestrun
