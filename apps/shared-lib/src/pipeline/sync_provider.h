#pragma once
// The one interface through which the pipeline drives every integration.
// Calls block; the pipeline runs them on its blocking pool. A provider error
// is a core::Error whose text the pipeline puts into its own.

#include "core/cancellation.h"
#include "core/result.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/sync_item.h"
#include "pipeline/sync_types.h"

#include <memory>
#include <string>
#include <vector>

namespace velmor::pipeline {

class SyncProvider {
 public:
  virtual ~SyncProvider() = default;

  virtual IntegrationType integration() const = 0;
  virtual bool is_file_based() const = 0;
  virtual core::Result<DiscoveryResult> discover(const SyncState& state,
                                                 const core::CancellationToken& cancel) = 0;
  // Gets the new items followed by the modified ones. Sets `current` (and may
  // set `total`) on `progress`, adds 1 to `failed` per item left out.
  virtual core::Result<std::vector<std::unique_ptr<SyncItem>>> download(
      const std::vector<DiscoveredItem>& items, PipelineProgress& progress,
      const core::CancellationToken& cancel) = 0;
  // By default a copy of `previous` with `last_sync_at` set to now.
  virtual SyncState next_sync_state(const SyncState& previous, const DiscoveryResult& discovery) const;
  virtual std::string display_name() const = 0;
};

// `previous` with `last_sync_at` set to `now`.
SyncState with_last_sync(const SyncState& previous, core::Instant now);

}  // namespace velmor::pipeline
