#pragma once
// The folder watchers of the running program: the registry keyed by the
// folder text exactly as given, starting and stopping one folder's chain,
// and the clean-up of indexed files that vanished from the disk.

#include "config/config_access.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "sync_v2/files/inotify_watcher.h"
#include "sync_v2/files/pending_queue.h"
#include "sync_v2/files/watcher_chain.h"

#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::files {

struct StopSignal {};

// Owns one folder's platform watch; dropping it ends the chain.
class WatcherHandle {
 public:
  WatcherHandle(std::string folder, std::shared_ptr<PendingQueue> pending, std::uint64_t watch_id,
                std::shared_ptr<core::Channel<StopSignal>> stop, std::shared_ptr<core::Channel<WatchResult>> queue,
                std::unique_ptr<InotifyWatcher> watcher, std::shared_future<void> chain_done);
  ~WatcherHandle();
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;

  void signal_stop() { (void)stop_->try_send(StopSignal{}); }
  // Ready once the chain's last stage has ended.
  std::shared_future<void> chain_done() const { return chain_done_; }

 private:
  std::string folder_;
  std::shared_ptr<PendingQueue> pending_;
  std::uint64_t watch_id_;
  std::shared_ptr<core::Channel<StopSignal>> stop_;
  std::shared_ptr<core::Channel<WatchResult>> queue_;
  std::unique_ptr<InotifyWatcher> watcher_;
  std::shared_future<void> chain_done_;
};

class WatcherRegistry {
 public:
  bool contains(const std::string& folder) const;
  // Replaces (and so stops) a handle of the same folder.
  void insert(const std::string& folder, std::unique_ptr<WatcherHandle> handle);
  // Signals, logs and drops the folder's handle; nothing for an unwatched one.
  void stop(const std::string& folder);
  std::vector<std::string> folders() const;
  // Stops every watcher and waits until their chains have ended (their
  // stages use the event sink and the configuration to the last event).
  void clear();

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, std::unique_ptr<WatcherHandle>> handles_ VELMOR_GUARDED_BY(mu_);
};

struct WatcherServices {
  core::EventSink* events = &core::null_event_sink();
  std::shared_ptr<config::ConfigAccess> config;
  std::shared_ptr<PendingQueue> pending;
  std::shared_ptr<WatcherRegistry> registry;
  core::Clock* clock = &core::system_clock();
  core::TaskPool* pool = &core::default_task_pool();
};

// Starts the folder's chain unless one is registered; the watcher's error
// text when the folder cannot be watched (nothing is registered then).
core::Status start_watcher_for_folder(const WatcherServices& services, const std::string& folder);

// Starts the watchers of the given folders one after another, logging each outcome.
void autostart_watchers(const WatcherServices& services, const std::vector<std::string>& folders);

// Removes the rows of indexed files below the configured folders that are
// gone from the disk; answers how many.
core::Result<std::int64_t> cleanup_deleted_files(const store::Store& db, config::ConfigAccess& config);

}  // namespace velmor::sync_v2::files
