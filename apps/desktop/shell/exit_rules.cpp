#include "shell/exit_rules.h"

namespace velmor::shell {

std::atomic<bool>& quitting_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

ExitDecision decide_exit(int code, bool quitting) {
  if (code == kRestartExitCode) return ExitDecision::Restart;
  return quitting ? ExitDecision::Exit : ExitDecision::Prevent;
}

}  // namespace velmor::shell
