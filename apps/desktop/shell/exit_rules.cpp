/*
 * Keeps the process-wide quitting flag, judges exit requests against it, and hands a final request
 * over to the main context.
 */
#include "shell/exit_rules.h"

#include "shell/app.h"

#include <glib.h>

namespace velmor::shell {

std::atomic<bool>& quitting_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

ExitDecision decide_exit(int code, bool quitting) {
  // Tested before the flag, so a restart goes through even when quitting is false.
  if (code == kRestartExitCode) return ExitDecision::Restart;
  return quitting ? ExitDecision::Exit : ExitDecision::Prevent;
}

void request_final_exit(App& app, int code) {
  // Set before the request is queued, since decide_exit answers Prevent to an ordinary code while
  // the flag is false.
  quitting_flag().store(true, std::memory_order_release);
  struct Request {
    App* app;
    int code;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Request*>(data);
        r->app->request_exit(r->code);
        return G_SOURCE_REMOVE;
      },
      new Request{&app, code}, [](gpointer data) { delete static_cast<Request*>(data); });
}

}  // namespace velmor::shell
