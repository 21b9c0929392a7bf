#pragma once
// The managed states through which commands and background tasks reach the
// long-lived services. The setup hook builds each once; none is replaced.
// Copying a state copies its handles, not the services.

#include "core/clock.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/once_cell.h"
#include "core/result.h"
#include "core/semaphore.h"
#include "state/embedding_progress.h"
#include "llm_client/llm_client.h"
#include "llm_client/model_service.h"
#include "pipeline/pipeline_coordinator.h"
#include "pipeline/provider_registry.h"
#include "python_runtime/setup.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
class ViewManager;
}
namespace velmor::secrets {
class SecretStore;
}
namespace velmor::telemetry {
class TelemetryClient;
}
namespace velmor::settings {
class PinAttempts;
}
namespace velmor::auth {
class TokenManager;
}
namespace velmor::remote_config {
class RemoteConfigState;
}
namespace velmor::mcp {
class McpManager;
}
namespace velmor::chat_kestrun {
class ApprovalRegistry;
}
namespace velmor::python_runtime {
class PythonRuntimeSlot;
}
namespace velmor::chat {
class ChatCancellationMap;
}
namespace velmor::task_manager {
class TaskManager;
}
namespace velmor::download_manager {
class LocalModels;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}
namespace velmor::search {
class HybridSearch;
}
namespace velmor::scheduler {
class IntegrationScheduler;
}
namespace velmor::mcp_servers::external {
class ExternalServerManager;
}
namespace velmor::plugin_manager {
class PluginManager;
}
namespace velmor::sync_v2::files {
class PendingQueue;
class WatcherRegistry;
}

namespace velmor::calendar {
class GraphCache;
class GraphRateLimiter;
class CacheAccountGuard;
}

namespace velmor::state {

// Wakes the tasks waiting for a model client that can answer.
class ModelReadySignal {
 public:
  explicit ModelReadySignal(core::Clock& clock = core::system_clock()) : clock_(clock) {}
  ModelReadySignal(const ModelReadySignal&) = delete;
  ModelReadySignal& operator=(const ModelReadySignal&) = delete;

  // Call after a ready client was put into the slot.
  void notify_ready();

  // The slot's client once it is ready. The wait starts listening before it
  // looks at the slot, so a client published before the call (or between
  // the look and the wait) is seen at once. Cancelled or TimedOut otherwise.
  core::Result<llm_client::LlmClientPtr> wait_for_ready_client(
      const llm_client::ActiveClientSlot& slot,
      const core::CancellationToken& token = core::CancellationToken::none(),
      core::Clock::time_point deadline = core::Clock::never());

 private:
  core::Clock& clock_;
  core::Mutex mu_;
  core::Condition cond_;
};

// The chat's shared handles, each new and empty.
std::shared_ptr<mcp::McpManager> make_tool_router();
std::shared_ptr<chat_kestrun::ApprovalRegistry> make_approval_registry();
std::shared_ptr<chat::ChatCancellationMap> make_chat_cancellation_map();
std::shared_ptr<python_runtime::PythonRuntimeSlot> make_python_slot();
std::shared_ptr<sync_v2::files::PendingQueue> make_pending_queue();
std::shared_ptr<sync_v2::files::WatcherRegistry> make_watcher_registry();

// The limit of concurrent holders of AppState::concurrency_limit.
inline constexpr std::size_t kConcurrencyLimit = 4;

// What the page's first call (get_config) reads, published before the rest
// of the start so that call is answered while AppState is built.
struct ConfigState {
  static constexpr std::string_view kStateName = "ConfigState";

  std::shared_ptr<store::Store> store;
  std::shared_ptr<velmor::config::ConfigAccess> config;
  // Start-up notices about the configuration file, shown by the page.
  std::vector<std::string> config_notices;
};

// Published once, whole, at the end of the back end's start.
struct AppState {
  static constexpr std::string_view kStateName = "AppState";

  std::shared_ptr<store::Store> store;
  // The configuration; one holder at a time, changed and saved under it.
  std::shared_ptr<velmor::config::ConfigAccess> config;
  // The base Azure OpenAI client of the core services (empty endpoint).
  llm_client::LlmClientPtr base_client;
  // A second store record over the same pool.
  std::shared_ptr<store::Store> second_store;
  std::shared_ptr<core::Semaphore> concurrency_limit;
  // The current model client; sign-in and model switches replace it.
  std::shared_ptr<llm_client::ActiveClientSlot> client_slot;
  std::shared_ptr<ModelReadySignal> model_ready;
  std::shared_ptr<core::HttpClient> http_client;
  // Absent without a back-end address.
  std::shared_ptr<telemetry::TelemetryClient> telemetry;
  // When the state was built; the session's length is measured from it.
  core::Clock::time_point start_instant;

  // Where the configuration's secrets live (the desktop's keyring).
  std::shared_ptr<secrets::SecretStore> secrets;
  // The back-off of the advanced-settings PIN.
  std::shared_ptr<settings::PinAttempts> pin_attempts;
  // Start-up notices about the configuration file, shown by the page.
  std::vector<std::string> config_notices;

