/*
 * Creates the chunk table first, then the full-text and vec0 tables, because refilling either of
 * those reads unified_embeddings. Whether a table needs rebuilding is judged from the CREATE text
 * that SQLite keeps in sqlite_master, so the wording of the SQL constants here is part of the
 * migration logic. Rebuilds and refills run under a savepoint, which lets them nest inside the
 * transaction the caller already holds. The Store overload opens that transaction and hands its
 * connection to the Executor overload, which does the work. Errors from the SQL steps leave as
 * EmbeddingError texts, so outer code must not wrap them again.
 */
#include "embeddings_v2/unified_schema.h"

#include "embeddings_v2/embedding_error.h"
#include "logger/logger.h"
#include "store/sqlite/fts_tokenizer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmor::embeddings_v2 {
namespace {

using store::Bytes;
using store::Executor;

constexpr std::string_view kModule = "embeddings_v2";
// Bounds both the placeholders of one IN list and the vector blobs held in memory at a time: 1200
// missing chunks are read as pages of 500, 500 and 200.
constexpr std::size_t kBackfillPage = 500;

// AUTOINCREMENT: a chunk id is never given out twice, so a full-text or
// vector row can never come to point at another chunk.
constexpr const char* kCreateUnifiedEmbeddings = R"sql(CREATE TABLE IF NOT EXISTS unified_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_id TEXT NOT NULL,
    source_type TEXT NOT NULL,
    local_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    chunk_text TEXT NOT NULL,
    start_token INTEGER,
    end_token INTEGER,
    section_title TEXT,
    page_number INTEGER,
    vector BLOB NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    UNIQUE(content_id, source_type, chunk_index)
))sql";

// The 384 is written out in the SQL and must stay equal to kEmbeddingDimension, since
// backfill_vectors filters blobs by kVectorBytes before inserting them here. The source_type
// column also marks the current form: ensure_vec_table rebuilds a table whose definition lacks
// that name.
constexpr const char* kCreateVecTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS unified_vec_embeddings USING vec0(embedding_id INTEGER PRIMARY KEY, "
    "embedding float[384], source_type TEXT)";

// Full-text rows take the chunk's id as their rowid: the keyword search joins on it.
constexpr const char* kRefillFts =
    "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
    "SELECT id, chunk_text, content_id, source_type, section_title FROM unified_embeddings";

// A full-text row whose rowid does not name its own chunk (written before
// rowids followed the chunk ids, or left behind by a failed delete).
constexpr const char* kFindMisalignedFts =
    "SELECT COUNT(*) FROM (SELECT 1 FROM unified_chunks_fts f WHERE NOT EXISTS ("
    "SELECT 1 FROM unified_embeddings e WHERE e.id = f.rowid AND e.content_id = f.content_id "
    "AND e.source_type = f.source_type) LIMIT 1)";

// The tokenize clause must come out character for character as ensure_fts_table builds it for its
// search. A difference in spacing or quotes would make each start take the table for an old one
// and rebuild it.
std::string create_fts_table() {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS unified_chunks_fts USING fts5(chunk_text, content_id UNINDEXED, "
      "source_type UNINDEXED, section_title, tokenize='{}')",
      store::kFtsTokenizer);
}

void info(std::string_view message) { logger::write_log_entry(logger::kInfo, kModule, message); }

// A full disk stays one for the callers that tell it apart: the cause's kind
// is the error's.
core::Error database_error(const core::Error& e) {
  return EmbeddingError::database(e.full_message()).caused_by(e).to_error();
}

// Runs `work` under a savepoint of `db`; `work` reports its own errors.
core::Status in_transaction(const Executor& db, const std::function<core::Status(const Executor&)>& work) {
  // SQLite refuses a BEGIN inside a transaction but accepts a savepoint there. ROLLBACK TO undoes
  // the changes and leaves the savepoint open, which is why the failure path releases it as well.
  if (auto r = db.execute("SAVEPOINT unified_schema_step"); !r.ok()) return database_error(r.error());
  core::Status done = work(db);
  if (done.ok()) {
    auto released = db.execute("RELEASE unified_schema_step");
    if (released.ok()) return done;
    // A failed release counts as a failed step: control falls through to the undo below, and this
    // error is the one returned.
    done = database_error(released.error());
  }
  // The step's own failure is the one reported; when the undo fails too,
  // the caller's transaction ends and takes the step with it.
  (void)db.execute("ROLLBACK TO unified_schema_step");
  (void)db.execute("RELEASE unified_schema_step");
  return done;
}

// For statements whose row count does not matter; a failure is turned into the database error
// here, so callers can pass it on with VELMOR_TRY alone.
core::Status exec(const Executor& db, std::string_view sql, const store::Params& params = {}) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return database_error(r.error());
  return core::ok();
}

