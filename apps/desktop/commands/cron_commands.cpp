// The scheduled-prompt commands of the window: thin calls into the task
// store. A task made here is read in the zone the page sends (the desktop's
// own), or in the default zone when none is sent.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "cron_scheduler/task_store.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::commands {

// Lets the window list, create, change, remove and switch scheduled prompts. Each command makes
// one call into the task store and returns its error unchanged; creating and updating answer with
// the task as JSON, deleting and switching with null. A task is addressed by its text id, while
// the chat thread it may belong to has a numeric one.
void register_cron_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "scheduler_cron_list", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto tasks, cron_scheduler::list_scheduled_tasks(*s->store));
        // An explicit array keeps the answer a list, [], when no task is stored.
        ordered_json out = ordered_json::array();
        for (const auto& t : tasks) out.push_back(cron_scheduler::to_json(t));
        return out;
      },
      State<state::AppState>{"state"});

  registry.add(
      "scheduler_cron_create", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::string> name, std::string cron_expr, std::string message,
         std::optional<std::int64_t> thread_id, std::optional<std::string> schedule_tz) -> CommandResult {
        cron_scheduler::NewScheduledTask task;
        task.name = std::move(name);
        task.cron_expr = std::move(cron_expr);
        // Only an absent zone falls back to the default: a page that sends "Europe/Madrid" gets
        // that, one that sends nothing gets kDefaultTaskZone. An empty text counts as sent and is
        // passed on.
        task.schedule_tz = schedule_tz.value_or(std::string(cron_scheduler::kDefaultTaskZone));
        task.prompt = std::move(message);
        task.thread_id = thread_id;
        // The answer is built from the task the store hands back, not from the request, so it
        // shows what was really made.
        VELMOR_ASSIGN_OR_RETURN(auto made, cron_scheduler::create_scheduled_task(*s->store, task));
        return cron_scheduler::to_json(made);
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::string>>{"name"}, Arg<std::string>{"cronExpr"},
      Arg<std::string>{"message"}, Arg<std::optional<std::int64_t>>{"threadId"},
      Arg<std::optional<std::string>>{"scheduleTz"});

  registry.add(
      "scheduler_cron_update", CommandMode::Task,
      [](AppStatePtr s, std::string id, std::optional<std::string> name, std::string cron_expr,
         std::string message) -> CommandResult {
        // The arguments carry neither zone nor thread, so an update cannot ask for a change of
        // either. A missing name reaches the store as missing, not as an empty text.
        VELMOR_ASSIGN_OR_RETURN(auto updated,
                                cron_scheduler::update_scheduled_task(*s->store, id, name, cron_expr, message));
        return cron_scheduler::to_json(updated);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"id"}, Arg<std::optional<std::string>>{"name"},
      Arg<std::string>{"cronExpr"}, Arg<std::string>{"message"});

  registry.add(
      "scheduler_cron_delete", CommandMode::Task,
      [](AppStatePtr s, std::string id) -> CommandResult {
        return null_or_error(cron_scheduler::delete_scheduled_task(*s->store, id));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"id"});

  registry.add(
      "scheduler_cron_set_enabled", CommandMode::Task,
      [](AppStatePtr s, std::string id, bool enabled) -> CommandResult {
        // The page sends the state it wants and not a toggle, so repeating a call asks for the
        // same result again.
        return null_or_error(cron_scheduler::set_scheduled_task_enabled(*s->store, id, enabled));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"id"}, Arg<bool>{"enabled"});
}

}  // namespace velmor::commands
