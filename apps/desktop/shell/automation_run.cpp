/*
 * Holds one process-wide flag in an atomic, so threads can read it without a lock, and applies the
 * core dump rule.
 */
#include "shell/automation_run.h"

#include "core/process.h"

#include <sys/prctl.h>

#include <atomic>
#include <string_view>

namespace velmor::shell {

namespace {
std::atomic<bool> automation{false};
}

void set_automation_run(bool value) { automation.store(value, std::memory_order_release); }
bool automation_run() { return automation.load(std::memory_order_acquire); }

bool apply_core_dump_rule(bool automation) {
  const char* asked = core::own_setting(kCoreDumpsVariable);
  // Here automation is the parameter, not the flag above; only the exact text "1" counts.
  if (automation || (asked != nullptr && std::string_view(asked) == "1")) return true;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return false;
}

}  // namespace velmor::shell
