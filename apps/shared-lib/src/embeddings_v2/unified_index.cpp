#include "embeddings_v2/unified_index.h"

#include "logger/logger.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::embeddings_v2 {

namespace {
// vec0 finds a row fast only by `embedding_id = ?` (about 50 us a delete);
// an IN list reads the whole table (about 55 ms at 100,000 chunks, then some
// 25 us a row), which pays only past about 2,000 rows there. Up to this many
// rows go one by one without asking the table's size.
constexpr std::size_t kVectorPointDeletes = 1024;
// Past it, one scan once the rows are more than 1/64 of the table.
constexpr std::int64_t kScanShare = 64;
// Served by the (source_type, content_id) index.
constexpr std::string_view kContentFilter = "content_id = ? AND source_type = ?";

// True when deleting `rows` vector rows costs less as one scan of vec0.
core::Result<bool> scan_pays(const store::Executor& db, std::size_t rows) {
  if (rows <= kVectorPointDeletes) return false;
  // The id span bounds the row count from above for two index lookups; a
  // sparse table errs towards point deletes, never far off.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t span, db.fetch_scalar<std::int64_t>(
                                                 "SELECT COALESCE(MAX(id) - MIN(id) + 1, 0) FROM unified_embeddings"));
  return static_cast<std::int64_t>(rows) * kScanShare > span;
}

core::Result<std::int64_t> delete_in_order(const store::Executor& db, std::string_view where,
                                           const store::Params& params, bool& started) {
  const std::string chunk_ids = fmt::format("SELECT id FROM unified_embeddings WHERE {}", where);
  VELMOR_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids, db.fetch_all<std::int64_t>(chunk_ids, params));
  if (ids.empty()) return std::int64_t{0};
  VELMOR_ASSIGN_OR_RETURN(bool scan, scan_pays(db, ids.size()));
  started = true;
  if (scan) {
    VELMOR_TRY(
        db.execute(fmt::format("DELETE FROM unified_vec_embeddings WHERE embedding_id IN ({})", chunk_ids), params));
    VELMOR_TRY(db.execute(fmt::format("DELETE FROM unified_chunks_fts WHERE rowid IN ({})", chunk_ids), params));
  } else {
    // By the ids already read: the chunk query runs once, not once per table.
    for (std::int64_t id : ids)
      VELMOR_TRY(db.execute("DELETE FROM unified_vec_embeddings WHERE embedding_id = ?", {id}));
    for (std::int64_t id : ids) VELMOR_TRY(db.execute("DELETE FROM unified_chunks_fts WHERE rowid = ?", {id}));
  }
  VELMOR_ASSIGN_OR_RETURN(store::ExecResult chunks,
                          db.execute(fmt::format("DELETE FROM unified_embeddings WHERE {}", where), params));
  return chunks.rows_affected;
}

}  // namespace

core::Result<std::int64_t> delete_chunks_where(const store::Executor& db, std::string_view where,
                                               const store::Params& params) {
  bool started = false;
  auto deleted = delete_in_order(db, where, params, started);
  // Stopped between the tables: the next start puts them back in step.
  if (!deleted.ok() && started) store::request_start_checks(db);
  return deleted;
}

core::Result<std::int64_t> delete_chunks_where(const store::Store& store, std::string_view where,
                                               const store::Params& params) {
  // One transaction, one unit on the worker: the three tables change together
  // and a statement costs neither a commit nor a thread hop of its own.
  // A failure rolls all three back, so no start check is needed.
  std::int64_t deleted = 0;
  core::Status done = store.transaction(
      [&](const store::Executor& tx) -> core::Status {
        bool started = false;
        VELMOR_ASSIGN_OR_RETURN(deleted, delete_in_order(tx, where, params, started));
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!done.ok()) return std::move(done).error();
  return deleted;
}

core::Result<std::int64_t> delete_content_index_rows(const store::Executor& db, std::string_view content_id,
                                                     std::string_view source_type) {
  return delete_chunks_where(db, kContentFilter, {content_id, source_type});
}

core::Result<std::int64_t> delete_content_index_rows(const store::Store& store, std::string_view content_id,
                                                     std::string_view source_type) {
  return delete_chunks_where(store, kContentFilter, {content_id, source_type});
}

std::int64_t clear_content_embeddings(const store::Executor& db, const std::vector<std::string>& content_ids,
                                      std::string_view source_type) {
  std::int64_t total = 0;
  for (const std::string& id : content_ids) {
    auto deleted = delete_content_index_rows(db, id, source_type);
    if (deleted.ok()) {
      total += *deleted;
    } else {
      logger::write_log_entry(logger::kWarn, "embeddings",
                              fmt::format("Failed to clear embeddings for content_id={}, source_type={}: {}", id,
                                          source_type, deleted.error().full_message()));
    }
  }
  return total;
}

core::Result<std::int64_t> clear_source_type_embeddings(const store::Executor& db, std::string_view source_type) {
  return delete_chunks_where(db, "source_type = ?", {source_type});
}

core::Result<std::int64_t> rebuild_source_fts(const store::Store& store, std::string_view source_type) {
  std::int64_t count = 0;
  std::optional<core::Error> failure;
  const std::string source(source_type);
  auto done = store.transaction(
      [&](const store::Executor& tx) -> core::Status {
        auto cleared = tx.execute("DELETE FROM unified_chunks_fts WHERE source_type = ?", {source});
        if (!cleared.ok()) {
          failure = cleared.error().outermost().prefixed(fmt::format("Failed to clear {} FTS index", source));
          return *failure;
        }
        auto filled = tx.execute(
            "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
            "SELECT id, chunk_text, content_id, source_type, section_title FROM unified_embeddings "
            "WHERE source_type = ?",
            {source});
        if (!filled.ok()) {
          failure = filled.error().outermost().prefixed(fmt::format("Failed to populate {} FTS index", source));
          return *failure;
        }
        auto counted =
            tx.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_chunks_fts WHERE source_type = ?", {source});
        if (!counted.ok()) {
          failure = counted.error().outermost().prefixed(fmt::format("Failed to count {} FTS entries", source));
          return *failure;
        }
        count = *counted;
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!done.ok())
    return failure ? *failure
                   : done.error().outermost().prefixed(fmt::format("Failed to clear {} FTS index", source));
  return count;
}

}  // namespace velmor::embeddings_v2