// Answers the CREATE statement as SQLite stored it, or no value when the table does not exist.
// Virtual tables are listed with type 'table' too, so this finds the fts5 and vec0 tables.
core::Result<std::optional<std::string>> stored_definition(const Executor& db, std::string_view table) {
  auto r = db.fetch_optional<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?",
                                          {table});
  if (!r.ok()) return database_error(r.error());
  return std::move(r).value();
}

// Meant for COUNT(*) queries, which give one row even on an empty table.
core::Result<std::int64_t> count(const Executor& db, std::string_view sql) {
  auto r = db.fetch_scalar<std::int64_t>(sql);
  if (!r.ok()) return database_error(r.error());
  return *r;
}

// A table with another tokenizer is rebuilt whatever `checks` says, because its index does not fit
// the current queries. StartChecks::Skip leaves out only the row id check at the end.
core::Status ensure_fts_table(const Executor& store, StartChecks checks) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<std::string> definition, stored_definition(store, "unified_chunks_fts"));
  const std::string clause = fmt::format("tokenize='{}'", store::kFtsTokenizer);
  // No definition means there is no table yet, which is not a migration: the plain CREATE further
  // down handles it.
  if (definition && definition->find(clause) == std::string::npos) {
    info("Migrating unified_chunks_fts tokenizer to unicode61");
    // An fts5 table cannot change its tokenizer in place, so it is dropped and filled again from
    // unified_embeddings, which holds the text. The savepoint brings the old table back if the
    // refill fails.
    VELMOR_TRY(in_transaction(store, [](const Executor& tx) -> core::Status {
      VELMOR_TRY(exec(tx, "DROP TABLE IF EXISTS unified_chunks_fts"));
      VELMOR_TRY(exec(tx, create_fts_table()));
      return exec(tx, kRefillFts);
    }));
    info("unified_chunks_fts rebuilt with unicode61 tokenizer");
    // The refill has just taken each rowid from its chunk's id, so the alignment check would find
    // nothing.
    return core::ok();
  }
  VELMOR_TRY(exec(store, create_fts_table()));
  if (checks == StartChecks::Skip) return core::ok();

  VELMOR_ASSIGN_OR_RETURN(std::int64_t misaligned, count(store, kFindMisalignedFts));
  // The LIMIT 1 inside the query makes this count 0 or 1; it answers whether a misaligned row
  // exists, not how many there are.
  if (misaligned == 0) return core::ok();
  info("Realigning unified_chunks_fts row ids with unified_embeddings");
  return in_transaction(store, [](const Executor& tx) -> core::Status {
    // Emptied before the refill because a stale row may hold a rowid that another chunk needs: a
    // row stored under 5 for chunk 7 would block the insert for chunk 5.
    VELMOR_TRY(exec(tx, "DELETE FROM unified_chunks_fts"));
    return exec(tx, kRefillFts);
  });
}

