#include "store/sqlite/checkpointer.h"

#include "core/clock.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string_view>

namespace velmor::store {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  copied_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3*, const char* schema, int frames) {
  auto* me = static_cast<Checkpointer*>(self);
  if (frames < me->limits_.ask_frames || !schema || std::string_view(schema) != "main") return SQLITE_OK;
  if (frames < me->limits_.bound_frames) {
    me->request();
  } else if (frames < 2 * me->limits_.bound_frames) {
    me->request(true);
  } else {
    // A writer that never pauses keeps the whole copy from ever taking its
    // turn: twice past the bound, this commit (its locks already let go)
    // waits for one whole copy to end.
    me->wait_for_whole_copy();
  }
  return SQLITE_OK;
}

void Checkpointer::wait_for_whole_copy() {
  std::unique_lock g(mu_);
  if (stopping_) return;
  const std::uint64_t seen = whole_rounds_;
  g.unlock();
  request(true);
  g.lock();
  core::system_clock().wait_until(
      copied_, g, core::system_clock().deadline_after(std::chrono::milliseconds(kBoundWaitMs)),
      core::CancellationToken::none(), [&]() VELMOR_REQUIRES(mu_) { return stopping_ || whole_rounds_ != seen; });
}

void Checkpointer::request(bool whole) {
  if (whole) whole_ = true;
  // Commits past the limit ask until the log is copied: most find it asked.
  if (wanted_.exchange(true)) return;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    // A store that never fills its log never starts the thread.
    if (!started_) {
      started_ = true;
      // The store's own, so closing a store never depends on the program's pool.
      worker_ = std::thread([this] { loop(); });
    }
  }
  changed_.notify_all();
}

void Checkpointer::loop() {
  sqlite3* db = nullptr;
  for (;;) {
    {
      std::unique_lock g(mu_);
      core::system_clock().wait_until(changed_, g, core::Clock::never(), core::CancellationToken::none(),
                                      [&]() VELMOR_REQUIRES(mu_) { return stopping_ || wanted_.load(); });
      if (stopping_) break;
    }
    wanted_ = false;
    if (!db) {
      // Its own connection, so no pooled one is taken from its users; it
      // finds the log on its first read. No busy wait: a checkpoint that
      // meets a lock is asked for again by the next commit.
      if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        continue;
      }
    }
    // A whole copy holds the writers off while it waits for the readers
    // (their busy timeouts wait it out); one that still meets a reader is
    // asked for again by the next commit past the bound.
    const bool whole = whole_.exchange(false);
    sqlite3_busy_timeout(db, whole ? kBoundWaitMs : 0);
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, "main", whole ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &log,
                                  &copied) == SQLITE_OK)
      ++completed_;
    if (whole) {
      {
        std::lock_guard g(mu_);
        ++whole_rounds_;
      }
      copied_.notify_all();
    }
  }
  sqlite3_close(db);
}

}  // namespace velmor::store
