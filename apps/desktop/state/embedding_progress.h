#pragma once
// The shared progress record of an embedding run, as the window reads it.

#include "core/clock.h"
#include "core/mutex.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmor::state {

struct EmbeddingProgress {
  std::int64_t total_files = 0;
  std::int64_t processed_files = 0;
  std::string current_file_name;
  bool is_generating = false;
  double percentage = 0.0;
  std::optional<std::string> current_folder_path;
};

// The record behind its lock; held only to copy or replace it.
struct EmbeddingProgressState {
  core::Mutex mu;
  EmbeddingProgress record VELMOR_GUARDED_BY(mu);
  core::Clock* clock = &core::system_clock();  // the progress test's waits

  EmbeddingProgress snapshot() {
    std::lock_guard g(mu);
    return record;
  }
};

}  // namespace velmor::state
