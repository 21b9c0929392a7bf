#pragma once
// The anchors' own SQLite connection: the C API with vec0 loaded and the
// program's journal settings, its checkpoints handed to a checkpointer
// thread as the program's are, so the anchor pays what the program pays.

#include "core/result.h"
#include "store/sqlite/checkpointer.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::bench {

inline core::Status open_raw_connection(const std::filesystem::path& file, sqlite3*& db,
                                        std::optional<std::int64_t> mmap_size = std::nullopt) {
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return core::Error("raw open failed");
  char* message = nullptr;
  sqlite3_enable_load_extension(db, 1);
  if (sqlite3_load_extension(db, store::sqlite_vec_library_path().c_str(), nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "vec0 load failed";
    sqlite3_free(message);
    return core::Error(text);
  }
  std::vector<std::string> pragmas = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 30000",
                                      "PRAGMA synchronous = NORMAL",
                                      fmt::format("PRAGMA journal_size_limit = {}", store::kJournalSizeLimitBytes)};
  if (mmap_size) pragmas.push_back(fmt::format("PRAGMA mmap_size = {}", *mmap_size));
  for (const std::string& pragma : pragmas)
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return core::Error(fmt::format("{}: {}", pragma, sqlite3_errmsg(db)));
  return core::ok();
}

// The anchors' statements over one raw connection: prepared once, finalised
// with the connection.
class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    for (sqlite3_stmt* st : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

 protected:
  // Opens `file` as open_raw_connection does, its commits' checkpoints
  // handed to a checkpointer of its own as the program's pool does.
  core::Status open_db(const std::filesystem::path& file, std::optional<std::int64_t> mmap_size = std::nullopt) {
    VELMOR_TRY(open_raw_connection(file, db_, mmap_size));
    checkpointer_ = std::make_unique<store::Checkpointer>(file);
    checkpointer_->watch(db_);
    return core::ok();
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
    statements_.push_back(st);
    return st;
  }
  // Runs the statement to its end (rows are passed over) and resets it.
  static bool step(sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }
  core::Error error() const { return core::Error(sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;

 private:
  // Closed after db_, whose commits call it.
  std::unique_ptr<store::Checkpointer> checkpointer_;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace velmor::bench
