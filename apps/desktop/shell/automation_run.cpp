#include "shell/automation_run.h"

#include <atomic>

namespace velmor::shell {

namespace {
std::atomic<bool> automation{false};
}

void set_automation_run(bool value) { automation.store(value, std::memory_order_release); }
bool automation_run() { return automation.load(std::memory_order_acquire); }

}  // namespace velmor::shell
