#pragma once
// The one entry that starts a pipeline run for an integration: the pipeline
// commands, the synchronisation trigger and the integration scheduler all go
// through run_pipeline. It builds the pipeline's components on first use,
// registers a freshly configured provider, forwards the run's progress to
// the window and tells the window how the run ended.

#include "core/clock.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "pipeline/pipeline_coordinator.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/sync_types.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::ipc {
class AppHandle;
}
namespace velmor::auth {
class TokenManager;
}

namespace velmor::pipeline_runner {

inline constexpr std::string_view kStartedEvent = "pipeline://started";
inline constexpr std::string_view kCompletedEvent = "pipeline://completed";
inline constexpr std::string_view kCancelledEvent = "pipeline://cancelled";
inline constexpr std::string_view kFailedEvent = "pipeline://failed";

// Who started a run; its text is the log module of the runner's lines.
enum class TriggerSource : std::uint8_t { PipelineCommands, SyncTrigger, SchedulerCommands };
std::string_view trigger_module(TriggerSource trigger);

// The answer of a successful run and the payload of "pipeline://completed".
struct PipelineResultResponse {
  std::string integration;
  bool success = true;
  std::uint64_t items_synced = 0;
  std::uint64_t items_deleted = 0;
  std::uint64_t items_indexed = 0;
  std::uint64_t items_embedded = 0;
  std::uint64_t items_skipped = 0;
  std::uint64_t items_failed = 0;
  std::uint64_t duration_ms = 0;
  std::vector<std::string> errors;

  static PipelineResultResponse from(pipeline::IntegrationType integration, const pipeline::PipelineResult& r);
  nlohmann::ordered_json to_json() const;
};

// A run that did not complete answers an error carrying its PipelineError
// (pipeline::PipelineError::of); a cancelled run is of kind Cancelled.
using RunOutcome = core::Result<PipelineResultResponse>;

// Runs in the caller's task until the run has ended. Start-up failures
// (components, registration, a run already under way) send no event.
RunOutcome run_pipeline(ipc::AppHandle& app, pipeline::IntegrationType integration, TriggerSource trigger);

// Builds the storages, the schema additions, the embedding processor and the
// coordinator. Errors: "EmbeddingsManager not available", or "Failed to
// initialize pipeline: Schema migration failed: {}" and its siblings.
core::Result<state::PipelineComponents> init_pipeline_components(const state::AppState& app,
                                                                 const state::PipelineState& pipeline);

// Builds the integration's provider from the current configuration and
// registers it with the coordinator. The Microsoft integrations ask the
// token manager first ("Failed to get access token: {}"). An integration
// whose source has registered no factory gets no provider, and its run ends
// with the coordinator's "Provider not found: {}".
core::Status register_provider_for(const state::AppState& app, const state::PipelineState& pipeline,
                                   auth::TokenManager* tokens, pipeline::PipelineCoordinator& coordinator,
                                   pipeline::IntegrationType integration, TriggerSource trigger);

}  // namespace velmor::pipeline_runner
