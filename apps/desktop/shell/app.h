#pragma once
// The running application as the setup hook and the shell's handlers see it.
// Implemented by the GTK shell. show_main_window() and request_exit() are
// the main thread's; create_tray() may also be called from the setup hook's
// thread (the tray is then made on the main thread); let_calls_through() is
// the setup hook's; events(), states() and pool() may be used from any thread.

#include "core/result.h"
#include "ipc/app_handle.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {
class TaskPool;
}

namespace velmor::shell {

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(std::string_view id)> on_select;  // runs on the main thread
};

class App : public ipc::AppHandle {
 public:
  // Restores the window labelled "main" when minimized, shows it and gives
  // it the focus; nothing when it does not exist.
  virtual void show_main_window() = 0;
  // Asks the event loop to end with `code`; the exit rules may prevent it.
  virtual void request_exit(int code) = 0;
  virtual core::Status create_tray(TrayMenu entry) = 0;
  virtual core::TaskPool& pool() = 0;
  // Lets the page's calls of these commands run before the setup hook
  // returns (every other call still waits for it): the hook calls it once
  // the states they take are managed. From the setup hook's thread.
  virtual void let_calls_through(std::vector<std::string> commands) = 0;
  // The start failed: every call waiting for the setup hook, and every later
  // one, is answered at once with {"startup_failed": true, "message":
  // `message`} as its failure, so the page shows why instead of waiting.
  // From the setup hook's thread.
  virtual void refuse_calls_after_failed_start(std::string message) { (void)message; }
};

}  // namespace velmor::shell
