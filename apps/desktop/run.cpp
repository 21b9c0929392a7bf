#include "run.h"
#include "core/process.h"

#include "commands/commands.h"
#include "core/event_sink.h"
#include "initialize/wipe.h"
#include "ipc/dispatcher.h"
#include "secrets/libsecret_store.h"
#include "secrets/timed_store.h"
#include "setup/resources.h"
#include "setup/setup_app.h"
#include "setup/startup.h"
#include "shell/app_context.h"
#include "shell/automation_run.h"
#include "shell/exit_rules.h"
#include "shell/gtk_shell.h"
#include "shell/single_instance.h"
#include "shell/startup_failure.h"
#include "shell/startup_marks.h"
#include "updater/updater.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velmor::desktop {

using shell::App;
using shell::AppContext;
using shell::build_app_context_on_own_thread;
using shell::kExitOk;
using shell::kExitShellFailed;
using shell::kExitStartupFailed;
using shell::run_gtk_shell;
using shell::ShellHooks;
using shell::ShellOptions;
using shell::single_instance_dir;
using shell::SingleInstance;

namespace {

// How long the end of the process may take after the window has gone.
constexpr std::chrono::seconds kProcessEndLimit{20};

// Told to the page while the user's keyring call waits on the keyring's prompt.
constexpr std::string_view kKeyringPromptEvent = "keyring-prompt";

// Clears the stored data before anything else is built. False when the wipe
// failed (its line is then on standard error).
bool init_mode_start() {
  std::cout << "Init mode detected: clearing all application data..." << std::endl;
  auto wiped = initialize::wipe_application_data();
  if (!wiped.ok()) {
    std::cerr << "Failed to clear application data: " << wiped.error().message() << std::endl;
    return false;
  }
  std::cout << "All data cleared. Continuing with fresh setup..." << std::endl;
  return true;
}

// Stops the scheduled-prompt runner, when its token is managed.
void cancel_cron_runner(App& app) {
  if (auto cron = app.states().get<setup::CronCancelToken>()) cron->token.cancel();
  setup::stop_file_watchers(app.states());
}

// Starts this program again with the arguments it was given.
void restart_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  // The install root's program: after an update /proc/self/exe names the
  // replaced file, which would start the old version again.
  const std::filesystem::path& program = updater::program_at_start();
  // The program's own settings were taken out of the environment at start:
  // the new run gets them back, less the library paths this run chose.
  std::vector<std::string> own = core::sealed_own_settings();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& entry : own) {
    bool chosen = false;
    for (const std::string& name : setup::installed_library_variables())
      chosen = chosen || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    if (!chosen) envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  ::execve(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data(), envp.data());
  std::cerr << "Failed to restart: " << std::strerror(errno) << std::endl;
}

// Keeps the single-instance guard until the process itself has ended.
void hold_until_process_end(SingleInstance instance) {
  static auto* kept = new std::optional<SingleInstance>();  // never destroyed, on purpose
  kept->emplace(std::move(instance));
}

// The last resort after a quit: every background loop ends on the quit's
// cancellation, but should a task still hold the end up past `limit`, the
// process ends with `status` all the same.
void end_process_within(std::chrono::seconds limit, int status) {
  // A detached thread of its own: what it guards against is the pool's tasks
  // holding the end up, and the pool ends before the statics it outlives.
  std::thread([limit, status] {
    // A plain sleep: the process's static objects (the clocks among them)
    // are being destroyed meanwhile, and nothing ever needs to wake this.
    std::this_thread::sleep_for(limit);
    std::cerr << "The process did not end within " << limit.count() << " s of the quit: ending it now" << std::endl;
    std::_Exit(status);
  }).detach();
}

}  // namespace

bool has_init_flag(const std::vector<std::string_view>& args) {
  for (std::string_view arg : args)
    if (arg == "--init") return true;
  return false;
}

RunOptions parse_run_options(const std::vector<std::string_view>& args) {
  RunOptions options;
  for (std::string_view arg : args)
    if (arg == "--automation") options.automation = true;
  return options;
}

int run(bool init_mode, const RunOptions& options) {
  shell::startup_mark("run");
  (void)updater::program_at_start();  // before an update can replace the file
  shell::set_automation_run(options.automation);
  // Before any secret is read.
  (void)shell::apply_core_dump_rule(options.automation);
  core::allow_address_overrides(options.automation);
  setup::use_installed_libraries();
  // Before any thread or library starts: the web view's helper processes
  // are started from this environment and must not get our settings.
  core::seal_own_settings();
  // The single-instance guard comes before the wipe: a second "--init" launch
  // must not delete the files of the instance that is running.
  std::optional<SingleInstance> instance;
  if (auto dir = single_instance_dir(); dir.ok()) {
    auto claimed = SingleInstance::claim(*dir, AppContext{}.identifier);
    if (claimed.ok() && !claimed->primary()) return kExitOk;  // the running window came to the front
    if (claimed.ok()) instance.emplace(std::move(*claimed));
    else std::cerr << "Warning: no single-instance guard: " << claimed.error().full_message() << std::endl;
  }

  if (init_mode && !init_mode_start()) return kExitStartupFailed;

  shell::startup_mark("instance-claimed");
  auto context = build_app_context_on_own_thread();
  shell::startup_mark("app-context");
  if (!context.ok()) {
    std::cerr << "The generated application context failed during creation: " << context.error().full_message()
              << std::endl;
    return kExitShellFailed;
  }

  ipc::CommandRegistry registry;
  commands::register_all_commands(registry);
  shell::startup_mark("commands-registered");

  ShellOptions shell_options;
  shell_options.automation = options.automation;
  shell_options.startup_probe = shell::startup_marks_enabled();

  ShellHooks hooks;
  hooks.setup = [](App& app) {
    // The keyring is reached only through a time limit: it may prompt or hang.
    auto store = std::make_shared<secrets::TimedSecretStore>(std::make_shared<secrets::LibsecretStore>(),
                                                             secrets::kSecretCallLimit);
    // The sign-in dialog asks the user to answer the keyring's window meanwhile.
    store->set_user_prompt_listener([&events = app.events()](bool waiting) {
      events.emit(kKeyringPromptEvent, nlohmann::json{{"waiting", waiting}});
    });
    return setup::setup_app(app, std::move(store));
  };
  hooks.after_window_shown = setup::start_behind_window;
  hooks.on_main_window_destroyed = [](App& app) {
    setup::track_app_close_detached(app.states(), app.pool());
    setup::disconnect_external_servers_detached(app.states(), app.pool());
    cancel_cron_runner(app);
  };
  hooks.on_final_exit = [](App& app) {
    cancel_cron_runner(app);
    setup::disconnect_external_servers(app.states());
  };

  auto exit = run_gtk_shell(*context, shell_options, std::move(hooks), std::move(registry),
                            instance ? &*instance : nullptr);
  if (!exit.ok()) {
    // The start's own failure was told on standard error and in its window.
    if (exit.error().payload<shell::StartupFailure>() != nullptr) return kExitStartupFailed;
    std::cerr << "Failed to build the application: " << exit.error().full_message() << std::endl;
    return kExitShellFailed;
  }
  if (exit->restart) {
    instance.reset();
    restart_process();
    return kExitStartupFailed;
  }
  // The guard goes with the process, not before it: the end of the process
  // still waits for its last tasks, and a copy started meanwhile must not
  // open the same data folder. The system drops the lock when we are gone.
  if (instance) hold_until_process_end(std::move(*instance));
  end_process_within(kProcessEndLimit, exit->status);
  return exit->status;
}

}  // namespace velmor::desktop
