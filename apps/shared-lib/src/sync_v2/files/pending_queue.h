#pragma once
// The local changes the folder watchers recorded and discovery has not taken
// yet, keyed by the folder text the watcher was started with. It also knows,
// per folder, whether those changes are the whole story since the last walk:
// only then may discovery read them instead of walking the folder.

#include "core/clock.h"
#include "core/mutex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace velmor::sync_v2::files {

struct FolderPendingChanges {
  std::set<std::string> created;
  std::set<std::string> modified;  // never also in `created`
  std::set<std::string> deleted;   // never also in `created`
  core::Clock::time_point last_update{};

  bool empty() const { return created.empty() && modified.empty() && deleted.empty(); }
};

class PendingQueue {
 public:
  explicit PendingQueue(core::Clock& clock = core::system_clock()) : clock_(clock) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  void add_created(const std::string& folder, const std::string& path);
  void add_modified(const std::string& folder, const std::string& path);
  void add_deleted(const std::string& folder, const std::string& path);
  // Paths of the three sets together; 0 for a folder without an entry.
  std::size_t count(const std::string& folder) const;
  // Removes the folder's entry; three empty sets when it had none.
  FolderPendingChanges take(const std::string& folder);

  // The watcher of `folder` began or ended; either way what was recorded
  // before no longer describes every change.
  // watch_started answers the watch's id; stopping an older, replaced
  // watch of the folder leaves the newer one alone.
  std::uint64_t watch_started(const std::string& folder);
  void watch_stopped(const std::string& folder, std::uint64_t watch_id);
  // An event of `folder` was lost (queue overflow, a directory left
  // unwatched, an event dropped by the rate limit).
  void changes_lost(const std::string& folder);

  // The folder's watch generation while it is watched, else none.
  std::optional<std::uint64_t> watch_generation(const std::string& folder) const;
  // True when the changes recorded since a full walk are complete.
  bool is_complete(const std::string& folder) const;
  // Discovery took the folder's changes; until the run is confirmed they
  // are not to be trusted again.
  void claim(const std::string& folder);
  // After a finished run: complete again, if the watch of `generation` ran
  // all along.
  void confirm(const std::string& folder, std::uint64_t generation);

 private:
  struct Watch {
    bool watching = false;
    bool complete = false;
    std::uint64_t generation = 0;
    std::uint64_t watch_id = 0;
  };

  core::Clock& clock_;
  mutable core::SharedMutex mu_;
  std::map<std::string, FolderPendingChanges> entries_ VELMOR_GUARDED_BY(mu_);
  std::map<std::string, Watch> watches_ VELMOR_GUARDED_BY(mu_);
  std::uint64_t next_generation_ VELMOR_GUARDED_BY(mu_) = 1;
};

}  // namespace velmor::sync_v2::files
