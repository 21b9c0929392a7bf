#pragma once
// How many background indexing workers may run at once for a priority.

#include "config/sections.h"

#include <cstddef>
#include <functional>

namespace velmor::pipeline {

// low 1, normal 2, high the configured processor count kept within 1..4.
// `configured_processors` answers what sysconf(_SC_NPROCESSORS_CONF) answers
// (negative on failure); tests hand in their own.
std::size_t worker_thread_count(config::BackgroundPriority priority,
                                const std::function<long()>& configured_processors = {});

}  // namespace velmor::pipeline
