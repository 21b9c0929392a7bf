/*
 * Turns an integration's name into a pipeline run and the run's outcome into the sync tool's
 * result. The name is matched first, so an unknown one starts no run. A failed run comes back as
 * an error, a finished one as its counts.
 */
#include "setup/sync_trigger.h"

#include "core/text.h"
#include "ipc/app_handle.h"
#include "pipeline_runner/pipeline_runner.h"

#include <fmt/format.h>

namespace velmor::setup {

namespace {

// Matches exactly, so the caller lowers the name first: "Teams" itself would give nullopt. The
// error text in sync repeats these names by hand and must change with them.
std::optional<pipeline::IntegrationType> integration_named(const std::string& lower) {
  using pipeline::IntegrationType;
  if (lower == "email") return IntegrationType::Email;
  if (lower == "teams") return IntegrationType::Teams;
  if (lower == "onenote") return IntegrationType::OneNote;
  if (lower == "onedrive") return IntegrationType::OneDrive;
  if (lower == "files") return IntegrationType::Files;
  return std::nullopt;
}

}  // namespace

core::Result<mcp_servers::integrations::SyncResult> SyncTrigger::sync(const std::string& integration) {
  const std::string lower = core::to_ascii_lower(integration);
  const auto type = integration_named(lower);
  if (!type)
    return core::Error(fmt::format("Unknown integration: '{}'. Valid: email, teams, onenote, onedrive, files",
                                   integration));
  auto outcome = pipeline_runner::run_pipeline(*app_, *type, pipeline_runner::TriggerSource::SyncTrigger);
  if (!outcome.ok()) {
    // Only this error is reworded; the others reach the caller unchanged.
    if (pipeline::PipelineError::in<pipeline::PipelineError::AlreadyRunning>(outcome.error()))
      return core::Error(fmt::format("Sync for '{}' is already running", lower));
    return std::move(outcome).error();
  }
  const pipeline_runner::PipelineResultResponse& run = *outcome;
  mcp_servers::integrations::SyncResult result;
  result.integration = lower;
  result.items_synced = run.items_synced;
  result.items_deleted = run.items_deleted;
  result.items_indexed = run.items_indexed;
  result.items_embedded = run.items_embedded;
  // The floating-point divisor keeps the fraction: 1500 ms gives 1.5.
  result.duration_secs = static_cast<double>(run.duration_ms) / 1000.0;
  result.errors = run.errors;
  return result;
}

std::shared_ptr<SyncTrigger> make_sync_trigger(ipc::AppHandle& app) { return std::make_shared<SyncTrigger>(app); }

}  // namespace velmor::setup
