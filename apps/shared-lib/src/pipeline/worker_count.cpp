/*
 * Maps a background priority to a number of threads, asking for the processor count only at high
 * priority.
 */
#include "pipeline/worker_count.h"

#include <unistd.h>

namespace velmor::pipeline {

std::size_t worker_thread_count(config::BackgroundPriority priority,
                                const std::function<long()>& configured_processors) {
  switch (priority) {
    case config::BackgroundPriority::Low: return 1;
    case config::BackgroundPriority::Normal: return 2;
    case config::BackgroundPriority::High: break;
  }
  const long n = configured_processors ? configured_processors() : sysconf(_SC_NPROCESSORS_CONF);
  // sysconf answers -1 on failure, so an unknown count becomes 1 before the cast to unsigned.
  if (n < 2) return 1;
  if (n > 4) return 4;
  return static_cast<std::size_t>(n);
}

}  // namespace velmor::pipeline
