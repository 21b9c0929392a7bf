#pragma once
// The back-end part of the setup hook: the core services, the configuration
// handle with the start-up model client, telemetry, the application state
// and the managed states, in this order.

#include "core/cancellation.h"
#include "core/result.h"
#include "state/app_state.h"
#include "state/core_services.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::secrets {
class SecretStore;
}
namespace velmor::ipc {
class AppHandle;
class ManagedStates;
}
namespace velmor::core {
class TaskPool;
}
namespace velmor::python_runtime {
class PythonRuntimeSlot;
}

namespace velmor::setup {

inline constexpr std::string_view kStartupModule = "startup";

// Start-up work that reads much of the database (its full check, the
// vector copy's first fill): start_back_end leaves it here, as a managed
// state, for the shell to start once the window is up.
struct BehindWindowWork {
  std::vector<std::function<void()>> jobs;
};

struct BackEndOptions {
  std::string app_version;
  // Where the configuration's secrets live.
  std::shared_ptr<secrets::SecretStore> secrets;
  // Cancelled when the application ends; stops the telemetry flush loop,
  // the remote configuration's refresh and the integration scheduler.
  core::CancellationToken stop = core::CancellationToken::none();
  // The Python runtime of the set-up step, for AppState and the documents tools.
  std::shared_ptr<python_runtime::PythonRuntimeSlot> python;
  python_runtime::PythonSetupOptions python_setup;
  // Called once the configuration state (what get_config reads: the
  // configuration handle, the store and the configuration notices) is
  // published, while the application state is still being built.
  std::function<void()> config_ready;
  // Called with the failure window's text when the core services fail,
  // before start_back_end returns the failure: the page's calls are
  // answered with it.
  std::function<void(const std::string&)> start_failed;
  // The CPUs the embedding instances share; 0: those this process may use.
  std::size_t embedding_cpus = 0;
};

// The core services, or, after the standard-error line of the failure, an
// error whose payload is the failure window's shell::StartupFailure: the
// shell shows that window and the process ends with status 1.
core::Result<state::CoreServices> start_core_services(
    secrets::SecretStore& secrets, const std::function<void(const std::string&)>& start_failed = nullptr);

// Builds the application state from the core services and registers the
// managed states. The telemetry flush loop runs on `pool`. Fails as
// start_core_services does when the core services fail.
core::Status start_back_end(ipc::AppHandle& app, core::TaskPool& pool, BackEndOptions options);

// The configuration handle: saves whole, secrets to `secrets`. Empties the
// system models in memory when a back end is configured (they are installed
// after sign-in).
std::shared_ptr<config::ConfigAccess> make_config_handle(config::AppConfig configuration,
                                                             std::shared_ptr<secrets::SecretStore> secrets);

// Starts the telemetry client when a back-end address is configured: its
// flush loop on `pool` and the "app_launch" event. None otherwise, or when
// the address is not acceptable (logged).
std::shared_ptr<telemetry::TelemetryClient> start_telemetry(config::ConfigAccess& config,
                                                            std::shared_ptr<auth::TokenManager> tokens,
                                                            const std::string& app_version, core::TaskPool& pool,
                                                            const core::CancellationToken& stop);

// Stops every folder watcher, so their threads end before the pool does.
void stop_file_watchers(ipc::ManagedStates& states);

// How long the "app_close" send may hold up the end of the process.
inline constexpr std::chrono::seconds kAppCloseLimit{3};

// Sends "app_close" with the session's length on a detached task, when
// telemetry exists; for the window's final destruction. The send is aborted
// after kAppCloseLimit.
void track_app_close_detached(ipc::ManagedStates& states, core::TaskPool& pool);

// Stops every external server on a detached task, then logs it; for the
// window's final destruction.
void disconnect_external_servers_detached(ipc::ManagedStates& states, core::TaskPool& pool);
// The same, waited for (after a detached stop still under way): the last
// step before the process ends, so no server is left to die with it.
void disconnect_external_servers(ipc::ManagedStates& states);

}  // namespace velmor::setup
