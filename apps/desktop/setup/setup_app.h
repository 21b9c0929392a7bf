#pragma once
// The setup hook: brings the back end up in its fixed order, registers the
// managed states and asks for the tray. Runs once, on a thread of its own,
// while the window is shown and its page loads; the page's calls wait for it
// (or for the states of their command).

#include "core/cancellation.h"
#include "core/result.h"

#include <string_view>

#include <memory>

namespace velmor::shell {
class App;
}
namespace velmor::secrets {
class SecretStore;
}

namespace velmor::setup {

// The token that stops the scheduled-prompt runner; cancelled when the
// application ends.
struct CronCancelToken {
  static constexpr std::string_view kStateName = "CronCancelToken";
  core::CancellationToken token;
};

// The tray menu's item ids.
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayNewChat = "new_chat";
inline constexpr std::string_view kTrayQuit = "quit";

// `secrets` holds the configuration's secrets (the desktop's Secret Service
// in the program, an in-memory store in tests).
core::Status setup_app(shell::App& app, std::shared_ptr<secrets::SecretStore> secrets);

// Starts what setup_app left for later: the Python runtime it left pending,
// on a thread of its own, and the back end's BehindWindowWork; for the shell
// to call once the window is up.
void start_behind_window(shell::App& app);

// What the tray's items do (also used by tests).
void on_tray_select(shell::App& app, std::string_view id);

}  // namespace velmor::setup
