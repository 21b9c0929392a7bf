// The pipeline commands of the window: start a run, cancel it, read its
// progress, reset the record. Only pipeline_start builds the components
// (through the runner); the others answer "Pipeline not initialized" until
// the first run has built them.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "logger/logger.h"
#include "pipeline_runner/pipeline_runner.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace velmor::commands {
namespace {

using pipeline::IntegrationType;
using pipeline::PipelineError;
using PipelineStatePtr = std::shared_ptr<state::PipelineState>;

constexpr std::string_view kPipelineCommandsModule = "pipeline_commands";

// Reads the integration name without regard to ASCII case: "OneNote" is compared as "onenote". The
// rest must match exactly, so a name with a space around it is refused, and the error repeats the
// text as the caller wrote it.
core::Result<IntegrationType> parse_integration(const std::string& text) {
  std::string lower = text;
  // Moves only A to Z, so the outcome does not hang on the locale: 'T' is 84, and 84 - 65 + 97
  // gives 116, which is 't'. Bytes outside that range stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "email") return IntegrationType::Email;
  if (lower == "teams") return IntegrationType::Teams;
  if (lower == "onedrive") return IntegrationType::OneDrive;
  if (lower == "onenote") return IntegrationType::OneNote;
  if (lower == "files") return IntegrationType::Files;
  return core::Error("Unknown integration: " + text);
}

// Shared by cancel, status and reset. pipeline_is_running answers false instead, since nothing can
// be running before the components exist.
core::Error not_initialized() { return core::Error("Pipeline not initialized"); }

// The one shape of a status answer. It serves a live record and a default snapshot alike, so the
// window finds the same keys in both cases.
ordered_json status_json(const pipeline::ProgressSnapshot& s) {
  ordered_json j;
  j["is_running"] = s.running;
  j["phase"] = pipeline::phase_name(s.phase);
  j["current"] = s.current;
  j["total"] = s.total;
  j["message"] = s.message;
  j["elapsed_secs"] = s.elapsed_secs;
  return j;
}

}  // namespace

// Cancel, status and reset parse the name first and look for the components second, so an unknown
// integration is reported as such even before the first run. In each entry the descriptors after
// the handler follow the order of its parameters.
void register_pipeline_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "pipeline_start", CommandMode::Task,
      [](ipc::AppHandle& app, PipelineStatePtr, AppStatePtr, TokenStatePtr, std::string integration) -> CommandResult {
        // A wrong name ends the command here, before the runner is asked to build or start
        // anything. The three state parameters have no names because the body does not use them;
        // the runner works from the app handle.
        VELMOR_ASSIGN_OR_RETURN(IntegrationType type, parse_integration(integration));
        auto outcome = pipeline_runner::run_pipeline(app, type, pipeline_runner::TriggerSource::PipelineCommands);
        if (outcome.ok()) return outcome->to_json();
        const core::Error& error = outcome.error();
        // The error is built anew with a fixed text but keeps the Cancelled kind, so a caller can
        // still tell a cancelled run from a failed one. This case and the next come before the
        // general one, which would report both as "Pipeline failed".
        if (error.is(core::ErrorKind::Cancelled)) return core::Error("Pipeline cancelled", core::ErrorKind::Cancelled);
        // Recognised by the error type, not by its text. The answer names the integration as the
        // caller spelled it.
        if (PipelineError::in<PipelineError::AlreadyRunning>(error))
          return core::Error(fmt::format("Pipeline for '{}' is already running", integration));
        return error.context("Pipeline failed");
      },
      AppParam{}, State<state::PipelineState>{"pipelineState"}, State<state::AppState>{"appState"},
      State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"integration"});
  // A run lasts as long as its whole synchronisation.
  registry.run_on_own_thread("pipeline_start");

  registry.add(
      "pipeline_cancel", CommandMode::Task,
      [](PipelineStatePtr p, std::string integration) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(IntegrationType type, parse_integration(integration));
        logger::info(kPipelineCommandsModule, "Cancelling pipeline for " + integration);
        // The pointer is null until a run has built the components, so each handler tests it
        // before reaching for the coordinator.
        const state::PipelineComponents* built = p->components();
        if (!built) return not_initialized();
        // cancel() gives back an error or nothing, so a value here means failure and an empty
        // result means that the request was accepted.
        if (auto error = built->coordinator->cancel(type)) return error->to_error().context("Failed to cancel");
        return ordered_json(nullptr);
      },
      State<state::PipelineState>{"pipelineState"}, Arg<std::string>{"integration"});

  registry.add(
      "pipeline_get_status", CommandMode::Task,
      [](PipelineStatePtr p, std::string integration) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(IntegrationType type, parse_integration(integration));
        const state::PipelineComponents* built = p->components();
        if (!built) return not_initialized();
        // Without a record the answer below is built from a default snapshot, so an integration
        // that is not running still gets a full status and not an error.
        auto record = built->coordinator->find_progress(type);
        // No record: no run since the last one ended.
        if (!record) return status_json(pipeline::ProgressSnapshot{});
        // The moment of the snapshot comes from the clock of the pipeline state.
        return status_json(record->snapshot(p->clock->now()));
      },
      State<state::PipelineState>{"pipelineState"}, Arg<std::string>{"integration"});

  registry.add(
      "pipeline_is_running", CommandMode::Task,
      [](PipelineStatePtr p, std::optional<std::string> integration) -> CommandResult {
        const state::PipelineComponents* built = p->components();
        // Answered before the name is looked at, so until the first run even an unknown
        // integration gets false.
        if (!built) return ordered_json(false);
        // No integration means the question is about all of them; with a name, only that one is
        // asked for.
        if (!integration) return ordered_json(built->coordinator->any_running());
        VELMOR_ASSIGN_OR_RETURN(IntegrationType type, parse_integration(*integration));
        return ordered_json(built->coordinator->is_running(type));
      },
      State<state::PipelineState>{"pipelineState"}, Arg<std::optional<std::string>>{"integration"});

  registry.add(
      "pipeline_reset", CommandMode::Task,
      [](PipelineStatePtr p, std::string integration) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(IntegrationType type, parse_integration(integration));
        const state::PipelineComponents* built = p->components();
        if (!built) return not_initialized();
        // Only the record: a run under way goes on and writes its next phase.
        if (auto record = built->coordinator->find_progress(type)) record->reset();
        // Resetting an integration that has no record is not an error and gets the same null.
        return ordered_json(nullptr);
      },
      State<state::PipelineState>{"pipelineState"}, Arg<std::string>{"integration"});
}

}  // namespace velmor::commands