  // The tools the chat offers: the router over the built-in servers.
  std::shared_ptr<mcp::McpManager> tools = make_tool_router();
  // Hands the web tools a new search key (kept in memory only); may be empty.
  std::function<void(const std::string&)> set_web_search_key;
  // The tool calls that wait for the user's decision.
  std::shared_ptr<chat_kestrun::ApprovalRegistry> approvals = make_approval_registry();
  // The token of the turn running in each chat thread.
  std::shared_ptr<chat::ChatCancellationMap> chat_cancellations = make_chat_cancellation_map();
  // The document scripts' runtime, shared with the documents tools; empty
  // when the set-up failed, until retry_python_init succeeds.
  std::shared_ptr<python_runtime::PythonRuntimeSlot> python = make_python_slot();
  // What the start-up set-up ran with; retry_python_init runs it again.
  python_runtime::PythonSetupOptions python_setup;

  // The registry of background work the window follows.
  std::shared_ptr<task_manager::TaskManager> tasks;
  // The optional local models and libraries: downloads, removal, catalogue.
  std::shared_ptr<download_manager::LocalModels> local_models;
  // The local embedding model's instances; absent until the first-run setup
  // is complete and the model could be loaded.
  std::shared_ptr<embeddings::EmbeddingsManager> embeddings;
  // The progress of the current embedding run, shared with the window.
  std::shared_ptr<EmbeddingProgressState> embedding_progress = std::make_shared<EmbeddingProgressState>();
  // The search over the unified index; built with the embedding model, absent without it.
  std::shared_ptr<search::HybridSearch> hybrid_search;
  // The filter of the visible-files view and its rebuilds.
  std::shared_ptr<store::ViewManager> view_manager;
  // The external tool servers (the router's "ext_" tools) and the plugins
  // that become such servers.
  std::shared_ptr<mcp_servers::external::ExternalServerManager> external_servers;
  std::shared_ptr<plugin_manager::PluginManager> plugins;
  // The local changes the folder watchers recorded for the files runs.
  std::shared_ptr<sync_v2::files::PendingQueue> pending_changes = make_pending_queue();
  // The running folder watchers, keyed by the folder text as given.
  std::shared_ptr<sync_v2::files::WatcherRegistry> watchers = make_watcher_registry();

  // The calendar: the Graph response cache, the limiter over
  // concurrency_limit's permits, and the account the cache holds rows for.
  std::shared_ptr<calendar::GraphCache> graph_cache;
  std::shared_ptr<calendar::GraphRateLimiter> graph_limiter;
  std::shared_ptr<calendar::CacheAccountGuard> calendar_account;
  // The Graph service root (the sign-in settings') and the Outlook web
  // address that calendar_open_event opens events under (https only).
  std::string graph_base;
  std::string outlook_web_base;
  // The Teams web client, for the Teams tools' conversation links.
  std::string teams_web_base;
  // Whether a canonical path is one the user chose in the shell's open
  // dialog (or lies in a chosen folder); unset means none was.
  std::function<bool(const std::filesystem::path&)> picked_by_user;
  // Whether a path is one the save dialog just answered; using it up. Unset
  // means no save dialog answered anything.
  std::function<bool(const std::filesystem::path&)> take_save_target;
};

// The Graph service root of `state`; the sign-in settings' default without
// a state or a root.
std::string graph_base_of(const AppState* state);

// The managed state of the Microsoft token holder.
struct TokenManagerState {
  static constexpr std::string_view kStateName = "TokenManager";
  std::shared_ptr<auth::TokenManager> manager;
};

// The entity tag and feature flags of the last applied remote configuration.
struct RemoteConfigStateHandle {
  static constexpr std::string_view kStateName = "RemoteConfigState";
  std::shared_ptr<remote_config::RemoteConfigState> state;
};

// What the first pipeline run builds: the coordinator and the handles it
// was built from.
struct PipelineComponents {
  std::shared_ptr<pipeline::PipelineCoordinator> coordinator;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<embeddings::EmbeddingProcessor> processor;
  pipeline::StorageRegistry storages;
};

// The indexing pipeline's state: the components, built once by the first
// run (a failed build leaves the cell empty for the next run to try), and
// the provider factories the sources register at start-up.
struct PipelineState {
  static constexpr std::string_view kStateName = "PipelineState";

  core::OnceCell<PipelineComponents> cell;
  std::shared_ptr<pipeline::ProviderRegistry> providers = std::make_shared<pipeline::ProviderRegistry>();
  // The clock of the progress sampling and the retry waits; the pool of
  // the runs' helper tasks.
  core::Clock* clock = &core::system_clock();
  core::TaskPool* pool = &core::default_task_pool();

  // Null until built; never replaced once set.
  const PipelineComponents* components() const { return cell.get(); }
};

// The integration scheduler's cell: empty until the window's first
// successful `scheduler_initialize`, then set for the rest of the process.
struct SchedulerState {
  static constexpr std::string_view kStateName = "SchedulerState";

  explicit SchedulerState(core::CancellationToken stop_token = core::CancellationToken::none())
      : stop(std::move(stop_token)) {}

  // Cancelled when the application ends: the scheduler's loop and event
  // forwarder end with it.
  core::CancellationToken stop;
  core::OnceCell<std::shared_ptr<scheduler::IntegrationScheduler>> cell;
};

// The scheduler once initialised, else null.
inline std::shared_ptr<scheduler::IntegrationScheduler> get_integration_scheduler(const SchedulerState& state) {
  const auto* held = state.cell.get();
  return held ? *held : nullptr;
}

}  // namespace velmor::state
