/*
 * Joins the two ends of a turn's event channel and forwards their calls to it. Both ends share one
 * EventChannel; the senders also share a SenderLife, whose destructor closes the channel once the
 * last copy goes. An end that has no channel behaves like one whose channel is closed, so its
 * methods can be called without a check.
 */
#include "chat_kestrun/stream_events.h"

namespace velmor::chat_kestrun {

bool ChatStreamSender::send(ChatStreamEvent event) const {
  if (!channel_) return false;
  return channel_->try_send(std::move(event)) == core::ChannelStatus::Ok;
}

bool ChatStreamSender::is_closed() const { return !channel_ || channel_->is_closed(); }

void ChatStreamSender::close() const {
  if (channel_) channel_->close();
}

ChatStreamReceiver& ChatStreamReceiver::operator=(ChatStreamReceiver&& other) noexcept {
  // Without this test, assigning a receiver to itself would close its own channel.
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChatStreamReceiver::~ChatStreamReceiver() {
  if (channel_) channel_->close();
}

std::optional<ChatStreamEvent> ChatStreamReceiver::recv() {
  if (!channel_) return std::nullopt;
  return channel_->recv();
}

core::Received<ChatStreamEvent> ChatStreamReceiver::recv(core::Clock::time_point deadline) {
  if (!channel_) return {core::ChannelStatus::Closed, std::nullopt};
  // No cancellation token takes part: an item, closure or the deadline ends the wait.
  return channel_->recv(core::CancellationToken::none(), deadline);
}

core::Clock& ChatStreamReceiver::clock() const { return channel_ ? channel_->clock() : core::system_clock(); }

std::pair<ChatStreamSender, ChatStreamReceiver> chat_stream_channel(core::Clock& clock) {
  auto channel = std::make_shared<detail::EventChannel>(clock);
  ChatStreamSender tx;
  tx.channel_ = channel;
  // Built in place: a temporary SenderLife would close the channel as it dies.
  tx.life_ = std::make_shared<detail::SenderLife>();
  tx.life_->channel = channel;
  ChatStreamReceiver rx;
  rx.channel_ = std::move(channel);
  return {std::move(tx), std::move(rx)};
}

}  // namespace velmor::chat_kestrun
