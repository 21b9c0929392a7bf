/*
 * Runs one loop on a dedicated task that sleeps on a condition until a streaming answer needs
 * saving. The stream's calls only set flags under the mutex and wake the loop, which does the
 * saving itself with the mutex released.
 */
#include "chat/turn_checkpoints.h"

#include "logger/logger.h"

#include <exception>
#include <string>

namespace velmor::chat {

CheckpointTimer::CheckpointTimer(core::Clock& clock, core::Clock::duration interval, std::function<void()> save,
                                 core::TaskPool& pool)
    : clock_(clock), interval_(interval), save_(std::move(save)), last_save_(clock.now()) {
  // A wait as long as the turn: a dedicated task, not one of the capped pool's.
  task_ = pool.spawn_dedicated([this] { run(); });
}

CheckpointTimer::~CheckpointTimer() { stop(); }

void CheckpointTimer::changed() {
  {
    std::lock_guard g(mu_);
    if (dirty_) return;  // the wait already runs towards its deadline
    dirty_ = true;
  }
  cond_.notify_all();
}

void CheckpointTimer::step() {
  {
    std::lock_guard g(mu_);
    dirty_ = urgent_ = true;
  }
  cond_.notify_all();
}

void CheckpointTimer::stop() {
  bool from_a_save;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    from_a_save = runner_ == std::this_thread::get_id();
  }
  cond_.notify_all();
  if (task_.valid() && !from_a_save) {
    (void)task_.wait();
    task_.detach();
  }
}

void CheckpointTimer::run() {
  std::unique_lock lock(mu_);
  runner_ = std::this_thread::get_id();
  while (!stopping_) {
    // Without news there is no deadline; news re-arms the wait with one.
    const bool armed = dirty_;
    const core::Clock::time_point deadline = armed ? last_save_ + interval_ : core::Clock::never();
    // The last clause ends only a wait that began without a deadline, so the loop can compute one.
    clock_.wait_until(cond_, lock, deadline, core::CancellationToken::none(),
                      [&]() VELMOR_REQUIRES(mu_) { return stopping_ || urgent_ || (dirty_ && !armed); });
    if (stopping_) break;
    if (!urgent_ && !(dirty_ && clock_.now() >= last_save_ + interval_)) continue;
    // Cleared before the save, so news arriving while it runs sets the flags again and gets a save
    // of its own.
    dirty_ = urgent_ = false;
    lock.unlock();
    try {
      save_();
    } catch (const std::exception& e) {
      logger::error("chat", std::string("Checkpoint of the answer failed: ") + e.what());
    } catch (...) {
      logger::error("chat", "Checkpoint of the answer failed: unknown error");
    }
    lock.lock();
    // The interval counts from the end of a save, so a slow one is not followed at once by the
    // next timed one.
    last_save_ = clock_.now();
  }
  runner_ = {};
}

}  // namespace velmor::chat
