#pragma once
// Copies the write-ahead log back into the database file on a thread of its
// own. Left to SQLite, the commit that crosses the log's size limit does the
// copy and its two syncs itself, while the writer's locks are held; handed
// here, the commit returns at once and the copy runs beside the next writes.

#include "core/clock.h"
#include "core/mutex.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

struct sqlite3;

namespace velmor::store {

class Checkpointer {
 public:
  // Log frames after which a commit asks for a checkpoint: SQLite's own
  // automatic threshold.
  static constexpr int kFrames = 1000;

  explicit Checkpointer(std::filesystem::path database) : path_(std::move(database)) {}
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the automatic checkpoints of `db`: its commits only ask.
  void watch(sqlite3* db);

  // Asks for a passive checkpoint soon; asks made while one runs become one.
  void request();

  // Checkpoints finished so far (for tests).
  std::uint64_t completed() const { return completed_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void loop();

  const std::filesystem::path path_;
  std::atomic<bool> wanted_{false};
  std::atomic<std::uint64_t> completed_{0};
  core::Mutex mu_;
  core::Condition changed_;
  bool stopping_ VELMOR_GUARDED_BY(mu_) = false;
  bool started_ VELMOR_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace velmor::store
