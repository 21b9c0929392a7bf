// Steps 6 and 7 of create_schema: the scheduler's tables, the Graph cache and
// the removal of the old calendar objects.

#include "store/schema_steps.h"

#include <fmt/format.h>

namespace velmor::store::schema {
namespace {

constexpr const char* kSchedulerTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS scheduler_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    state_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    schedule_expr TEXT NOT NULL,
    schedule_tz TEXT NOT NULL DEFAULT 'America/Mexico_City',
    prompt TEXT NOT NULL,
    thread_id INTEGER,
    generation_config TEXT,
    next_run TEXT NOT NULL,
    last_run TEXT,
    last_status TEXT,
    consecutive_errors INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))sql",
};

constexpr const char* kGraphCache[] = {
    R"sql(CREATE TABLE IF NOT EXISTS graph_cache (
    cache_key TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    data_json TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    last_refreshed_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_graph_cache_namespace ON graph_cache(namespace)",
    "CREATE INDEX IF NOT EXISTS idx_graph_cache_expires ON graph_cache(expires_at)",
};

constexpr const char* kCalendarCleanup[] = {
    "DROP TABLE IF EXISTS calendar_events_fts",
    "DROP TABLE IF EXISTS calendar_events",
    "DROP TABLE IF EXISTS calendar_sync_state",
    // Vector rows first, as every delete of the unified tables does.
    "DELETE FROM unified_vec_embeddings WHERE source_type = 'Calendar'",
    "DELETE FROM unified_chunks_fts WHERE source_type = 'Calendar'",
    "DELETE FROM unified_embeddings WHERE source_type = 'Calendar'",
};

}  // namespace

core::Status create_scheduler_tables(const Executor& store) {
  for (const char* sql : kSchedulerTables) VELMOR_TRY(run(store, sql));
  log_info("database", "Scheduler tables initialized successfully");
  return core::ok();
}

core::Status create_graph_cache(const Executor& store, bool full_checks) {
  for (const char* sql : kGraphCache) VELMOR_TRY(run(store, sql));
  log_info("database", "graph_cache table ready");
  // The deletes read the whole full-text and vector tables; nothing writes
  // calendar rows any more, so once per database is enough.
  if (!full_checks) return core::ok();
  // On a new database the unified tables come only in the next step, so the
  // three deletes are skipped there; that is expected.
  for (const char* sql : kCalendarCleanup) {
    auto r = store.execute(sql);
    if (!r.ok())
      log_warn("database", fmt::format("legacy calendar cleanup skipped ({}): {}", sql, r.error().full_message()));
  }
  log_info("database", "Legacy calendar tables/embeddings cleanup attempted");
  return core::ok();
}

}  // namespace velmor::store::schema
