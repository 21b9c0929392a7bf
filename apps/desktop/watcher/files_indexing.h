#pragma once
// How the program reaches the local-files services: the handles they take
// from the managed states, the files provider's factory for the pipeline,
// the watchers started with the program and the run after new folders.

#include "state/app_state.h"
#include "sync_v2/files/file_operations.h"
#include "sync_v2/files/watchers.h"

#include <memory>
#include <string>
#include <vector>

namespace velmor::ipc {
class AppHandle;
}
namespace velmor::core {
class TaskPool;
}

namespace velmor::watcher {

sync_v2::files::WatcherServices watcher_services(ipc::AppHandle& app, const state::AppState& s);

// The pipeline's components come from `pipeline`, built on first use.
sync_v2::files::FileOperationDeps file_operation_deps(ipc::AppHandle& app, const state::AppState& s,
                                                      state::PipelineState& pipeline);

// Registers the files integration's provider factory.
void register_files_provider(std::shared_ptr<state::AppState> s, state::PipelineState& pipeline);

// Starts the configured folders' watchers on a background task, when
// automatic indexing is on and there are folders.
void start_folder_watchers(ipc::AppHandle& app, std::shared_ptr<state::AppState> s, core::TaskPool& pool);

// The watchers follow the folder list: a removed folder's watcher stops,
// and added folders are watched under the rules of the watchers started
// with the program.
void follow_folder_list(ipc::AppHandle& app, std::shared_ptr<state::AppState> s,
                        const std::vector<std::string>& added, const std::vector<std::string>& removed);

// ["/a", "/b"]
std::string bracket_list(const std::vector<std::string>& items);

// After new folders were added: logs and starts one files run on a
// background task.
void trigger_files_run_for_new_folders(ipc::AppHandle& app, const std::vector<std::string>& folders,
                                       core::TaskPool& pool);

// After folders' filters changed: their next run walks them again; with
// `start_run`, one files run starts on a background task.
void apply_changed_filters(ipc::AppHandle& app, state::AppState& s, const std::vector<std::string>& folders,
                           bool start_run, core::TaskPool& pool);

}  // namespace velmor::watcher
