/*
 * Does the SQL and the bookkeeping beneath the cache's templates: reading and writing rows,
 * dropping a namespace, running refreshes on the pool. One mutex guards the generation and is held
 * across each write and delete, so the two cannot interleave. Another, in a block shared with the
 * refresh tasks, guards the count of those outstanding.
 */
#include "calendar/graph_cache.h"

#include "logger/logger.h"

namespace velmor::calendar {

core::Result<std::optional<CacheRow>> GraphCache::get_row(std::string_view key) const {
  auto rows = store_.fetch_rows("SELECT data_json, expires_at, last_refreshed_at FROM graph_cache WHERE cache_key = ?",
                                {std::string(key)}, 1);
  if (!rows.ok()) return std::move(rows).error().context("graph_cache get failed");
  // A miss is a success with an empty optional. Expired rows are returned too; get_or_fetch()
  // judges their freshness.
  if (rows->empty()) return std::optional<CacheRow>();
  const store::Row& row = rows->front();
  // Checked before the typed reads below, as a SQLite column can hold another storage class than
  // the one declared.
  if (row.value(0).storage_class() != store::StorageClass::Text ||
      row.value(1).storage_class() != store::StorageClass::Integer ||
      row.value(2).storage_class() != store::StorageClass::Integer)
    return core::Error("graph_cache row has unexpected column types").context("graph_cache get failed");
  return std::optional<CacheRow>(CacheRow{row.value(0).text(), row.value(1).integer(), row.value(2).integer()});
}

core::Status GraphCache::put_text(std::string_view key, std::string_view ns, std::string data_json,
                                  std::chrono::seconds lifetime, std::optional<std::uint64_t> started) const {
  const std::int64_t now = now_seconds();
  std::lock_guard lock(write_mu_);
  // The lock is held until the row is written, so no drop can fall between check and write. A
  // fetch begun at generation 4 finds 5 after a drop of any namespace, and skipping its write
  // counts as success.
  if (started && *started != generation_) {
    log_debug(fmt::format("write of {} dropped: the cache was cleared after its fetch began", key));
    return core::ok();
  }
  auto done = store_.execute(
      "INSERT INTO graph_cache (cache_key, namespace, data_json, expires_at, last_refreshed_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(cache_key) DO UPDATE SET namespace = excluded.namespace, "
      "data_json = excluded.data_json, expires_at = excluded.expires_at, "
      "last_refreshed_at = excluded.last_refreshed_at",
      {std::string(key), std::string(ns), std::move(data_json), now + lifetime.count(), now});
  if (!done.ok()) return std::move(done).error().context("graph_cache put failed");
  return core::ok();
}

core::Status GraphCache::invalidate_namespace(std::string_view ns) const {
  std::lock_guard lock(write_mu_);
  // A new generation even if the delete fails: what was on its way stays out.
  ++generation_;
  auto done = store_.execute("DELETE FROM graph_cache WHERE namespace = ?", {std::string(ns)});
  if (!done.ok()) return std::move(done).error();
  return core::ok();
}

std::uint64_t GraphCache::generation() const {
  std::lock_guard lock(write_mu_);
  return generation_;
}

std::int64_t GraphCache::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.system_now()).time_since_epoch().count();
}

void GraphCache::start_refresh(std::function<void()> body) {
  {
    // Counted before the task is queued, so a wait_for_refreshes() that follows cannot see 0 while
    // it is pending.
    std::lock_guard lock(outstanding_->mu);
    ++outstanding_->count;
  }
  // Ends the count however the task ends, also when the pool drops it unrun.
  auto done = std::shared_ptr<void>(nullptr, [outstanding = outstanding_](void*) {
    {
      // Reached through the deleter's own handle, since ending the task may release the last
      // handle on the cache first.
      std::lock_guard lock(outstanding->mu);
      --outstanding->count;
    }
    outstanding->cv.notify_all();
  });
  pool_.spawn_blocking([body = std::move(body), done = std::move(done)] { body(); }).detach();
}

void GraphCache::wait_for_refreshes() const {
  std::unique_lock lock(outstanding_->mu);
  // The count is tested before sleeping, so with nothing outstanding this returns at once.
  outstanding_->cv.wait(lock, [&]() VELMOR_REQUIRES(outstanding_->mu) { return outstanding_->count == 0; });
}

void GraphCache::log_debug(const std::string& message) { logger::debug(kCacheLogModule, message); }
void GraphCache::log_warn(const std::string& message) { logger::warn(kCacheLogModule, message); }

}  // namespace velmor::calendar
