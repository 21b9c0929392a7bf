#pragma once
// "pipeline://progress": the window's view of a run, sampled from the
// integration's progress record.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "pipeline/pipeline_progress.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace velmor::pipeline {

inline constexpr std::string_view kProgressEvent = "pipeline://progress";

nlohmann::json progress_event(const std::string& integration, const ProgressSnapshot& s);

// Samples `record` every 100 ms on `clock` and emits an event whenever the
// phase, `current`, `total` or the message changed (never for Failed or
// Cancelled); returns after the first sample that finds the run over.
// With `run_ended`, the run is over once that flag is set as well: a sample
// taken before the run set `running`, or after a reset cleared it, does not
// end the forwarding while the run goes on. A cancel of `wake` ends the
// wait it is in at once, so the run's last sample is taken as soon as the
// run says it ended, not up to 100 ms later; later waits are whole again.
void forward_pipeline_progress(core::EventSink& sink, const std::string& integration,
                               std::shared_ptr<PipelineProgress> record, core::Clock& clock,
                               const std::atomic<bool>* run_ended = nullptr,
                               const core::CancellationToken& wake = core::CancellationToken::none());

}  // namespace velmor::pipeline
