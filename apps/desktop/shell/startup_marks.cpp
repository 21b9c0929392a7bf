#include "shell/startup_marks.h"
#include "core/process.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace velmor::shell {

bool startup_marks_enabled() {
  static const bool enabled = [] {
    const char* probe = core::own_setting("VELMOR_STARTUP_PROBE");
    return probe != nullptr && probe[0] != '\0';
  }();
  return enabled;
}

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void startup_mark(std::string_view name) {
  if (!startup_marks_enabled()) return;
  // One call per line: marks come from several threads.
  // The time in the C form: the window's toolkit has set the locale by now.
  std::fputs(fmt::format("velmor-startup-probe: mark {} {:.3f}\n", name, monotonic_ms()).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace velmor::shell
