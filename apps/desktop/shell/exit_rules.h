#pragma once
// When an exit request may end the process. Closing the window only hides it;
// the process ends after the tray's "Salir" (which sets the quitting flag
// first) or for a restart.

#include <atomic>

namespace velmor::shell {

// The exit code with which the shell asks for a restart.
inline constexpr int kRestartExitCode = 2147483647;

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartupFailed = 1;
inline constexpr int kExitShellFailed = 101;

// Process-wide; set (release) by "Salir" before it asks to exit with 0.
std::atomic<bool>& quitting_flag();

enum class ExitDecision { Prevent, Exit, Restart };

ExitDecision decide_exit(int code, bool quitting);

class App;

// For a program that must end (the uninstall): sets the quitting flag and
// asks `app` to exit with `code` on the main thread; from any thread.
void request_final_exit(App& app, int code);

}  // namespace velmor::shell
