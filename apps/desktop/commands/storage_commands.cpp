// The storage settings: figures, the three clearings, one folder's data, and
// the data folder's paths.

#include "commands/background_workers.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/event_sink.h"
#include "core/paths.h"
#include "core/text.h"
#include "logger/logger.h"
#include "pipeline/pipeline_coordinator.h"
#include "scheduler/integration_scheduler.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "store/maintenance.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

constexpr std::string_view kStorageCommandsModule = "maintenance";

CommandResult storage_without_store() { return core::Error("Database not available"); }

core::Error plain_storage_error(const core::Error& e) { return e.flattened(); }

// The configuration forgets the indexed folders; `all_syncs` also clears
// every integration's last-sync stamp (else only OneDrive's).
core::Status forget_indexed_folders(config::ConfigAccess& config, bool all_syncs) {
  // The write callback hands nothing back, so the save's status leaves through this variable.
  // Saving inside the callback writes exactly the values just cleared, before the write access
  // ends.
  core::Status saved = core::ok();
  config.write([&](config::AppConfig& c) {
    c.folders.clear();
    c.individual_files.clear();
    c.rag.embeddings_ready = false;
    c.integrations.onedrive_last_sync.reset();
    if (all_syncs) {
      c.integrations.sharepoint_last_sync.reset();
      c.integrations.teams_last_sync.reset();
      c.integrations.outlook_last_sync.reset();
      c.integrations.onenote_last_sync.reset();
      c.integrations.calendar_last_sync.reset();
    }
    saved = config.save(c);
  });
  return saved;
}

}  // namespace

namespace {

// Cancelling and resetting both walk this list. An integration type left out of it would be
// neither stopped before a clearing nor have its progress reset afterwards.
constexpr pipeline::IntegrationType kIntegrations[] = {
    pipeline::IntegrationType::Calendar, pipeline::IntegrationType::Email,    pipeline::IntegrationType::Teams,
    pipeline::IntegrationType::OneNote,  pipeline::IntegrationType::OneDrive, pipeline::IntegrationType::Files};

// The pointer is borrowed from the managed pipeline state and must not be deleted or kept. It is
// null when there is no such state or its components are not set, so callers test it.
const state::PipelineComponents* pipeline_components(ipc::AppHandle& app) {
  auto pipeline = app.states().get<state::PipelineState>();
  return pipeline ? pipeline->components() : nullptr;
}

// Null both without a scheduler cell and before the first initialisation; callers then skip the
// scheduler step and carry on.
std::shared_ptr<scheduler::IntegrationScheduler> integration_scheduler(ipc::AppHandle& app) {
  auto cell = app.states().get<state::SchedulerState>();
  return cell ? state::get_integration_scheduler(*cell) : nullptr;
}

// Cancels the running run of each integration ("not running" is no error)
// and gives the runs a moment to notice.
void cancel_pipeline_runs(ipc::AppHandle& app) {
  // Only the cancel requests are sent here. The 250 ms wait is in the two callers, after this
  // returns.
  const state::PipelineComponents* parts = pipeline_components(app);
  if (!parts || !parts->coordinator) return;
  for (pipeline::IntegrationType t : kIntegrations) (void)parts->coordinator->cancel(t);
}

}  // namespace

