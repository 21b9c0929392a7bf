#pragma once
// The items a chat turn sends to the window's forwarder, and the turn's
// channel: many senders (the turn, its approval gates, its sub-agent relays),
// one receiver. The channel closes when the last sender or the receiver goes.

#include "core/channel.h"
#include "core/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmor::chat_kestrun {

namespace stream {
struct Text {
  std::string text;
};
struct Reasoning {
  std::string text;
};
struct Step {
  std::uint64_t iteration = 0;
};
struct ToolStart {
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> arguments;  // JSON text
  std::optional<std::string> sub_agent;  // absent for the main agent
  std::uint64_t iteration = 0;
};
struct ToolComplete {
  std::string tool_name;
  std::optional<std::uint64_t> result_count;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> result_text;
  std::optional<std::string> sub_agent;
  std::optional<nlohmann::json> result_preview;
  std::optional<nlohmann::json> pipeline_metadata;
  std::uint64_t iteration = 0;
};
struct ToolError {
  std::string tool_name;
  std::optional<std::string> message;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> sub_agent;
  std::uint64_t iteration = 0;
};
struct ToolProgress {
  std::string tool_name;
  std::optional<std::string> message;
  std::optional<nlohmann::json> stage_info;
};
struct ApprovalRequest {
  std::string approval_id;
  std::string tool_name;
  std::optional<std::string> arguments;  // JSON text
  std::uint64_t iteration = 0;
};
// End marker of a run; the forwarder emits nothing for it.
struct Done {};
}  // namespace stream

using ChatStreamEvent = std::variant<stream::Text, stream::Reasoning, stream::Step, stream::ToolStart,
                                     stream::ToolComplete, stream::ToolError, stream::ToolProgress,
                                     stream::ApprovalRequest, stream::Done>;

namespace detail {
using EventChannel = core::Channel<ChatStreamEvent>;
// Closes the channel when the last sender copy is gone.
struct SenderLife {
  std::shared_ptr<EventChannel> channel;
  ~SenderLife() {
    if (channel) channel->close();
  }
};
}  // namespace detail

// A sending end; copies share one place among the senders. Sending never blocks.
class ChatStreamSender {
 public:
  ChatStreamSender() = default;

  // False when the channel is closed (the receiver is gone): the item is dropped.
  bool send(ChatStreamEvent event) const;
  bool is_closed() const;
  // Closes the channel for every sender; the receiver still drains what was sent.
  void close() const;

 private:
  friend std::pair<ChatStreamSender, class ChatStreamReceiver> chat_stream_channel(core::Clock& clock);
  std::shared_ptr<detail::EventChannel> channel_;
  std::shared_ptr<detail::SenderLife> life_;
};

// The one receiving end. Dropping it closes the channel.
class ChatStreamReceiver {
 public:
  ChatStreamReceiver() = default;
  ChatStreamReceiver(ChatStreamReceiver&&) = default;
  // Closes the channel it held before, as dropping it would.
  ChatStreamReceiver& operator=(ChatStreamReceiver&& other) noexcept;
  ~ChatStreamReceiver();

  // The next item; none once every sender is gone (or close() was called)
  // and everything sent has been taken.
  std::optional<ChatStreamEvent> recv();
  // The same, waiting no later than `deadline` (TimedOut then); Closed once
  // drained.
  core::Received<ChatStreamEvent> recv(core::Clock::time_point deadline);
  // The channel's clock; the system clock when there is no channel.
  core::Clock& clock() const;

 private:
  friend std::pair<ChatStreamSender, ChatStreamReceiver> chat_stream_channel(core::Clock& clock);
  std::shared_ptr<detail::EventChannel> channel_;
};

// An unbounded channel.
std::pair<ChatStreamSender, ChatStreamReceiver> chat_stream_channel(core::Clock& clock = core::system_clock());

}  // namespace velmor::chat_kestrun
