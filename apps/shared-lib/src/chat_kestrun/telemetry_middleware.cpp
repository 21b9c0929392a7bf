/*
 * Counts model steps and tool calls for each agent run and queues one telemetry event when the run
 * ends. on_run_start opens an entry in runs_ under the run id, on_chunk and after_tool_call add to
 * it, and on_run_finished or on_run_error takes it out and reports it. The callbacks share runs_,
 * so each of them holds mu_ while touching it.
 */
#include "chat_kestrun/app_middlewares.h"

#include "chat_kestrun/run_errors.h"
#include "core/text.h"

namespace velmor::chat_kestrun {

using nlohmann::json;

TelemetryMiddleware::TelemetryMiddleware(std::string model_id, TelemetryQueue queue, kestrun::Clock& clock)
    : model_id_(std::move(model_id)), queue_(std::move(queue)), clock_(clock) {}

std::optional<std::string> TelemetryMiddleware::on_run_start(const kestrun::Uuid& run_id,
                                                             const std::vector<kestrun::AgentMessage>&,
                                                             const kestrun::RunOptions&,
                                                             const kestrun::CancellationToken&) {
  std::lock_guard g(mu_);
  Stats stats;
  stats.start = clock_.now();
  // Assignment replaces an entry already stored under this id, so a repeated start resets its
  // counts and its start time.
  runs_[run_id] = std::move(stats);
  return std::nullopt;
}

void TelemetryMiddleware::on_chunk(const kestrun::AgentChunk& chunk) {
  const auto* step = std::get_if<kestrun::chunk::StepStarted>(&chunk);
  if (!step) return;
  std::lock_guard g(mu_);
  // A step of a run without an entry is ignored; find, unlike operator[], does not create one.
  if (auto it = runs_.find(step->run_id); it != runs_.end()) ++it->second.iterations;
}

void TelemetryMiddleware::after_tool_call(const kestrun::Uuid& run_id, const kestrun::Uuid&, const std::string& name,
                                          const json&, const kestrun::ToolOutput& result,
                                          const kestrun::CancellationToken&) {
  std::lock_guard g(mu_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return;
  ++it->second.total_calls;
  if (result.is_error) {
    ++it->second.failed_calls;
    it->second.failed_names.insert(name);
  }
}

void TelemetryMiddleware::on_run_finished(const kestrun::Uuid& run_id, const kestrun::StopReason& reason,
                                          const kestrun::RunUsage& usage, const std::vector<kestrun::AgentMessage>&) {
  Stats stats;
  {
    // The entry is moved out under the lock, so building the JSON and calling the queue happen
    // without mu_. Erasing it also means a second finish for the same id returns without an event.
    std::lock_guard g(mu_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return;
    stats = std::move(it->second);
    runs_.erase(it);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - stats.start).count();
  json properties = {
      {"model_id", model_id_},
      {"finish_reason", std::string(reason.name())},
      {"elapsed_ms", elapsed},
      {"tokens",
       {{"input", usage.input_tokens},
        {"output", usage.output_tokens},
        {"reasoning", usage.reasoning_tokens},
        {"cached_input", usage.cached_input_tokens}}},
      {"tools",
       {{"total_calls", stats.total_calls},
        {"failed_calls", stats.failed_calls},
        {"failed_names", std::vector<std::string>(stats.failed_names.begin(), stats.failed_names.end())},
        {"iterations", stats.iterations}}},
  };
  if (reason.has_detail()) properties["finish_detail"] = reason.detail;
  if (queue_) queue_("chat_run_finished", properties);
}

void TelemetryMiddleware::on_run_error(const kestrun::Uuid& run_id, const kestrun::EngineError& error) {
  // Stays 0 when the run has no entry; unlike on_run_finished, the event is still sent then.
  std::uint64_t iteration = 0;
  {
    std::lock_guard g(mu_);
    if (auto it = runs_.find(run_id); it != runs_.end()) {
      iteration = it->second.iterations;
      runs_.erase(it);
    }
  }
  // A model failure is classified by its own text, without the run's prefix.
  const std::string text = error.model() ? error.model()->text() : error.text();
  json properties = {{"error_code", std::string(telemetry_error_code(error))},
                     {"model_id", model_id_},
                     {"iteration", iteration},
                     {"detail", std::string(core::truncate_chars(text, 200))}};
  // Calling an empty std::function would throw, so without a queue the event is dropped.
  if (queue_) queue_("chat_run_error", properties);
}

}  // namespace velmor::chat_kestrun
