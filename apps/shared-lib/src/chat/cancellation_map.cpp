/*
 * Guards each access to the map with one mutex, so registering a turn, cleaning up after it and
 * stopping it cannot overlap. A thread has at most one entry.
 */
#include "chat/cancellation_map.h"

#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::chat {

void ChatCancellationMap::insert(std::int64_t thread_id, core::CancellationToken token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(thread_id, std::move(token));
}

void ChatCancellationMap::remove_own(std::int64_t thread_id, const core::CancellationToken& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(thread_id);
  if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

bool ChatCancellationMap::cancel(std::int64_t thread_id) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(thread_id);
  if (it == tokens_.end()) return false;
  // The entry leaves the map before the token is cancelled, so a second call for the same thread
  // returns false until another turn is inserted.
  const core::CancellationToken token = std::move(it->second);
  tokens_.erase(it);
  token.cancel();
  logger::info("chat", fmt::format("Cancelled chat generation for thread {}", thread_id));
  return true;
}

std::optional<core::CancellationToken> ChatCancellationMap::get(std::int64_t thread_id) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(thread_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmor::chat
