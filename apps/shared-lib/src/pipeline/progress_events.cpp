/*
 * Turns a run's progress record into JSON events for the window. forward_pipeline_progress holds
 * its caller in a loop of wait, snapshot, compare and emit until the run is over, and
 * progress_event shapes each snapshot that is sent.
 */
#include "pipeline/progress_events.h"

#include <chrono>
#include <optional>

namespace velmor::pipeline {

nlohmann::json progress_event(const std::string& integration, const ProgressSnapshot& s) {
  // The percentage is the current phase's own; a completed run says so in
  // both phase keys and at 100, whatever the last phase's counters were.
  const bool completed = s.phase == PipelinePhase::Completed;
  // Idle, Syncing, Failed and Cancelled all fall through to "discovery"; `pipelinePhase` below
  // keeps the exact phase.
  const char* phase = completed                                        ? "completed"
                      : s.phase == PipelinePhase::GeneratingEmbeddings ? "embeddings"
                      : s.phase == PipelinePhase::Indexing             ? "storage"
                                                                       : "discovery";
  // A total of 0 is caught before the division; 5 of 20 gives 25.
  const double percentage = completed     ? 100.0
                            : s.total == 0 ? 0.0
                                           : static_cast<double>(s.current) / static_cast<double>(s.total) * 100.0;
  return {{"integration", integration},
          {"phase", phase},
          {"pipelinePhase", phase_snake(s.phase)},
          {"resource", ""},
          {"resource_id", ""},
          {"current", s.current},
          {"total", s.total},
          {"percentage", percentage},
          {"message", s.message},
          {"cancellable", true}};
}

void forward_pipeline_progress(core::EventSink& sink, const std::string& integration,
                               std::shared_ptr<PipelineProgress> record, core::Clock& clock,
                               const std::atomic<bool>* run_ended, const core::CancellationToken& wake) {
  std::optional<ProgressSnapshot> last;
  bool woken = false;
  for (;;) {
    (void)core::sleep_for(clock, std::chrono::milliseconds(100), woken ? core::CancellationToken::none() : wake);
    // A cancelled token stays cancelled, so waiting on it again would end each later wait at once
    // and make the loop spin.
    woken = woken || wake.is_cancelled();
    // Read before the sample: a run that ended before it is fully seen in it.
    const bool ended = !run_ended || run_ended->load();
    const ProgressSnapshot s = record->snapshot(clock.now());
    const bool ended_badly = s.phase == PipelinePhase::Failed || s.phase == PipelinePhase::Cancelled;
    // Compared with the last snapshot emitted, not the last one taken. `failed` is left out, as
    // the event does not carry it.
    const bool changed = !last || last->phase != s.phase || last->current != s.current || last->total != s.total ||
                         last->message != s.message;
    if (!ended_badly && changed) {
      sink.emit(kProgressEvent, progress_event(integration, s));
      last = s;
    }
    // Checked after the emit, so the final state is sent before returning. Without `run_ended`,
    // the first sample that is not running ends the loop.
    if (!s.running && ended) return;
  }
}

}  // namespace velmor::pipeline
