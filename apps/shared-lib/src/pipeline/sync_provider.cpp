/*
 * Advances the state kept between syncs by changing only `last_sync_at`.
 */
#include "pipeline/sync_provider.h"

namespace velmor::pipeline {

SyncState with_last_sync(const SyncState& previous, core::Instant now) {
  SyncState next = previous;
  next.last_sync_at = core::format_rfc3339(now);
  return next;
}

// A provider that must keep something from its discovery overrides this.
SyncState SyncProvider::next_sync_state(const SyncState& previous, const DiscoveryResult&) const {
  return with_last_sync(previous, core::Instant::now());
}

}  // namespace velmor::pipeline
