/*
 * Connects the program's managed state to the local-files services. The first functions gather
 * handles from AppState and PipelineState into the structs those services take, leaving the costly
 * pipeline components to a callback. The others start and stop folder watchers as the
 * configuration asks, and start files runs on the task pool. Background tasks hold the AppHandle
 * by reference and are detached, so it must outlive them.
 */
#include "watcher/files_indexing.h"

#include "auth/token_manager.h"
#include "config/config_access.h"
#include "core/task_pool.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "pipeline_runner/pipeline_runner.h"
#include "vision/vision_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::watcher {
namespace files = sync_v2::files;

// The event sink is passed as a plain address, so app must outlive the returned struct and its
// copies.
files::WatcherServices watcher_services(ipc::AppHandle& app, const state::AppState& s) {
  files::WatcherServices out;
  out.events = &app.events();
  out.config = s.config;
  out.pending = s.pending_changes;
  out.registry = s.watchers;
  return out;
}

// The returned parts callback captures s and pipeline by reference, so both must outlive the
// result and its copies. Nothing is built for it here: the components are asked for when the
// callback is called.
files::FileOperationDeps file_operation_deps(ipc::AppHandle& app, const state::AppState& s,
                                             state::PipelineState& pipeline) {
  files::FileOperationDeps deps;
  deps.store = s.store;
  deps.config = s.config;
  deps.pending = s.pending_changes;
  deps.events = &app.events();
  deps.pool = pipeline.pool;
  // The choice is copied out of the read so that the client, which is handed the configuration
  // itself, is built after the read has ended. Without a client the field stays unset and the
  // dependencies are still returned.
  bool cloud_captions = false;
  s.config->read([&](const config::AppConfig& c) {
    cloud_captions = c.rag.image_captioning_provider == config::ImageCaptioningProvider::Gpt4oVision;
  });
  if (cloud_captions) {
    auto tokens = app.states().get<state::TokenManagerState>();
    auto client = vision::vision_client_ok(
        vision::create_vision_client({s.config, tokens ? tokens->manager : nullptr}));
    if (client) deps.vision_client = client->client;
  }
  deps.parts = [&s, &pipeline]() -> core::Result<files::IndexingParts> {
    auto built = pipeline.cell.get_or_try_init([&] { return pipeline_runner::init_pipeline_components(s, pipeline); });
    if (!built.ok()) return std::move(built).error();
    const state::PipelineComponents* parts = *built;
    files::IndexingParts out;
    out.processor = parts->processor;
    // Looks the storage up at call time and gives null when there is none for local files. It
    // keeps a plain pointer to the components, so they must outlive it.
    out.file_storage = [parts]() -> std::shared_ptr<pipeline::ItemStorage> {
      auto it = parts->storages.find(pipeline::SourceType::LocalFile);
      return it == parts->storages.end() ? nullptr : it->second;
    };
    return out;
  };
  return deps;
}

// The factory shares ownership of the state but holds the pool as a plain pointer, so the pool
// must outlive the registration. A store in the context wins over the one in the state. The
// configuration comes from the context as a separate argument, and deps.config, deps.events and
// deps.parts stay at their defaults.
void register_files_provider(std::shared_ptr<state::AppState> s, state::PipelineState& pipeline) {
  core::TaskPool* pool = pipeline.pool;
  pipeline.providers->add(
      pipeline::IntegrationType::Files,
      [s, pool](const pipeline::ProviderContext& context) -> core::Result<std::shared_ptr<pipeline::SyncProvider>> {
        files::FileOperationDeps deps;
        deps.store = context.store ? context.store : s->store;
        deps.pending = s->pending_changes;
        deps.pool = pool;
        deps.vision_client = context.vision_client;
        return std::shared_ptr<pipeline::SyncProvider>(files::files_provider_for(context.config, deps));
      });
}

