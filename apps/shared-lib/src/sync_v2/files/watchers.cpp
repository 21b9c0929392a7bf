/*
 * Builds, registers and tears down one watcher chain per folder, and separately removes index rows
 * whose files are gone. Starting marks the folder as watched, places the platform watch, registers
 * a handle and spawns the stages on the pool. Destroying the handle closes the notification queue,
 * and that closure runs through the relay, handler and processor until the last one fulfils the
 * promise behind chain_done. The pending queue is told of each start, stop and lost event, so it
 * knows whether its record is complete.
 */
#include "sync_v2/files/watchers.h"

#include "logger/logger.h"
#include "store/queries.h"
#include "store/sqlite/store.h"
#include "store/sqlite/like.h"

#include <fmt/format.h>

#include <mutex>

#include <sys/stat.h>

namespace velmor::sync_v2::files {
namespace {

constexpr std::string_view kWatcherModule = "file_watcher";

}  // namespace

WatcherHandle::WatcherHandle(std::string folder, std::shared_ptr<PendingQueue> pending, std::uint64_t watch_id,
                             std::shared_ptr<core::Channel<StopSignal>> stop,
                             std::shared_ptr<core::Channel<WatchResult>> queue, std::unique_ptr<InotifyWatcher> watcher,
                             std::shared_future<void> chain_done)
    : folder_(std::move(folder)),
      pending_(std::move(pending)),
      watch_id_(watch_id),
      stop_(std::move(stop)),
      queue_(std::move(queue)),
      watcher_(std::move(watcher)),
      chain_done_(std::move(chain_done)) {}

WatcherHandle::~WatcherHandle() {
  // The order matters: the platform watch must go first, since its callback sends into the queue
  // closed next.
  watcher_.reset();  // no callback runs after this
  queue_->close();
  stop_->close();
  // The id keeps this from ending a newer watch of the same folder, which is already marked as
  // started when its handle replaces this one.
  pending_->watch_stopped(folder_, watch_id_);
}

bool WatcherRegistry::contains(const std::string& folder) const {
  std::shared_lock lock(mu_);
  return handles_.contains(folder);
}

void WatcherRegistry::insert(const std::string& folder, std::unique_ptr<WatcherHandle> handle) {
  // Declared before the lock, so it is destroyed after the lock is released and the replaced
  // handle's teardown runs outside mu_.
  std::unique_ptr<WatcherHandle> old;
  std::unique_lock lock(mu_);
  old = std::exchange(handles_[folder], std::move(handle));
}

void WatcherRegistry::stop(const std::string& folder) {
  std::unique_lock lock(mu_);
  auto it = handles_.find(folder);
  if (it == handles_.end()) return;
  std::unique_ptr<WatcherHandle> handle = std::move(it->second);
  handles_.erase(it);
  handle->signal_stop();
  logger::info(kWatcherModule, "Stopped file watcher for: " + folder);
  // Destroyed while mu_ is still held, so whoever next asks contains() finds the old watch already
  // ended. The chain's stages may still be draining; unlike clear(), this does not wait for them.
  handle.reset();
}

std::vector<std::string> WatcherRegistry::folders() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [folder, handle] : handles_) out.push_back(folder);
  return out;
}

void WatcherRegistry::clear() {
  // The handles move out under the lock and are destroyed without it, so the teardown and the
  // waiting block no other user of the registry.
  std::map<std::string, std::unique_ptr<WatcherHandle>> gone;
  {
    std::unique_lock lock(mu_);
    gone.swap(handles_);
  }
  // The futures must be copied before the handles go. All chains are told to end before the first
  // wait, so they wind down side by side. A chain's own stage must not call clear(), as it would
  // wait for itself.
  std::vector<std::shared_future<void>> ends;
  for (auto& [folder, handle] : gone) ends.push_back(handle->chain_done());
  gone.clear();
  for (auto& end : ends)
    if (end.valid()) end.wait();
}

