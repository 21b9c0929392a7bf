#pragma once
// When a streaming answer is saved before its turn ends: after a step (a
// tool call started or finished) at once, otherwise once the interval has
// passed since the last save and something new arrived. The saves run on a
// dedicated task of the pool for the turn's length, so the stream never
// waits on the database; a crash loses at most one interval of the answer.

#include "core/clock.h"
#include "core/mutex.h"
#include "core/task_pool.h"

#include <functional>
#include <mutex>
#include <thread>

namespace velmor::chat {

class CheckpointTimer {
 public:
  // `save` runs on the timer's task, never two at a time.
  CheckpointTimer(core::Clock& clock, core::Clock::duration interval, std::function<void()> save,
                  core::TaskPool& pool = core::default_task_pool());
  ~CheckpointTimer();  // stop()
  CheckpointTimer(const CheckpointTimer&) = delete;
  CheckpointTimer& operator=(const CheckpointTimer&) = delete;

  // Something new arrived: saved once the interval since the last save (or
  // the start) has passed.
  void changed();
  // A step of the turn: saved at once.
  void step();
  // Waits for a save under way; none runs after it returns.
  void stop();

 private:
  void run();

  core::Clock& clock_;
  const core::Clock::duration interval_;
  std::function<void()> save_;
  core::Mutex mu_;
  core::Condition cond_;
  bool dirty_ VELMOR_GUARDED_BY(mu_) = false;
  bool urgent_ VELMOR_GUARDED_BY(mu_) = false;
  bool stopping_ VELMOR_GUARDED_BY(mu_) = false;
  core::Clock::time_point last_save_ VELMOR_GUARDED_BY(mu_);
  // The task's thread, so a stop from inside a save does not wait for itself.
  std::thread::id runner_ VELMOR_GUARDED_BY(mu_);
  core::TaskHandle<void> task_;
};

}  // namespace velmor::chat