namespace {

void watch_in_background(ipc::AppHandle& app, std::shared_ptr<state::AppState> s, std::vector<std::string> folders,
                         core::TaskPool& pool) {
  bool enabled = false;
  s->config->read([&](const config::AppConfig& c) { enabled = c.auto_indexing_enabled; });
  if (!enabled || folders.empty()) return;
  // The task owns a copy of the folder list and a share of the state, since the caller's own are
  // gone by the time it runs.
  pool.spawn([&app, s, folders] { files::autostart_watchers(watcher_services(app, *s), folders); }).detach();
}

}  // namespace

// The paths are copied out first because watch_in_background reads the configuration again; the
// two reads follow one another and are not nested.
void start_folder_watchers(ipc::AppHandle& app, std::shared_ptr<state::AppState> s, core::TaskPool& pool) {
  std::vector<std::string> folders;
  s->config->read([&](const config::AppConfig& c) {
    for (const auto& f : c.folders) folders.push_back(f.path);
  });
  watch_in_background(app, std::move(s), std::move(folders), pool);
}

// Removals come first, so a folder in both lists is stopped and then watched again. Stopping does
// not depend on the automatic indexing setting; only starting does.
void follow_folder_list(ipc::AppHandle& app, std::shared_ptr<state::AppState> s,
                        const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  if (!s || !s->watchers) return;
  for (const std::string& folder : removed) s->watchers->stop(folder);
  bool enabled = false;
  s->config->read([&](const config::AppConfig& c) { enabled = c.auto_indexing_enabled; });
  // Within the command: no task is left behind to outlive the window.
  if (enabled && !added.empty()) files::autostart_watchers(watcher_services(app, *s), added);
}

// Each item is written as a JSON string, so quotes and backslashes in a path are escaped, and an
// empty list gives []. Items must be valid UTF-8, because dump() throws on other bytes by default.
std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + nlohmann::json(items[i]).dump();
  return out + "]";
}

namespace {

void spawn_files_run(ipc::AppHandle& app, core::TaskPool& pool) {
  // Without the embedding model the components cannot be built: that is
  // known now, and no task is left behind to outlive its caller.
  auto s = app.states().get<state::AppState>();
  if (!s || !s->embeddings) {
    logger::error("config", "Failed to initialize pipeline: EmbeddingsManager not available");
    return;
  }
  pool.spawn_blocking([&app] {
        auto outcome = pipeline_runner::run_pipeline(app, pipeline::IntegrationType::Files,
                                                     pipeline_runner::TriggerSource::PipelineCommands);
        if (outcome.ok()) {
          logger::info("config", "Auto-indexing via pipeline completed");
          return;
        }
        // A failed run is announced from here with success set to false and the error's message;
        // after a successful one this task only logs.
        const core::Error& error = outcome.error();
        app.events().emit(pipeline_runner::kCompletedEvent,
                          {{"integration", "files"}, {"success", false}, {"errors", {error.message()}}});
        logger::warn("config", "Auto-indexing via pipeline failed: " + error.message());
      })
      .detach();
}

}  // namespace

// The list decides whether a run starts and what is logged, but it is not passed on: three new
// folders start one run of the whole files integration.
void trigger_files_run_for_new_folders(ipc::AppHandle& app, const std::vector<std::string>& folders,
                                       core::TaskPool& pool) {
  if (folders.empty()) return;
  logger::info("config",
               fmt::format("Triggering files pipeline for {} new folder(s): {}", folders.size(), bracket_list(folders)));
  spawn_files_run(app, pool);
}

void apply_changed_filters(ipc::AppHandle& app, state::AppState& s, const std::vector<std::string>& folders,
                           bool start_run, core::TaskPool& pool) {
  if (folders.empty()) return;
  // The next run walks these folders again, so files that no longer pass
  // leave the index and newly allowed ones join it.
  if (s.pending_changes)
    for (const std::string& folder : folders) s.pending_changes->changes_lost(folder);
  // The folders are marked before this test. Without a run now the marks wait for the next one;
  // with a run they are in place before its task is spawned.
  if (!start_run) return;
  logger::info("config", fmt::format("Triggering files pipeline for {} folder(s) with changed filters: {}",
                                     folders.size(), bracket_list(folders)));
  spawn_files_run(app, pool);
}

}  // namespace velmor::watcher
