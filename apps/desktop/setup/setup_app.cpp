#include "setup/setup_app.h"

#include "core/cpus.h"
#include "core/event_sink.h"
#include "core/task_pool.h"
#include "cron_runner/cron_runner.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "core/paths.h"
#include "python_runtime/app_runtime.h"
#include "secrets/secret_store.h"
#include "setup/local_models_setup.h"
#include "setup/resources.h"
#include "setup/startup.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/automation_run.h"
#include "shell/exit_rules.h"
#include "shell/startup_marks.h"
#include "state/app_state.h"
#include "updater/updater.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace velmor::setup {

void on_tray_select(shell::App& app, std::string_view id) {
  if (id == kTrayShow) {
    app.show_main_window();
  } else if (id == kTrayNewChat) {
    app.show_main_window();
    app.events().emit("tray-new-chat", nullptr);
  } else if (id == kTrayQuit) {
    shell::quitting_flag().store(true, std::memory_order_release);
    app.request_exit(shell::kExitOk);
  }
}

void start_behind_window(shell::App& app) {
  if (auto work = app.states().get<BehindWindowWork>()) {
    for (auto& job : work->jobs) job();
    work->jobs.clear();
  }
  auto state = app.states().get<state::AppState>();
  if (!state || !state->python) return;
  shell::startup_mark("python-setup");
  app.pool().spawn_dedicated([python = state->python, options = state->python_setup, &events = app.events()] {
    // A first start makes the venv meanwhile: the window's own start goes first.
    (void)core::yield_this_thread_to_others();
    python_runtime::init_python_runtime(*python, options, events);
    python->end_setup();
    shell::startup_mark("python-ready");
  });
}

core::Status setup_app(shell::App& app, std::shared_ptr<secrets::SecretStore> secrets) {
  // The updater's settings and the slot of the update the last check found.
  auto pending = std::make_shared<updater::PendingUpdate>(
      updater::build_updater_settings(shell::AppContext{}.version, shell::automation_run()));
  app.states().manage(pending);

  shell::startup_mark("setup");
  logger::logger_ensure_init();
  std::cout << "Logger initialized" << std::endl;
  shell::startup_mark("logger");
  updater::log_environment_overrides(pending->settings());
  // Before anything reads the resources: a swap an earlier run left half-way
  // is finished or rolled back. One that cannot be settled is logged with its
  // cause where it failed; the start goes on with the root as it is.
  if (const updater::Recovery recovery = updater::recover_interrupted_installs(pending->settings());
      recovery.failed > 0)
    logger::error(std::string(kStartupModule),
                  fmt::format("{} interrupted update(s) could not be settled; the start goes on with the install "
                              "root as it is",
                              recovery.failed));

  // An installed copy reads its prompts, scripts and cache from the install root.
  const auto resources = resolve_resource_dir();
  init_embeddings_cache_from_resources(resources.ok() ? std::optional(*resources) : std::nullopt);
  init_prompts_dir(resources);
  shell::startup_mark("resources");

  // The document scripts' Python runtime; a failure is the window's to show.
  auto python = std::make_shared<python_runtime::PythonRuntimeSlot>();
  python_runtime::PythonSetupOptions python_setup;
  {
    auto data_dir = core::resolve_app_data_dir();
    python_setup = python_runtime::app_python_setup_options(
        data_dir.ok() ? *data_dir : std::filesystem::path("."),
        resources.ok() ? python_runtime::shipped_scripts_dir(*resources) : python_runtime::source_scripts_dir());
    // Made behind the window (start_behind_window); the tools wait for it.
    python->begin_setup();
  }

  // Cancelled when the application ends: stops the background loops. The
  // scheduled-prompt runner gets a child of it; the token is the last
  // managed state.
  auto cron = std::make_shared<CronCancelToken>();

  BackEndOptions back_end;
  back_end.app_version = shell::AppContext{}.version;
  back_end.secrets = std::move(secrets);
  back_end.stop = cron->token;
  back_end.python = python;
  back_end.python_setup = python_setup;
  back_end.config_ready = [&app] { app.let_calls_through({"get_config"}); };
  back_end.start_failed = [&app](const std::string& message) { app.refuse_calls_after_failed_start(message); };
  VELMOR_TRY(start_back_end(app, app.pool(), std::move(back_end)));
  shell::startup_mark("back-end");

  // The scheduled-prompt runner lives until the token is cancelled at exit.
  app.pool().spawn_dedicated([&app, token = cron->token.child()] { cron_runner::run_cron_runner(app, token); });

  app.states().manage(std::move(cron));

  shell::TrayMenu tray;
  tray.tooltip = "Velmor Desktop";
  tray.items = {{std::string(kTrayShow), "Mostrar Velmor"},
                {std::string(kTrayNewChat), "Nuevo Chat"},
                {"", ""},
                {std::string(kTrayQuit), "Salir"}};
  tray.on_select = [&app](std::string_view id) { on_tray_select(app, id); };
  auto tray_made = app.create_tray(std::move(tray));
  shell::startup_mark("tray");
  return tray_made;
}

}  // namespace velmor::setup
