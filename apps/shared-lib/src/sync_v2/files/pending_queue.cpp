/*
 * Keeps two maps under one lock: the paths recorded per folder, sorted into created, modified and
 * deleted, and the state of each folder's watch. Watch ids and generations come from one counter,
 * so a generation read earlier shows whether the watch was replaced, stopped or lost an event
 * since. A run that reads the generation, claims the folder and confirms at its end makes it
 * complete again only if that number still stands.
 */
#include "sync_v2/files/pending_queue.h"

#include <mutex>

namespace velmor::sync_v2::files {

void PendingQueue::add_created(const std::string& folder, const std::string& path) {
  std::unique_lock lock(mu_);
  FolderPendingChanges& e = entries_[folder];
  e.deleted.erase(path);
  e.modified.erase(path);
  e.created.insert(path);
  e.last_update = clock_.now();
}

void PendingQueue::add_modified(const std::string& folder, const std::string& path) {
  std::unique_lock lock(mu_);
  FolderPendingChanges& e = entries_[folder];
  // A path still waiting as created stays there alone, which keeps the two sets disjoint.
  if (!e.created.contains(path)) e.modified.insert(path);
  e.last_update = clock_.now();
}

void PendingQueue::add_deleted(const std::string& folder, const std::string& path) {
  std::unique_lock lock(mu_);
  FolderPendingChanges& e = entries_[folder];
  if (e.created.erase(path) == 0) {
    e.modified.erase(path);
    e.deleted.insert(path);
  }
  e.last_update = clock_.now();
}

std::size_t PendingQueue::count(const std::string& folder) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(folder);
  if (it == entries_.end()) return 0;
  return it->second.created.size() + it->second.modified.size() + it->second.deleted.size();
}

FolderPendingChanges PendingQueue::take(const std::string& folder) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(folder);
  if (it == entries_.end()) return {};
  FolderPendingChanges out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::uint64_t PendingQueue::watch_started(const std::string& folder) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_generation_++;
  // Starts incomplete, because changes from before the watch went unseen; only confirm sets the
  // flag.
  watches_[folder] = Watch{true, false, id, id};
  return id;
}

void PendingQueue::watch_stopped(const std::string& folder, std::uint64_t watch_id) {
  std::unique_lock lock(mu_);
  auto it = watches_.find(folder);
  // With watch 1 replaced by watch 2, a late stop for 1 finds id 2 here and changes nothing.
  if (it == watches_.end() || it->second.watch_id != watch_id) return;
  // Ids count from 1, so 0 matches no watch.
  it->second = Watch{false, false, next_generation_++, 0};
}

void PendingQueue::changes_lost(const std::string& folder) {
  std::unique_lock lock(mu_);
  Watch& w = watches_[folder];
  w.complete = false;
  // If a run began at generation 3, this makes it 4, so confirm with 3 has no effect and the
  // folder stays incomplete.
  w.generation = next_generation_++;
}

std::optional<std::uint64_t> PendingQueue::watch_generation(const std::string& folder) const {
  std::shared_lock lock(mu_);
  auto it = watches_.find(folder);
  if (it == watches_.end() || !it->second.watching) return std::nullopt;
  return it->second.generation;
}

bool PendingQueue::is_complete(const std::string& folder) const {
  std::shared_lock lock(mu_);
  auto it = watches_.find(folder);
  return it != watches_.end() && it->second.watching && it->second.complete;
}

void PendingQueue::claim(const std::string& folder) {
  std::unique_lock lock(mu_);
  auto it = watches_.find(folder);
  if (it != watches_.end()) it->second.complete = false;
}

void PendingQueue::confirm(const std::string& folder, std::uint64_t generation) {
  std::unique_lock lock(mu_);
  auto it = watches_.find(folder);
  if (it != watches_.end() && it->second.watching && it->second.generation == generation) it->second.complete = true;
}

}  // namespace velmor::sync_v2::files
