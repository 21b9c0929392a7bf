#pragma once
// Shared by the database tests: a temporary HOME for the whole test process
// (so the logger writes there), per-test folders, log reading and a store
// opened on an injectable clock.

#include "core/clock.h"
#include "core/result.h"
#include "store/sqlite/store.h"
#include "store/sqlite/value.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmor::testing {

// A fresh folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Log entries written from the moment of construction on.
class LogCapture {
 public:
  LogCapture();
  std::vector<nlohmann::json> entries() const;
  // How many entries have exactly this message.
  std::size_t count(std::string_view message) const;
  // How many entries have a message that starts with `prefix`.
  std::size_t count_prefix(std::string_view prefix) const;
  // The entries with this message (level, module, ...).
  std::vector<nlohmann::json> find(std::string_view message) const;

 private:
  std::uintmax_t start_ = 0;
};

// Every entry of this process's log so far.
std::vector<nlohmann::json> all_log_entries();

// Opens a store on `file`, with `clock` for the pool's limits.
core::Result<store::Store> open_store(const std::filesystem::path& file, core::Clock& clock = core::system_clock());

// Runs create_schema and the pipeline's column set-up of `files` (which adds
// the remaining columns a File row reads).
void create_full_schema(const store::Store& store);

// A vector of 384 float32 values (little-endian) starting at `seed`.
store::Bytes test_vector(float seed);

// Writes one chunk to the three unified tables the way the writers do:
// chunk row, vector row, full-text row with the chunk's id as its rowid.
// Answers the chunk's id.
std::int64_t insert_chunk(const store::Executor& db, const std::string& content_id, const std::string& source_type,
                          std::int64_t local_id, std::int64_t chunk_index, const std::string& text);

// Row counts of unified_embeddings, unified_chunks_fts, unified_vec_embeddings.
std::tuple<std::int64_t, std::int64_t, std::int64_t> unified_counts(const store::Executor& db);

}  // namespace velmor::testing
