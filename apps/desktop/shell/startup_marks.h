#pragma once
// Timestamps of the start's steps for the start-up benchmark: with
// VELMOR_STARTUP_PROBE set, each mark prints
// "velmor-startup-probe: mark <name> <ms>" where <ms> is CLOCK_MONOTONIC, the
// clock the benchmark reads, so it places each step after its own spawn.
// Without the setting a mark costs one load.

#include <string_view>

namespace velmor::shell {

// The first call decides from the environment, so it must come before the
// program's own settings are taken out of it (main's first line).
void startup_mark(std::string_view name);

// Whether marks print (the probe is on).
bool startup_marks_enabled();

// CLOCK_MONOTONIC in milliseconds.
double monotonic_ms();

}  // namespace velmor::shell
