#pragma once
// The GTK shell: builds the window with its web view, the IPC bridge, the
// tray and the single-instance listener, runs the setup hook and the event
// loop. GTK and WebKit stay inside the shell's sources.

#include "core/result.h"
#include "ipc/dispatcher.h"
#include "shell/app.h"
#include "shell/app_context.h"

#include <functional>


namespace velmor::shell {

class SingleInstance;

struct ShellOptions {
  // WebDriver sessions may drive the web context (test runs only); the page
  // then runs in the driver's windows, not in the main window.
  bool automation = false;
  // Prints "velmor-startup-probe: first-paint" once the page has painted,
  // with the page's own marks then and once the start has settled (for the
  // start-up benchmark; the start's other marks are startup_marks.h's).
  bool startup_probe = false;
};

struct ShellHooks {
  // Runs once, on a thread of its own, while the window is shown and its page
  // loads; the page's calls wait for it, but for those of the commands it
  // lets through (App::let_calls_through). GTK is reached only through the
  // App (the tray) and the start-up failure dialog. An error ends the
  // start-up.
  std::function<core::Status(App&)> setup;
  // Runs once on the main thread after the setup hook, a second after the
  // page's first load has ended (ten after the hook at the latest): start-up
  // work kept out of the window's way starts here.
  std::function<void(App&)> after_window_shown;
  // The main window was destroyed (the application is ending).
  std::function<void(App&)> on_main_window_destroyed;
  // The event loop is about to end.
  std::function<void(App&)> on_final_exit;
};

struct ShellExit {
  int status = 0;
  bool restart = false;
};

// Fails when the shell cannot be built (no display, a failing setup hook).
core::Result<ShellExit> run_gtk_shell(const AppContext& context, const ShellOptions& options, ShellHooks hooks,
                                      ipc::CommandRegistry registry, SingleInstance* instance);

}  // namespace velmor::shell
