#pragma once
// What a scheduled run left on its task's row: success, skip or failure,
// each moving next_run past now. Five failures in a row disable the task.

#include "core/clock.h"
#include "core/result.h"
#include "store/sqlite/executor.h"

#include <string>

namespace velmor::cron_scheduler {

inline constexpr int kMaxConsecutiveFailures = 5;

core::Status record_task_success(const store::Executor& db, const std::string& id,
                                 const core::Clock& clock = core::system_clock());
core::Status record_task_skip(const store::Executor& db, const std::string& id, const std::string& reason,
                              const core::Clock& clock = core::system_clock());
core::Status record_task_failure(const store::Executor& db, const std::string& id, const std::string& error,
                                 const core::Clock& clock = core::system_clock());

}  // namespace velmor::cron_scheduler
