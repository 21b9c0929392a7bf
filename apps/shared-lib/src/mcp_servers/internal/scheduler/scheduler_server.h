#pragma once
// The scheduler tools: the chat lists, creates, changes, pauses and deletes
// scheduled prompts in `scheduled_tasks` through the cron task store.

#include "core/clock.h"
#include "core/json_record.h"
#include "cron_scheduler/task_store.h"
#include "mcp_servers/internal/tool_server.h"
#include "store/sqlite/executor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::scheduler {

struct SchedulerCreateRequest {
  std::string cron_expr;
  std::string prompt;
  std::optional<std::string> name;
  std::optional<std::string> schedule_tz;
  static const core::json::Record<SchedulerCreateRequest>& json_table();
};

struct SchedulerUpdateRequest {
  std::string id;
  std::string cron_expr;
  std::string prompt;
  std::optional<std::string> name;
  static const core::json::Record<SchedulerUpdateRequest>& json_table();
};

struct SchedulerDeleteRequest {
  std::string id;
  static const core::json::Record<SchedulerDeleteRequest>& json_table();
};

struct SchedulerSetEnabledRequest {
  std::string id;
  bool enabled = false;
  static const core::json::Record<SchedulerSetEnabledRequest>& json_table();
};

// A task as the tools show it.
struct SchedulerTaskSummary {
  std::string id;
  std::optional<std::string> name;
  bool enabled = true;
  std::string schedule_expr;
  std::string schedule_tz;
  std::string prompt;
  std::string next_run;
  std::optional<std::string> last_run;
  std::optional<std::string> last_status;
  std::int32_t consecutive_errors = 0;
  static const core::json::Record<SchedulerTaskSummary>& json_table();
};

struct SchedulerListResponse {
  std::uint64_t count = 0;
  std::vector<SchedulerTaskSummary> tasks;
  static const core::json::Record<SchedulerListResponse>& json_table();
};

SchedulerTaskSummary summary_of(const cron_scheduler::ScheduledTask& task);

// The tools a scheduled turn may not call: a prompt run in the background
// must not make itself (or another) recurring.
const std::vector<std::string>& scheduled_turn_blocked_tools();

std::shared_ptr<ToolServer> make_scheduler_server(std::shared_ptr<const store::Executor> db,
                                                  const core::Clock& clock = core::system_clock());

}  // namespace velmor::mcp_servers::scheduler