// Writes a vector row for every chunk that lacks one.
core::Status backfill_vectors(const Executor& db) {
  // Runs inside the caller's savepoint, so an insert that fails undoes the pages before it. After
  // a migration the vec0 table is empty and this refills it whole.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t chunks, count(db, "SELECT COUNT(*) FROM unified_embeddings"));
  if (chunks == 0) return core::ok();
  VELMOR_ASSIGN_OR_RETURN(std::int64_t vectors, count(db, "SELECT COUNT(*) FROM unified_vec_embeddings"));
  // Comparing two counts is the cheap test that spares most starts the id search below.
  if (vectors >= chunks) return core::ok();
  info(fmt::format("Backfilling {} embeddings into vec0 table", chunks - vectors));

  // Only the ids are gathered up front; the blobs follow page by page. The list is complete before
  // the first insert, so the query is not reading the vec0 table while the loop writes to it.
  auto missing = db.fetch_all<std::int64_t>(
      "SELECT id FROM unified_embeddings WHERE id NOT IN (SELECT embedding_id FROM unified_vec_embeddings) "
      "ORDER BY id");
  if (!missing.ok()) return database_error(missing.error());

  std::size_t wrong_length = 0;
  for (std::size_t start = 0; start < missing->size(); start += kBackfillPage) {
    const std::size_t end = std::min(missing->size(), start + kBackfillPage);
    store::Params ids(missing->begin() + static_cast<std::ptrdiff_t>(start),
                      missing->begin() + static_cast<std::ptrdiff_t>(end));
    std::string placeholders;
    // The first id gets no comma: three ids give "?,?,?", one mark for each value in `ids`.
    for (std::size_t i = start; i < end; ++i) placeholders += i == start ? "?" : ",?";
    auto rows = db.fetch_all<std::tuple<std::int64_t, Bytes, std::string>>(
        fmt::format("SELECT id, vector, source_type FROM unified_embeddings WHERE id IN ({}) ORDER BY id",
                    placeholders),
        ids);
    if (!rows.ok()) return database_error(rows.error());
    for (auto& [id, vector, source_type] : *rows) {
      // The two length tests differ: 1537 bytes are no whole number of floats and are passed over
      // here, while 1024 bytes are 256 whole floats and fail the next test, which expects 1536 and
      // counts the row for the warning.
      if (vector.size() % 4 != 0) continue;
      // A vector of another length cannot enter the float[384] table; one such
      // row must not keep the application from starting.
      if (vector.size() != kVectorBytes) {
        ++wrong_length;
        continue;
      }
      // The stored blob is already vec0's float32 form.
      VELMOR_TRY(exec(db,
                      "INSERT OR IGNORE INTO unified_vec_embeddings (embedding_id, embedding, source_type) "
                      "VALUES (?, ?, ?)",
                      {id, std::move(vector), std::move(source_type)}));
    }
  }
  if (wrong_length > 0)
    logger::write_log_entry(logger::kWarn, kModule,
                            fmt::format("Skipped {} embeddings whose vector is not {} floats", wrong_length,
                                        kEmbeddingDimension));
  info(fmt::format("Backfill complete: {} embeddings migrated to vec0", missing->size()));
  return core::ok();
}

core::Status ensure_vec_table(const Executor& store, StartChecks checks) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<std::string> definition,
                          stored_definition(store, "unified_vec_embeddings"));
  // False for a table that does not exist yet; the CREATE below makes it in the current form.
  const bool migrate = definition && definition->find("source_type") == std::string::npos;
  if (migrate) info("Migrating unified_vec_embeddings to add source_type metadata column");
  // Drop, create and refill together: a failure keeps the old vector table.
  if (!migrate && checks == StartChecks::Skip) return exec(store, kCreateVecTable);
  // A migration comes here even under StartChecks::Skip, because the dropped table's rows have to
  // be written again.
  return in_transaction(store, [migrate](const Executor& tx) -> core::Status {
    if (migrate) VELMOR_TRY(exec(tx, "DROP TABLE IF EXISTS unified_vec_embeddings"));
    VELMOR_TRY(exec(tx, kCreateVecTable));
    return backfill_vectors(tx);
  });
}

}  // namespace

// Immediate mode takes the write lock before the definitions are read, so no other writer can
// change the tables between the check and the migration.
core::Status ensure_unified_schema(const store::Store& store, StartChecks checks) {
  bool steps_failed = false;
  core::Status s = store.transaction(
      [&](const Executor& db) {
        core::Status done = ensure_unified_schema(db, checks);
        // Tells a failed step from a failed begin or commit. Step errors already carry the
        // EmbeddingError text; wrapping them once more would repeat its prefix.
        steps_failed = !done.ok();
        return done;
      },
      store::TransactionMode::Immediate);
  if (!s.ok() && !steps_failed) return database_error(s.error());
  return s;
}

// Expects a transaction to be open on the connection. The steps use IF NOT EXISTS or look at the
// stored definition first, so a second run finds the tables in place.
core::Status ensure_unified_schema(const store::Executor& store, StartChecks checks) {
  VELMOR_TRY(exec(store, kCreateUnifiedEmbeddings));
  VELMOR_TRY(exec(store,
                  "CREATE INDEX IF NOT EXISTS idx_unified_embeddings_source ON unified_embeddings(source_type, "
                  "content_id)"));
  VELMOR_TRY(exec(store,
                  "CREATE INDEX IF NOT EXISTS idx_unified_embeddings_local_id ON unified_embeddings(source_type, "
                  "local_id)"));
  VELMOR_TRY(ensure_fts_table(store, checks));
  return ensure_vec_table(store, checks);
}

}  // namespace velmor::embeddings_v2