// The scheduler is paused first, so its loop doesn't start a new run right after the running ones
// were cancelled. Each call needs a matching resume_background_workers, on the failure path too.
void pause_background_workers(ipc::AppHandle& app) {
  if (auto scheduler = integration_scheduler(app)) scheduler->pause_auto_sync();
  cancel_pipeline_runs(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  logger::info(kStorageCommandsModule, "Background workers paused (scheduler + in-flight syncs)");
}

// Progress records are reset before the scheduler resumes; in the other order, a run it had just
// started could have its new record wiped. An integration without a record is skipped.
void resume_background_workers(ipc::AppHandle& app) {
  if (const state::PipelineComponents* parts = pipeline_components(app); parts && parts->coordinator)
    for (pipeline::IntegrationType t : kIntegrations)
      if (auto record = parts->coordinator->find_progress(t)) record->reset();
  if (auto scheduler = integration_scheduler(app)) scheduler->resume_auto_sync();
  logger::info(kStorageCommandsModule, "Background workers resumed");
}

// Unlike the pause, this has no way back: the stop token stays cancelled. The same token was
// handed to the event forwarder when the scheduler was initialised, so that ends as well. It also
// works when no scheduler was ever made.
void shutdown_background_workers(ipc::AppHandle& app) {
  // The scheduler cell's token is the scheduled-prompt runner's; the
  // scheduler's loop runs on a child of it.
  if (auto cell = app.states().get<state::SchedulerState>()) cell->stop.cancel();
  if (auto scheduler = integration_scheduler(app)) scheduler->shutdown_scheduler();
  cancel_pipeline_runs(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  logger::info(kStorageCommandsModule, "Background workers shut down permanently");
}

namespace {

core::Result<fs::path> data_dir() {
  auto dir = core::resolve_app_data_dir();
  if (!dir.ok()) return dir.error().context("Failed to get data directory");
  return *dir;
}

}  // namespace

// The database is reset before the configuration is touched, so a failed reset leaves the folder
// list as it was. If only the save fails, the error comes back although the database has already
// been emptied. Without a configuration object that step is skipped.
core::Status clear_all_data(const state::AppState& s) {
  if (!s.store) return core::Error("Database not available");
  auto reset = store::full_reset_database(*s.store);
  if (!reset.ok()) return plain_storage_error(reset.error());
  if (s.config) {
    // With the whole database reset, every integration must sync from the start, so all last-sync
    // stamps go and not just OneDrive's.
    auto saved = forget_indexed_folders(*s.config, true);
    if (!saved.ok()) return saved.error().context("Failed to save config");
  }
  return core::ok();
}

void register_folder_cleanup_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "cleanup_folder_data", CommandMode::Task,
      [](AppStatePtr s, std::string folder, ipc::AppHandle& app) -> CommandResult {
        if (!s->store) return storage_without_store();
        auto deleted = store::cleanup_folder_data(*s->store, folder);
        if (!deleted.ok()) return plain_storage_error(deleted.error());
        // The event is sent only when something was removed. A folder with no data still answers 0
        // to the caller, but listeners hear nothing.
        if (*deleted > 0)
          app.events().emit("folders-cleanup-completed",
                            nlohmann::json{{"removed_folders", {folder}}, {"deleted_count", *deleted}});
        return ordered_json(*deleted);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderPath"}, AppParam{});
  registry.add(
      "clear_all_data", CommandMode::Task,
      [](AppStatePtr s, ipc::AppHandle& app) -> CommandResult {
        // Workers are stopped for good before the reset, so they don't write into the emptied
        // database. They are not resumed here, even when the clearing fails.
        shutdown_background_workers(app);
        return null_or_error(clear_all_data(*s));
      },
      State<state::AppState>{"state"}, AppParam{});
}

void register_storage_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "check_consistency", CommandMode::Task,
      []() -> CommandResult { return ordered_json{{"orphaned_folders", ordered_json::array()}, {"deleted_count", 0}}; });
  registry.add(
      "get_app_data_path", CommandMode::Task,
      []() -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(fs::path dir, data_dir());
        return ordered_json(core::utf8_lossy(dir.string()));
      });
  registry.add(
      "get_logs_path", CommandMode::Task,
      []() -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(fs::path dir, data_dir());
        return ordered_json(core::utf8_lossy((dir / core::kLogsDir).string()));
      });
  registry.add(
      "get_storage_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return storage_without_store();
        VELMOR_ASSIGN_OR_RETURN(fs::path dir, data_dir());
        auto stats = store::storage_stats(*s->store, dir);
        if (!stats.ok()) return plain_storage_error(stats.error());
        return *stats;
      },
      State<state::AppState>{"state"});
  registry.add(
      "clear_all_embeddings", CommandMode::Task,
      [](AppStatePtr s, ipc::AppHandle& app) -> CommandResult {
        // Checked before the pause, so the early return can't leave the workers paused.
        if (!s->store) return storage_without_store();
        pause_background_workers(app);
        auto count = store::clear_all_embeddings(*s->store);
        // Resumes before the result is looked at, so a failed clearing also lets the workers go
        // on.
        resume_background_workers(app);
        if (!count.ok()) return plain_storage_error(count.error());
        app.events().emit("embeddings-cleared", nlohmann::json{{"deleted_count", *count}});
        return ordered_json(*count);
      },
      State<state::AppState>{"state"}, AppParam{});
  registry.add(
      "clear_indexed_files", CommandMode::Task,
      [](AppStatePtr s, ipc::AppHandle& app) -> CommandResult {
        if (!s->store) return storage_without_store();
        pause_background_workers(app);
        auto cleared = store::clear_indexed_files(*s->store);
        // The folders are forgotten only after the files were really cleared, and before the
        // workers resume, so the scheduler doesn't start again with the old folder list. False
        // keeps the stamps of the other integrations.
        if (cleared.ok() && s->config)
          (void)forget_indexed_folders(*s->config, false);  // a failed save is not fatal here
        resume_background_workers(app);
        if (!cleared.ok()) return plain_storage_error(cleared.error());
        app.events().emit("indexed-files-cleared", nlohmann::json{{"files_deleted", cleared->files_deleted},
                                                                  {"embeddings_deleted", cleared->embeddings_deleted}});
        return ordered_json{{"files_deleted", cleared->files_deleted},
                            {"embeddings_deleted", cleared->embeddings_deleted}};
      },
      State<state::AppState>{"state"}, AppParam{});
  registry.add(
      "open_path_in_system", CommandMode::Task,
      [](std::string path) -> CommandResult {
        logger::info(kStorageCommandsModule, "Opening path in system: " + path);
        // Only the data folder and its logs folder are ever opened from here.
        auto dir = core::resolve_app_data_dir();
        std::error_code ec;
        // Resolves links and ".." without requiring that the path exists. Both sides of the
        // comparison below get this treatment, so different spellings of one folder match.
        const fs::path given = fs::weakly_canonical(path, ec);
        bool allowed = false;
        if (dir.ok() && !ec) {
          for (const fs::path& p : {*dir, *dir / core::kLogsDir}) {
            std::error_code pc;
            // The paths must be equal; lying inside is not enough. If the data folder is /d, then
            // "/d/x/.." resolves to /d and is accepted, while a file /d/x is refused. An
            // unresolved data folder or path leaves allowed false.
            if (fs::weakly_canonical(p, pc) == given && !pc) allowed = true;
          }
        }
        if (!allowed) return core::Error("Failed to open path: not the data or logs folder: " + path);
        // Opens the resolved path that was compared above, not the text the page sent.
        auto opened = shell::open_local_path(given);
        if (!opened.ok()) return opened.error().context("Failed to open path");
        return ordered_json(nullptr);
      },
      Arg<std::string>{"path"});
}

}  // namespace velmor::commands
