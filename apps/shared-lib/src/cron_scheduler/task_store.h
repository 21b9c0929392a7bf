#pragma once
// The scheduled prompts in `scheduled_tasks`: list, create, update, enable or
// disable, delete. Every stored next run comes from compute_next_cron_run.
// Errors carry only the failing step's message, never the database's text.

#include "core/clock.h"
#include "core/result.h"
#include "store/sqlite/executor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::cron_scheduler {

// The zone of a task made without one.
inline constexpr const char* kDefaultTaskZone = "America/Mexico_City";

struct ScheduledTask {
  std::string id;
  std::optional<std::string> name;
  bool enabled = true;
  std::string schedule_expr;
  std::string schedule_tz;
  std::string prompt;
  std::optional<std::int64_t> thread_id;
  std::optional<nlohmann::json> generation_config;  // a stored text that is not JSON reads as none
  std::string next_run;
  std::optional<std::string> last_run;
  std::optional<std::string> last_status;
  std::int32_t consecutive_errors = 0;
  std::string created_at;
};

nlohmann::ordered_json to_json(const ScheduledTask& task);

// A decoded row of `scheduled_tasks`, in the column order of kScheduledTaskColumns.
core::Result<ScheduledTask> decode_scheduled_task(const store::Row& row);

struct NewScheduledTask {
  std::optional<std::string> name;
  std::string cron_expr;
  std::string schedule_tz = kDefaultTaskZone;
  std::string prompt;
  std::optional<std::int64_t> thread_id;
  std::optional<nlohmann::json> generation_config;
};

core::Result<std::vector<ScheduledTask>> list_scheduled_tasks(const store::Executor& db);
core::Result<ScheduledTask> create_scheduled_task(const store::Executor& db, const NewScheduledTask& task,
                                                  const core::Clock& clock = core::system_clock());
core::Result<ScheduledTask> update_scheduled_task(const store::Executor& db, const std::string& id,
                                                  const std::optional<std::string>& name, const std::string& cron_expr,
                                                  const std::string& prompt,
                                                  const core::Clock& clock = core::system_clock());
core::Status set_scheduled_task_enabled(const store::Executor& db, const std::string& id, bool enabled,
                                        const core::Clock& clock = core::system_clock());
core::Status delete_scheduled_task(const store::Executor& db, const std::string& id);

}  // namespace velmor::cron_scheduler
