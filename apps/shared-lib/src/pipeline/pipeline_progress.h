#pragma once
// The live progress of one integration's run, shared by the run, the event
// forwarder and the status command. Counters are atomics; the phase, the
// message and the start time sit behind one reader-writer lock.

#include "core/mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pipeline {

enum class PipelinePhase : std::uint8_t {
  Idle,
  Syncing,
  Indexing,
  GeneratingEmbeddings,
  Completed,
  Failed,
  Cancelled,
};

// "GeneratingEmbeddings": the status answer's form.
std::string_view phase_name(PipelinePhase p);
// "generating_embeddings": the events' form.
std::string_view phase_snake(PipelinePhase p);

struct ProgressSnapshot {
  std::string message;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  double elapsed_secs = 0.0;
  bool running = false;
  PipelinePhase phase = PipelinePhase::Idle;
};

class PipelineProgress {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  std::atomic<std::uint64_t> current{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<bool> running{false};

  // Phase, start time `now`, running, counters 0.
  void start(PipelinePhase p, time_point now);
  // Phase, `total`, and the other counters 0, in one step: no snapshot
  // pairs the new phase with the last phase's counts.
  void set_phase(PipelinePhase p, std::uint64_t total = 0);
  // Completed or Cancelled; running cleared.
  void finish(PipelinePhase p);
  void fail(std::string message);
  void reset();
  PipelinePhase phase() const;
  void set_message(std::string message);
  std::string message() const;
  // One more item done: `current` grows by one and the message names the
  // item with the same count, "name (current/total)", in one step, so no
  // snapshot pairs a count with another count's message.
  void advance(std::string_view name);
  void set_started_at(std::optional<time_point> t);
  // One more unit failed, named for the user (failure_words.h): `failed`
  // grows by one and the name is kept for the run's result.
  void add_failure(std::string named);
  // A name for a failure already counted in `failed`.
  void name_failure(std::string named);
  // The names in the order the failures came; cleared by start and reset.
  std::vector<std::string> failure_names() const;

  // Seconds since the start as of `now`; 0 without a start.
  ProgressSnapshot snapshot(time_point now) const;

 private:
  mutable core::SharedMutex mu_;
  std::optional<time_point> started_at_ VELMOR_GUARDED_BY(mu_);
  PipelinePhase phase_ VELMOR_GUARDED_BY(mu_) = PipelinePhase::Idle;
  std::string message_ VELMOR_GUARDED_BY(mu_);
  std::vector<std::string> failure_names_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::pipeline
