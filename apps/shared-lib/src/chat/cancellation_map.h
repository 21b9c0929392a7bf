#pragma once
// The cancellation token of the turn running in each chat thread, so that a
// request from outside the turn can stop it.

#include "core/cancellation.h"
#include "core/mutex.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace velmor::chat {

class ChatCancellationMap {
 public:
  // Registers the turn's token; an earlier turn's token of the same thread
  // is replaced without being cancelled.
  void insert(std::int64_t thread_id, core::CancellationToken token);

  // A turn's clean-up: removes the entry only while it still holds this
  // turn's token, so a later overlapping turn stays cancellable.
  void remove_own(std::int64_t thread_id, const core::CancellationToken& token);

  // Removes and cancels the thread's token; false when no turn runs there.
  bool cancel(std::int64_t thread_id);

  std::optional<core::CancellationToken> get(std::int64_t thread_id) const;

 private:
  mutable core::Mutex mu_;
  std::map<std::int64_t, core::CancellationToken> tokens_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::chat
