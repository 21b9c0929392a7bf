// The folder watchers, the clean-up of vanished files, re-embedding one file
// and indexing chosen files.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/preview_access.h"
#include "logger/logger.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/file_operations.h"
#include "sync_v2/files/watchers.h"
#include "watcher/files_indexing.h"

#include <string>
#include <vector>

namespace velmor::commands {
namespace {

using PipelineStatePtr = std::shared_ptr<state::PipelineState>;

// Module tag of the warnings about paths that index_files refuses.
constexpr std::string_view kIndexFilesModule = "file_indexing";

}  // namespace

// Registers the command that indexes chosen files, filtering them before the indexer sees them.
void register_index_files_command(ipc::CommandRegistry& registry) {
  registry.add(
      "index_files", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, PipelineStatePtr p, std::vector<std::string> paths) -> CommandResult {
        // Only files the path rule lets into the index; the others are named in the log.
        std::vector<std::string> accepted;
        // A refused path does not fail the request. Of three paths with one refused, the other two
        // go on, in their order, and the third leaves a warning.
        for (const std::string& path : paths) {
          auto file = indexable_local_path(*s, path);
          if (file.ok()) accepted.push_back(file->string());
          else logger::warn(kIndexFilesModule, "Refusing to index: " + file.error().full_message());
        }
        // If nothing was accepted, index_files still runs, with an empty list. An error from it
        // leaves the handler here; otherwise its count becomes the reply.
        VELMOR_ASSIGN_OR_RETURN(std::uint64_t indexed,
                                sync_v2::files::index_files(watcher::file_operation_deps(app, *s, *p), accepted));
        return ordered_json(indexed);
      },
      AppParam{}, State<state::AppState>{"state"}, State<state::PipelineState>{"pipelineState"},
      Arg<std::vector<std::string>>{"filePaths"});
}

void register_regenerate_embeddings_command(ipc::CommandRegistry& registry) {
  registry.add(
      "regenerate_file_embeddings", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, PipelineStatePtr p, std::string path) -> CommandResult {
        // The dependencies are put together for this one call from the handle and the two states.
        // The result of regenerate_file_embeddings is returned directly as the reply.
        return sync_v2::files::regenerate_file_embeddings(watcher::file_operation_deps(app, *s, *p), path);
      },
      AppParam{}, State<state::AppState>{"state"}, State<state::PipelineState>{"pipelineState"},
      Arg<std::string>{"filePath"});
}

void register_files_watcher_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "start_file_watcher", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, std::string folder) -> CommandResult {
        // A successful start carries no data, so the page gets null; only a failure gives it
        // something to read.
        return null_or_error(sync_v2::files::start_watcher_for_folder(watcher::watcher_services(app, *s), folder));
      },
      AppParam{}, State<state::AppState>{"state"}, Arg<std::string>{"folderPath"});

  registry.add(
      "stop_file_watcher", CommandMode::Task,
      [](AppStatePtr s, std::string folder) -> CommandResult {
        // Nothing is reported back from stop, so the reply is null whether or not a watcher for
        // the folder was running.
        s->watchers->stop(folder);
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderPath"});

  // Reads the same watchers object that stop_file_watcher acts on, so a list fetched after a stop
  // reflects it.
  registry.add(
      "get_active_watchers", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ordered_json(s->watchers->folders()); },
      State<state::AppState>{"state"});

  registry.add(
      "cleanup_deleted_files", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // Uses the store and the configuration together; the reply is the number of removed files,
        // or the error that ended the clean-up.
        VELMOR_ASSIGN_OR_RETURN(std::int64_t removed, sync_v2::files::cleanup_deleted_files(*s->store, *s->config));
        return ordered_json(removed);
      },
      State<state::AppState>{"state"});
}

}  // namespace velmor::commands