core::Status start_watcher_for_folder(const WatcherServices& s, const std::string& folder) {
  logger::info(kWatcherModule, "Starting file watcher for: " + folder);
  if (s.registry->contains(folder)) {
    logger::info(kWatcherModule, "Watcher already exists for: " + folder);
    return core::ok();
  }
  auto to_handler = std::make_shared<EventChannel>(kStageCapacity, *s.clock);
  auto to_processor = std::make_shared<EventChannel>(kStageCapacity, *s.clock);
  auto queue = std::make_shared<core::Channel<WatchResult>>(*s.clock);

  // Counted from before the first watch is placed, so nothing the walk of
  // a later run relies on can slip through unnoticed.
  const std::uint64_t watch_id = s.pending->watch_started(folder);
  auto watcher = InotifyWatcher::watch(folder, [queue, pending = s.pending, folder](WatchResult r) {
    // The loss is noted apart from the notification, because a result may carry the flag without
    // any paths to forward.
    if (r.lost) pending->changes_lost(folder);
    if (r.notification) (void)queue->send(std::move(r));
  });
  if (!watcher.ok()) {
    // Takes back the mark set before the attempt, or the folder would count as watched with
    // nothing watching it.
    s.pending->watch_stopped(folder, watch_id);
    return std::move(watcher).error();
  }

  (void)s.pool->spawn_dedicated([queue, to_handler] { watcher_task(*queue, *to_handler); });
  auto stop = std::make_shared<core::Channel<StopSignal>>(1, *s.clock);
  // Shared between this function and the processor stage, which fulfils it once its input is
  // closed and drained. That stage is the last user of the event sink and the configuration, both
  // of which clear() must outwait.
  auto ended = std::make_shared<std::promise<void>>();
  s.registry->insert(folder, std::make_unique<WatcherHandle>(folder, s.pending, watch_id, stop, queue,
                                                             std::move(watcher).value(), ended->get_future().share()));

  auto handler = std::make_shared<WatcherEventHandler>(folder, *to_processor, *s.clock);
  handler->on_dropped = [pending = s.pending, folder] { pending->changes_lost(folder); };
  auto processor = std::make_shared<WatcherEventProcessor>(folder, *s.events, s.config, s.pending, *s.clock);
  (void)s.pool->spawn_dedicated([handler, to_handler, to_processor] { handler->run(*to_handler); });
  (void)s.pool->spawn_dedicated([processor, to_processor, ended] {
    processor->run(*to_processor);
    ended->set_value();
  });
  (void)s.pool->spawn_dedicated([stop, folder] {
    (void)stop->recv();
    logger::info(kWatcherModule, "Stopping file watcher for: " + folder);
  });
  return core::ok();
}

void autostart_watchers(const WatcherServices& services, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    // A folder that cannot be watched is logged and the loop goes on with the next.
    auto started = start_watcher_for_folder(services, folder);
    if (started.ok())
      logger::info("auto_watcher", "Auto-started watcher for: " + folder);
    else
      logger::error("auto_watcher", fmt::format("Failed to start watcher for {}: {}", folder, started.error().message()));
  }
}

core::Result<std::int64_t> cleanup_deleted_files(const store::Store& db, config::ConfigAccess& config) {
  // The paths are copied out first, so the configuration is not being read during the database and
  // disk work below.
  std::vector<std::string> folders;
  config.read([&](const config::AppConfig& c) {
    for (const auto& f : c.folders) folders.push_back(f.path);
  });
  std::int64_t count = 0;
  for (std::string folder : folders) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    // The folder and what lies below it by whole segments; wildcards in
    // the folder's own name match only themselves.
    auto rows = db.fetch_rows("SELECT path FROM files WHERE path = ? OR path LIKE ? ESCAPE '\\'",
                              {folder, store::like_escaped(folder == "/" ? "" : folder) + "/%"});
    if (!rows.ok()) return std::move(rows).error();
    for (const store::Row& row : *rows) {
      if (row.value(0).storage_class() != store::StorageClass::Text) continue;
      const std::string path = row.value(0).text();
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
      // present.
      if (::lstat(path.c_str(), &st) == 0) continue;
      bool removed = false;
      auto done = db.transaction([&](const store::Executor& tx) -> core::Status {
        // Read again inside the transaction, because the row may have gone since the listing; then
        // nothing is removed or counted.
        auto found = tx.fetch_rows("SELECT id, name, text_excerpt FROM files WHERE path = ?", {path}, 1);
        if (!found.ok()) return std::move(found).error();
        if (found->empty()) return core::ok();
        const store::Row& f = found->front();
        const std::int64_t id = f.value(0).integer();
        auto chunks = store::delete_file_rows_by_ids(tx, {id});
        if (!chunks.ok()) return std::move(chunks).error();
        // The FTS5 delete command needs the values that were indexed, so they are read before the
        // row is deleted. One transaction keeps the search index and the table in step.
        auto fts = tx.execute("INSERT INTO files_fts(files_fts, rowid, name, text_excerpt) VALUES('delete', ?, ?, ?)",
                              {id, f.value(1), f.value(2)});
        if (!fts.ok()) return std::move(fts).error();
        auto del = tx.execute("DELETE FROM files WHERE id = ?", {id});
        if (!del.ok()) return std::move(del).error();
        removed = del->rows_affected > 0;
        return core::ok();
      });
      // A failure costs only this file: its transaction does not count and the loop goes on.
      if (!done.ok()) {
        logger::info("cleanup", fmt::format("Failed to delete {}: {}", path, done.error().message()));
        continue;
      }
      if (removed) {
        ++count;
        logger::info("cleanup", "Deleted missing file: " + path);
      }
    }
  }
  if (count > 0) logger::info("cleanup", fmt::format("Cleaned up {} deleted files", count));
  return count;
}

}  // namespace velmor::sync_v2::files
