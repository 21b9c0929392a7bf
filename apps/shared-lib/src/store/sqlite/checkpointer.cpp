#include "store/sqlite/checkpointer.h"

#include "core/clock.h"

#include <sqlite3.h>

#include <mutex>
#include <string_view>

namespace velmor::store {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3*, const char* schema, int frames) {
  if (frames >= kFrames && schema && std::string_view(schema) == "main") static_cast<Checkpointer*>(self)->request();
  return SQLITE_OK;
}

void Checkpointer::request() {
  // Commits past the limit ask until the log is copied: most find it asked.
  if (wanted_.exchange(true)) return;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    // A store that never fills its log never starts the thread.
    if (!started_) {
      started_ = true;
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
    int log = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) ++completed_;
  }
  sqlite3_close(db);
}

}  // namespace velmor::store
