// The update commands: ask the manifest for a newer version, then download,
// verify and install it and restart into it.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "logger/logger.h"
#include "core/event_sink.h"
#include "shell/app.h"
#include "shell/exit_rules.h"
#include "state/app_state.h"
#include "updater/updater.h"

#include <thread>

namespace velmor::commands {

using PendingPtr = std::shared_ptr<updater::PendingUpdate>;

namespace {

// What the user reads when the manifest could not be reached at all; other
// failures keep their detail.
constexpr std::string_view kNoConnection =
    "No hay conexión a internet: no se pudo buscar actualizaciones. Revisa tu conexión e inténtalo de nuevo.";

core::Error check_failure(const core::Error& error) {
  if (error.is(core::ErrorKind::Connect) || error.is(core::ErrorKind::Timeout))
    return core::Error(std::string(kNoConnection), error.kind());
  return error;
}

}  // namespace

void register_update_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "check_for_update", CommandMode::Task,
      [](AppStatePtr s, PendingPtr pending) -> CommandResult {
        bool developer_mode = false;
        s->config->read([&](const config::AppConfig& c) { developer_mode = c.developer_mode; });
        const core::HttpClient http = s->http_client ? *s->http_client : core::HttpClient();
        auto found = updater::check_for_update(http, pending->settings(), developer_mode);
        if (!found.ok()) {
          logger::warn("updater", "Update check failed: " + found.error().full_message());
          return check_failure(found.error());
        }
        if (!*found) {
          pending->replace(std::nullopt);
          return ordered_json(nullptr);
        }
        ordered_json answer = ordered_json::object();
        answer["version"] = (*found)->version;
        answer["body"] = (*found)->body ? ordered_json(*(*found)->body) : ordered_json(nullptr);
        pending->replace(std::move(*found));
        return answer;
      },
      State<state::AppState>{"state"}, State<updater::PendingUpdate>{"pending"});

  registry.add(
      "install_update", CommandMode::Task,
      [](PendingPtr pending, ipc::AppHandle& app) -> CommandResult {
        // Taken out first: a second install at the same time finds none.
        auto update = pending->take();
        if (!update) return core::Error("No pending update");
        const updater::UpdaterSettings& settings = pending->settings();
        auto package = updater::download_update(
            core::HttpClient(), settings, *update,
            [&app](std::uint64_t chunk, std::optional<std::uint64_t> total) {
              nlohmann::json progress = nlohmann::json::object();
              progress["chunk_length"] = chunk;
              progress["content_length"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
              app.events().emit("update-progress", progress);
            });
        if (!package.ok()) return package.error();
        if (auto installed = updater::install_package(settings, *update, *package); !installed.ok())
          return installed.error();
        // The new program starts in this process; the answer only comes
        // when the restart did not happen.
        if (auto* shell_app = dynamic_cast<shell::App*>(&app)) {
          shell::request_final_exit(*shell_app, shell::kRestartExitCode);
          std::this_thread::sleep_for(settings.restart_wait);
        }
        return core::Error("The update was installed; restart Velmor to use it");
      },
      State<updater::PendingUpdate>{"pending"}, AppParam{});
}

}  // namespace velmor::commands
