#pragma once
// The anchors' own SQLite connection: the C API with vec0 loaded and the
// program's journal settings, so the anchor pays what the program pays.

#include "core/result.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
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
  std::vector<std::string> pragmas = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"};
  if (mmap_size) pragmas.push_back(fmt::format("PRAGMA mmap_size = {}", *mmap_size));
  for (const std::string& pragma : pragmas)
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return core::Error(fmt::format("{}: {}", pragma, sqlite3_errmsg(db)));
  return core::ok();
}

}  // namespace velmor::bench
