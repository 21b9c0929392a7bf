#pragma once
// ChangeFeed: the row ids that committed writes touched in chosen tables, for
// caches kept beside the database. Every connection of a pool reports into
// the pool's feed; a listener hears of a transaction's rows after its commit
// and before the writer's call returns, so a read that follows the write
// always finds them announced. Rolled-back rows are not announced (rows of a
// rolled-back savepoint may be: a listener must re-read what a row id holds,
// never assume it changed).
//
// A table emptied in one step (DELETE without WHERE on an ordinary table,
// DROP TABLE) announces nothing; watch a table that changes row by row.

#include "core/mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

class ChangeFeed {
 public:
  using Listener = std::function<void(const std::vector<std::int64_t>& rowids)>;

  // Calls `listener` with the rowids written (inserted, updated, deleted) in
  // `table` by each committed transaction, for as long as the answer is held.
  // The listener runs on the writer's thread: it must be quick and must not
  // use the database.
  std::shared_ptr<void> subscribe(std::string table, Listener listener);

  // For the connections: a change in `table` (called by SQLite for every row)
  // and the point where a connection's staged rows are committed.
  struct Staged {
    std::vector<std::pair<std::size_t, std::int64_t>> rows;  // (watched table, rowid)
  };
  void row_changed(Staged& staged, std::string_view table, std::int64_t rowid) const;
  void committed(Staged& staged) const;

 private:
  struct Subscription {
    std::size_t table = 0;
    Listener listener;
  };

  mutable core::Mutex mu_;
  std::atomic<bool> watching_{false};  // spares every row change the lock until a table is watched
  std::vector<std::string> tables_ VELMOR_GUARDED_BY(mu_);  // indexes stay valid for good
  std::vector<std::weak_ptr<Subscription>> subscriptions_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::store
