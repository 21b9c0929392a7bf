/*
 * Holds the state of one run for concurrent writers and readers. start opens a run, set_phase
 * restarts the counters for its next phase, advance and the failure methods record items, and
 * finish or fail close it. Writers take the lock exclusively and snapshot takes it shared, so an
 * update made wholly under the lock is seen either complete or not at all, counters included.
 */
#include "pipeline/pipeline_progress.h"

#include <fmt/format.h>

#include <mutex>

namespace velmor::pipeline {

std::string_view phase_name(PipelinePhase p) {
  switch (p) {
    case PipelinePhase::Idle: return "Idle";
    case PipelinePhase::Syncing: return "Syncing";
    case PipelinePhase::Indexing: return "Indexing";
    case PipelinePhase::GeneratingEmbeddings: return "GeneratingEmbeddings";
    case PipelinePhase::Completed: return "Completed";
    case PipelinePhase::Failed: return "Failed";
    case PipelinePhase::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new phase is missing above.
  return "Idle";
}

std::string_view phase_snake(PipelinePhase p) {
  switch (p) {
    case PipelinePhase::Idle: return "idle";
    case PipelinePhase::Syncing: return "syncing";
    case PipelinePhase::Indexing: return "indexing";
    case PipelinePhase::GeneratingEmbeddings: return "generating_embeddings";
    case PipelinePhase::Completed: return "completed";
    case PipelinePhase::Failed: return "failed";
    case PipelinePhase::Cancelled: return "cancelled";
  }
  return "idle";
}

void PipelineProgress::start(PipelinePhase p, time_point now) {
  std::unique_lock g(mu_);
  phase_ = p;
  started_at_ = now;
  failure_names_.clear();
  running = true;
  current = 0;
  total = 0;
  failed = 0;
}

// Failure names stay, although `failed` restarts at 0, so after several phases the list can be
// longer than the count.
void PipelineProgress::set_phase(PipelinePhase p, std::uint64_t total_count) {
  std::unique_lock g(mu_);
  phase_ = p;
  current = 0;
  total = total_count;
  failed = 0;
}

void PipelineProgress::finish(PipelinePhase p) {
  {
    std::unique_lock g(mu_);
    phase_ = p;
  }
  // Cleared after the phase is stored, so a snapshot that sees this run stopped also sees its
  // final phase. One taken in between shows the final phase with `running` still true.
  running = false;
}

// Phase and message change under one lock, so no snapshot shows Failed with the message from
// before the failure.
void PipelineProgress::fail(std::string message) {
  {
    std::unique_lock g(mu_);
    phase_ = PipelinePhase::Failed;
    message_ = std::move(message);
  }
  running = false;
}

void PipelineProgress::reset() {
  {
    std::unique_lock g(mu_);
    phase_ = PipelinePhase::Idle;
    message_.clear();
    started_at_.reset();
    failure_names_.clear();
  }
  current = 0;
  total = 0;
  failed = 0;
  running = false;
}

PipelinePhase PipelineProgress::phase() const {
  std::shared_lock g(mu_);
  return phase_;
}

void PipelineProgress::set_message(std::string message) {
  std::unique_lock g(mu_);
  message_ = std::move(message);
}

std::string PipelineProgress::message() const {
  std::shared_lock g(mu_);
  return message_;
}

void PipelineProgress::advance(std::string_view name) {
  std::unique_lock g(mu_);
  // fetch_add returns the value before the increment, hence the + 1: with `current` at 4 and
  // `total` at 10 the message ends in "(5/10)".
  const std::uint64_t done = current.fetch_add(1) + 1;
  message_ = fmt::format("{} ({}/{})", name, done, total.load());
}

void PipelineProgress::set_started_at(std::optional<time_point> t) {
  std::unique_lock g(mu_);
  started_at_ = t;
}

ProgressSnapshot PipelineProgress::snapshot(time_point now) const {
  ProgressSnapshot s;
  {
    std::shared_lock g(mu_);
    s.message = message_;
    s.phase = phase_;
    if (started_at_) s.elapsed_secs = std::chrono::duration<double>(now - *started_at_).count();
    // Read with the message: a count and its message come from one step.
    s.current = current.load();
    s.total = total.load();
    s.failed = failed.load();
    s.running = running.load();
  }
  return s;
}

void PipelineProgress::add_failure(std::string named) {
  std::unique_lock g(mu_);
  failure_names_.push_back(std::move(named));
  failed += 1;
}

// Leaves `failed` alone; add_failure here would count the same failure twice.
void PipelineProgress::name_failure(std::string named) {
  std::unique_lock g(mu_);
  failure_names_.push_back(std::move(named));
}

std::vector<std::string> PipelineProgress::failure_names() const {
  std::shared_lock g(mu_);
  return failure_names_;
}

}  // namespace velmor::pipeline
