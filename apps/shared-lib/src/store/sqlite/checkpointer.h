#pragma once
// Copies the write-ahead log back into the database file on a thread of its
// own. Left to SQLite, the commit that crosses the log's size limit does the
// copy and its two syncs itself, while the writer's locks are held; handed
// here, the commit returns at once and the copy runs beside the next writes.
// A passive copy never catches a writer that does not pause, and the log only
// starts over once it is copied whole; so past a bound the copy waits for the
// writer's turn, copies all of it, and the next commit starts the log over
// (the connections' journal_size_limit then gives the file back); a writer
// that still keeps it from its turn waits for it at twice the bound.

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
  // Log frames past which the copy is made whole: 64 MiB of 4 KiB pages.
  static constexpr int kBoundFrames = 16384;
  // How long a whole copy waits for the writer and the readers.
  static constexpr int kBoundWaitMs = 5000;

  struct Limits {
    int ask_frames = kFrames;
    int bound_frames = kBoundFrames;
  };

  explicit Checkpointer(std::filesystem::path database) : Checkpointer(std::move(database), Limits{}) {}
  Checkpointer(std::filesystem::path database, Limits limits) : path_(std::move(database)), limits_(limits) {}
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the automatic checkpoints of `db`: its commits only ask.
  void watch(sqlite3* db);

  // Asks for a passive checkpoint soon (a whole one with `whole`); asks made
  // while one runs become one.
  void request(bool whole = false);

  // Checkpoints finished so far (for tests).
  std::uint64_t completed() const { return completed_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void wait_for_whole_copy();
  void loop();

  const std::filesystem::path path_;
  const Limits limits_;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> whole_{false};
  std::atomic<std::uint64_t> completed_{0};
  core::Mutex mu_;
  core::Condition changed_;
  core::Condition copied_;  // a whole copy ended
  std::uint64_t whole_rounds_ VELMOR_GUARDED_BY(mu_) = 0;
  bool stopping_ VELMOR_GUARDED_BY(mu_) = false;
  bool started_ VELMOR_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace velmor::store
