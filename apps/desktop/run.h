#pragma once
// The run sequence: from the entry routine to the running application.

#include <string_view>
#include <vector>

namespace velmor::desktop {

// True when one argument equals "--init" exactly (case-sensitive, anywhere
// among the arguments; "--init=1", "-init" and "--INIT" do not match).
bool has_init_flag(const std::vector<std::string_view>& args);

struct RunOptions {
  // "--automation": lets WebDriver drive the web view (end-to-end tests only).
  bool automation = false;
};

RunOptions parse_run_options(const std::vector<std::string_view>& args);

// Runs the application and answers the process's exit status: 0 after
// "Salir" (or when another instance was asked to show its window), 1 after a
// fatal start-up failure (a failed wipe with `init_mode`), 101 when the
// application context or the shell cannot be built.
int run(bool init_mode, const RunOptions& options = {});

}  // namespace velmor::desktop
