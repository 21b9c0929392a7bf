// How many CPUs this process may use: what pools size themselves from.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmor::core {

// The CPUs of the process's affinity mask, narrowed by a cgroup v2 CPU quota
// on its cgroup or any parent (rounded up). At least 1. Read afresh each call:
// the affinity can change while the process runs.
std::size_t usable_cpus();

// The CPUs a cgroup v2 `cpu.max` line allows ("150000 100000" → 2), none for
// "max" or a line that is not one.
std::optional<std::size_t> cpus_of_quota(std::string_view cpu_max);

// Makes the calling thread, and the processes it starts from now on, give
// way to everything else on the CPUs and the disks (nice 19, the lowest
// best-effort I/O level) without ever being starved outright. Best effort:
// false when the system refused.
bool yield_this_thread_to_others();

}  // namespace velmor::core
