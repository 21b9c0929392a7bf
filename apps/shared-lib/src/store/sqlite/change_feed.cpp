/*
 * Turns watched table names into fixed indexes, stages (index, rowid) pairs as rows change and
 * hands them to the listeners at commit. subscribe and row_changed share the table list under one
 * lock, while staged rows stay in the caller's Staged until committed takes them. Subscriptions
 * are held weakly, so dropping the pointer from subscribe ends one.
 */
#include "store/sqlite/change_feed.h"

#include <algorithm>

namespace velmor::store {

std::shared_ptr<void> ChangeFeed::subscribe(std::string table, Listener listener) {
  auto subscription = std::make_shared<Subscription>();
  subscription->listener = std::move(listener);
  std::lock_guard g(mu_);
  auto it = std::find(tables_.begin(), tables_.end(), table);
  // For a new table, find returns end, so the index is the size before the push below: with two
  // tables stored, the third gets 2.
  subscription->table = static_cast<std::size_t>(it - tables_.begin());
  if (it == tables_.end()) tables_.push_back(std::move(table));
  std::erase_if(subscriptions_, [](const std::weak_ptr<Subscription>& s) { return s.expired(); });
  subscriptions_.push_back(subscription);
  watching_ = true;
  return subscription;
}

void ChangeFeed::row_changed(Staged& staged, std::string_view table, std::int64_t rowid) const {
  if (!watching_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i] == table) {
      staged.rows.emplace_back(i, rowid);
      return;
    }
  }
}

void ChangeFeed::committed(Staged& staged) const {
  if (staged.rows.empty()) return;
  std::vector<std::shared_ptr<Subscription>> live;
  {
    // The lock covers only the copying. Listeners run after it is released, kept alive by the
    // strong pointers in live.
    std::lock_guard g(mu_);
    for (const auto& weak : subscriptions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  std::vector<std::pair<std::size_t, std::int64_t>> rows;
  rows.swap(staged.rows);
  for (const auto& s : live) {
    // Ids keep their order and repeats: a row 7 inserted and then updated in one transaction
    // arrives as 7, 7.
    std::vector<std::int64_t> ids;
    for (const auto& [table, rowid] : rows)
      if (table == s->table) ids.push_back(rowid);
    if (!ids.empty()) s->listener(ids);
  }
}

}  // namespace velmor::store
