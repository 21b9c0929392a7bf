// The integration scheduler's six commands: the first initialisation makes
// the scheduler, loads its saved state and starts the auto-sync loop and the
// event forwarder; the others change and read schedules.

#include "commands/scheduler_commands.h"

#include "commands/command_kit.h"
#include "core/task_pool.h"
#include "logger/logger.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velmor::commands {

namespace {

constexpr const char* kSchedulerModule = "scheduler_commands";
constexpr const char* kNotInitialized = "Scheduler not initialized";

using SchedulerStatePtr = std::shared_ptr<state::SchedulerState>;
using SchedulerPtr = std::shared_ptr<scheduler::IntegrationScheduler>;

// Turns the empty pointer of a scheduler that was never initialised into an error the page can
// show. The five commands other than scheduler_initialize go through here before they touch the
// scheduler.
core::Result<SchedulerPtr> require_scheduler(const state::SchedulerState& st) {
  if (auto s = state::get_integration_scheduler(st)) return s;
  return core::Error(kNotInitialized);
}

// The status times carry "+00:00", unlike the saved document.
ordered_json status_time(const std::optional<std::string>& text) {
  // A missing time and one that can't be parsed both become JSON null, so a bad stamp doesn't make
  // the whole status fail.
  if (!text) return nullptr;
  auto t = core::parse_rfc3339(*text);
  if (!t.ok()) return nullptr;
  return core::format_rfc3339(*t);
}

// A null schedule means that none exists for the integration. The answer still has every field:
// interval 0, enabled false, both times null and not backed off, so the page needs no special
// case.
ordered_json schedule_status(const std::string& integration, const scheduler::IntegrationSchedule* s) {
  ordered_json out = ordered_json::object();
  out["integration"] = integration;
  out["interval_minutes"] = s ? s->interval_minutes : 0;
  out["enabled"] = s ? s->enabled : false;
  out["last_sync_at"] = s ? status_time(s->last_sync_at) : ordered_json(nullptr);
  out["next_sync_at"] = s ? status_time(s->next_sync_at) : ordered_json(nullptr);
  out["is_backed_off"] = s ? s->backed_off_until.has_value() : false;
  return out;
}

// The work happens inside the cell's initialiser, so the scheduler, its forwarder and its loop are
// made together. The order matters: channel, forwarder, scheduler, saved state, and the loop last.
CommandResult initialize(const SchedulerCommandOptions& options, ipc::AppHandle& app, const state::AppState& s,
                         state::SchedulerState& st) {
  core::TaskPool& pool = options.pool ? *options.pool : core::default_task_pool();
  auto made = st.cell.get_or_try_init([&]() -> core::Result<SchedulerPtr> {
    auto channel = std::make_shared<scheduler::EventChannel>(scheduler::kEventChannelCapacity);
    // The forwarder listens before the scheduler exists, so events from loading already have a
    // reader. The task shares ownership of the channel but holds the app by reference, so the app
    // must outlive it. Nobody joins the detached task; it ends through the stop token or when the
    // channel closes.
    pool.spawn_dedicated([&app, channel, stop = st.stop] {
          scheduler::forward_scheduler_events(app.events(), *channel, stop);
        }).detach();
    auto created = std::make_shared<scheduler::IntegrationScheduler>(s.store, channel, st.stop, options.scheduler);
    // The saved state is loaded before the loop starts, so the loop doesn't work on schedules that
    // are not yet restored. On failure no runner is made and no loop started.
    if (auto loaded = created->load_scheduler_state(); !loaded.ok()) {
      std::string text = fmt::format("Failed to load scheduler state: {}", loaded.error().full_message());
      logger::error(kSchedulerModule, text);
      return core::Error(std::move(text));  // dropping the scheduler closes the channel and ends the forwarder
    }
    std::shared_ptr<scheduler::SyncRunner> runner = options.make_runner(app);
    // The loop's task holds its own shared pointer to the scheduler, which keeps the scheduler
    // alive for as long as the loop runs, whatever happens to the cell.
    pool.spawn_dedicated([created, runner, loop = options.loop] {
          scheduler::run_auto_sync_loop(created, runner, loop);
        }).detach();
    logger::info(kSchedulerModule, "Scheduler initialized and background loop started");
    return created;
  });
  // Success gives only null; the scheduler itself stays in the cell, where require_scheduler finds
  // it.
  if (!made.ok()) return std::move(made).error();
  return ordered_json(nullptr);
}

}  // namespace

// The options are copied into the first command's closure, since the caller's object is gone by
// the time the command runs. The other commands need only the scheduler state.
void register_scheduler_commands(ipc::CommandRegistry& registry, SchedulerCommandOptions options) {
  registry.add(
      "scheduler_initialize", CommandMode::Task,
      [options](ipc::AppHandle& app, AppStatePtr s, SchedulerStatePtr st) -> CommandResult {
        return initialize(options, app, *s, *st);
      },
      AppParam{}, State<state::AppState>{"appState"}, State<state::SchedulerState>{"schedulerState"});

  registry.add(
      "scheduler_update", CommandMode::Task,
      [](std::string integration, std::int32_t interval, bool enabled, SchedulerStatePtr st) -> CommandResult {
        // The name is checked first, so an unknown integration is reported as such even when the
        // scheduler is not initialised.
        VELMOR_ASSIGN_OR_RETURN(auto type, scheduler::parse_integration_name(integration));
        VELMOR_ASSIGN_OR_RETURN(auto sched, require_scheduler(*st));
        VELMOR_TRY(sched->update_schedule(type, interval, enabled), "Failed to update schedule");
        return ordered_json(nullptr);
      },
      Arg<std::string>{"integration"}, Arg<std::int32_t>{"intervalMinutes"}, Arg<bool>{"enabled"},
      State<state::SchedulerState>{"schedulerState"});

  registry.add(
      "scheduler_get_status", CommandMode::Task,
      [](std::string integration, SchedulerStatePtr st) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto type, scheduler::parse_integration_name(integration));
        VELMOR_ASSIGN_OR_RETURN(auto sched, require_scheduler(*st));
        // The map is kept in a named local because the pointer passed on below points into it.
        const scheduler::ScheduleMap all = sched->get_all_schedules();
        auto it = all.find(type);
        // Echoes the name as the caller wrote it, while scheduler_get_all_statuses uses the
        // display name. An integration without an entry gives the zero status, not an error.
        return schedule_status(integration, it == all.end() ? nullptr : &it->second);
      },
      Arg<std::string>{"integration"}, State<state::SchedulerState>{"schedulerState"});

  registry.add(
      "scheduler_get_all_statuses", CommandMode::Task,
      [](SchedulerStatePtr st) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto sched, require_scheduler(*st));
        ordered_json out = ordered_json::array();
        for (const auto& [type, schedule] : sched->get_all_schedules())
          out.push_back(schedule_status(std::string(scheduler::display_name(schedule.integration)), &schedule));
        return out;
      },
      State<state::SchedulerState>{"schedulerState"});

  registry.add(
      "scheduler_pause", CommandMode::Task,
      [](SchedulerStatePtr st) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto sched, require_scheduler(*st));
        sched->pause_auto_sync();
        return ordered_json(nullptr);
      },
      State<state::SchedulerState>{"schedulerState"});

  registry.add(
      "scheduler_resume", CommandMode::Task,
      [](SchedulerStatePtr st) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto sched, require_scheduler(*st));
        sched->resume_auto_sync();
        return ordered_json(nullptr);
      },
      State<state::SchedulerState>{"schedulerState"});
}

}  // namespace velmor::commands
