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
  // Prints "velmor-startup-probe: first-paint" once the page has painted
  // (for the start-up benchmark).
  bool startup_probe = false;
};

struct ShellHooks {
  // Runs once on the main thread before the window is shown; an error ends
  // the start-up.
  std::function<core::Status(App&)> setup;
  // Runs once on the main thread when the main loop has shown the window:
  // start-up work kept out of the window's way starts here.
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
