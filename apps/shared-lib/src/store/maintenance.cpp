/*
 * Measures the application's local storage and empties it in part or in full. The two bulk
 * clearings describe their work as a list of Step entries that on_table runs in order, passing
 * over tables and columns not there yet and stopping at the first real failure. The folder
 * clean-up works in one transaction instead, because it reads rows first and then deletes what
 * hangs on them. The full reset holds one pooled connection while it empties the tables, since the
 * foreign-key setting it switches off belongs to a connection, and rebuilds the schema once that
 * connection is released.
 */
#include "store/maintenance.h"

#include "core/paths.h"
#include "logger/logger.h"
#include "store/queries.h"
#include "store/rows/onedrive_files.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"
#include "store/schema.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <span>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace velmor::store {
namespace {

constexpr std::string_view kMaintenanceModule = "maintenance";

// Adds up the sizes of the regular files below a directory. A missing directory gives 0, and an
// error while walking ends the loop with the sum reached so far, so the figure is a best effort
// and never a failure.
std::uint64_t tree_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // increment(ec) is used because ++ would throw on an unreadable entry.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fe;
    // is_regular_file follows links, so the second test is what keeps a link to a file from adding
    // its target's size.
    if (it->is_regular_file(fe) && !it->is_symlink(fe)) {
      const auto n = it->file_size(fe);
      // A file may vanish between the listing and this call. file_size then returns the largest
      // possible value, which would wrap the total if it were added.
      if (!fe) total += n;
    }
  }
  return total;
}

// Quotes a name for use inside SQL text, where a table name cannot be a bound parameter. Inner
// quotes are doubled, so a"b becomes "a""b".
std::string ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// SQLite lists virtual tables with type 'table' too, so this answers true for the full-text and
// vector tables as well, but not for a view.
core::Result<bool> table_exists(const Executor& db, std::string_view table) {
  return db.fetch_scalar<bool>("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?",
                               {std::string(table)});
}

// False when `table` lacks one of `columns`.
core::Result<bool> has_columns(const Executor& db, std::string_view table, std::span<const char* const> columns) {
  for (const char* column : columns) {
    VELMOR_ASSIGN_OR_RETURN(bool present,
                            db.fetch_scalar<bool>("SELECT COUNT(*) > 0 FROM pragma_table_info(?) WHERE name = ?",
                                                  {std::string(table), std::string(column)}));
    if (!present) return false;
  }
  return true;
}

// A clean-up statement on `table` and the columns of it that it needs, some
// of which the pipeline adds later.
struct Step {
  const char* table;
  const char* sql;
  // Left empty, a step has no optional columns, and an SQL error on an existing table is always
  // reported.
  std::vector<const char*> columns = {};
};

// A step: skipped when its table (or a column it needs) is not there yet; any
// other failure is the caller's.
core::Status on_table(const Executor& db, const Step& step) {
  VELMOR_ASSIGN_OR_RETURN(bool exists, table_exists(db, step.table));
  if (!exists) return core::ok();
  // The statement is tried first and the columns are looked up only after a failure, so the usual
  // run costs no extra queries.
  auto done = db.execute(step.sql);
  if (done.ok()) return core::ok();
  // A statement naming a missing column fails to compile with SQLite's plain
  // SQLITE_ERROR, as a wrong statement does: the table itself tells them apart.
  const auto* code = done.error().payload<SqliteCode>();
  // A lock or disk error carries another primary code and goes to the caller without the column
  // check.
  if (code && code->primary == SQLITE_ERROR && !step.columns.empty()) {
    VELMOR_ASSIGN_OR_RETURN(bool complete, has_columns(db, step.table, step.columns));
    if (!complete) return core::ok();
  }
  // The SQL text in front of the message tells which step of a list failed.
  return done.error().prefixed(step.sql);
}

// Any failure counts as 0, a missing table included. It suits figures for display and logs, but a
// 0 from here does not prove that a table is empty.
std::int64_t count_or_zero(const Executor& db, std::string_view sql) {
  auto n = db.fetch_scalar<std::int64_t>(sql);
  return n.ok() ? *n : 0;
}

}  // namespace

// Gathers file sizes and row counts into one JSON object. Sizes and the file and embedding totals
// fall back to 0, while a failed chat or embedded-file count ends the call with its error.
core::Result<nlohmann::ordered_json> storage_stats(const Store& store, const fs::path& data_dir) {
  logger::info(kMaintenanceModule, "Calculating storage statistics");
  const fs::path logs = data_dir / core::kLogsDir;
  const fs::path db_file = data_dir / core::kDatabaseFile;
  std::error_code ec;
  std::uint64_t db_size = fs::file_size(db_file, ec);
  if (ec) db_size = 0;
  const std::uint64_t logs_size = tree_size(logs);
  const std::uint64_t models_size = tree_size(data_dir / core::kModelsDir);
  const std::uint64_t cache_size = tree_size(data_dir / core::kFastembedCacheDir);
  const std::int64_t files =
      count_or_zero(store, "SELECT COUNT(*) FROM files") + count_or_zero(store, onedrive_files::kCountAll);
  const std::int64_t embeddings = count_or_zero(store, "SELECT COUNT(*) FROM unified_embeddings");
  VELMOR_ASSIGN_OR_RETURN(std::int64_t threads, store.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM chat_threads"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t messages,
                          store.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM chat_messages"));
  // A file has one row per chunk, so content_id is counted once: three chunks of the same file add
  // 1.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t embedded,
                          store.fetch_scalar<std::int64_t>(
                              "SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type IN "
                              "('LocalFile', 'OneDriveFile')"));
  // The log shows mebibytes, for example 5242880 bytes as 5.0, while the answer below keeps plain
  // bytes.
  logger::write_log_entry(logger::kInfo, kMaintenanceModule, "Storage statistics calculated",
                          nlohmann::json{{"database_size_mb", double(db_size) / 1048576.0},
                                         {"logs_size_mb", double(logs_size) / 1048576.0},
                                         {"total_files", files},
                                         {"total_embeddings", embeddings}});
  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json out;
  out["data_path"] = data_dir.string();
  out["logs_path"] = logs.string();
  out["database_path"] = db_file.string();
  out["database_size_bytes"] = db_size;
  out["logs_size_bytes"] = logs_size;
  out["models_size_bytes"] = models_size;
  out["fastembed_cache_size_bytes"] = cache_size;
  out["total_all_data_bytes"] = db_size + logs_size + models_size + cache_size;
  out["total_files"] = files;
  out["total_embeddings"] = embeddings;
  out["total_threads"] = threads;
  out["total_messages"] = messages;
  out["files_with_embeddings"] = embedded;
  return out;
}

// Empties the chunk table with its vector and full-text companions, then resets the index marks on
// the source tables. The source rows themselves stay; rows of files, for instance, get
// needs_embedding = 1.
core::Result<std::int64_t> clear_all_embeddings(const Store& store) {
  logger::info(kMaintenanceModule, "Clearing all embeddings (including integrations)");
  // Counted first, since the rows are gone once the steps have run.
  const std::int64_t count = count_or_zero(store, "SELECT COUNT(*) FROM unified_embeddings");
  // The column lists name what each UPDATE sets. A new column in one of those statements must be
  // added to its list too, or a table that lacks it turns into an error instead of a skipped step.
  const Step steps[] = {
      {"unified_vec_embeddings", "DELETE FROM unified_vec_embeddings"},
      {"unified_chunks_fts", "DELETE FROM unified_chunks_fts"},
      {"unified_embeddings", "DELETE FROM unified_embeddings"},
      {"files", "UPDATE files SET has_embeddings = 0, needs_embedding = 1, embedding_time_ms = NULL",
       {"has_embeddings", "needs_embedding", "embedding_time_ms"}},
      {"onenote_pages", onenote::kResetPageIndexFlags, {"has_embeddings", "needs_embedding", "rag_indexed_at"}},
      {"onenote_notebooks", onenote::kResetNotebookIndexFlags, {"has_embeddings"}},
      {onedrive_files::kTable, onedrive_files::kClearEmbeddingMarks, {"has_embeddings"}},
      {"emails", mail::kResetIndexFlags, {"has_embeddings", "needs_embedding"}},
      {"teams_messages", teams::kResetMessageIndexFlags, {"has_embeddings", "needs_embedding"}},
      {"teams_chats", teams::kResetChatIndexFlags, {"has_embeddings", "needs_embedding"}},
  };
  for (const Step& step : steps) VELMOR_TRY(on_table(store, step));
  logger::info(kMaintenanceModule, fmt::format("Cleared {} total embeddings from unified tables", count));
  return count;
}

// Clears local files first and OneDrive files second, each with vectors, full-text entries and
// chunks before the file rows. Chunks of other source types are not matched by any statement here.
core::Result<ClearedFiles> clear_indexed_files(const Store& store) {
  logger::info(kMaintenanceModule, "Clearing all indexed files (preserving chats)");
  ClearedFiles out;
  // Both totals are taken before the steps delete the rows they count.
  out.files_deleted =
      count_or_zero(store, "SELECT COUNT(*) FROM files") + count_or_zero(store, onedrive_files::kCountAll);
  out.embeddings_deleted =
      count_or_zero(store, "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'LocalFile'") +
      count_or_zero(store, "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'OneDriveFile'");
  // Order matters: the vector rows are found through the ids in unified_embeddings. If the chunk
  // rows went first, the subselect would be empty and the vectors would stay behind.
  const Step steps[] = {
      {"unified_vec_embeddings",
       "DELETE FROM unified_vec_embeddings WHERE embedding_id IN (SELECT id FROM unified_embeddings WHERE "
       "source_type = 'LocalFile')"},
      {"unified_chunks_fts", "DELETE FROM unified_chunks_fts WHERE source_type = 'LocalFile'"},
      {"unified_embeddings", "DELETE FROM unified_embeddings WHERE source_type = 'LocalFile'"},
      // files_fts mirrors files: emptied through the index itself.
      {"files_fts", "INSERT INTO files_fts(files_fts) VALUES('delete-all')"},
      {"files", "DELETE FROM files"},
      {"unified_vec_embeddings",
       "DELETE FROM unified_vec_embeddings WHERE embedding_id IN (SELECT id FROM unified_embeddings WHERE "
       "source_type = 'OneDriveFile')"},
      {"unified_chunks_fts", "DELETE FROM unified_chunks_fts WHERE source_type = 'OneDriveFile'"},
      {"unified_embeddings", "DELETE FROM unified_embeddings WHERE source_type = 'OneDriveFile'"},
      {onedrive_files::kTable, onedrive_files::kDeleteAll},
      {"sync_metadata", "DELETE FROM sync_metadata WHERE integration = 'onedrive'"},
  };
  for (const Step& step : steps) VELMOR_TRY(on_table(store, step));
  logger::write_log_entry(
      logger::kInfo, kMaintenanceModule, "Indexed files cleared",
      nlohmann::json{{"files_deleted", out.files_deleted}, {"embeddings_deleted", out.embeddings_deleted}});
  return out;
}

// Finds the rows at or below the folder, removes their full-text entries and chunks, then the rows
// themselves. An error on the way is returned from the transaction, and a folder without rows
// answers 0.
core::Result<std::int64_t> cleanup_folder_data(const Store& store, const std::string& folder) {
  logger::info(kMaintenanceModule, "Cleaning up data for folder: " + folder);
  // "/docs//" becomes "/docs"; the root "/" is kept as it is.
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The closing separator limits the match to whole segments: "/docs/" fits /docs/a.txt but not
  // /docs2/a.txt. The root already ends in one, and a second would match nothing.
  const std::string prefix = trimmed == "/" ? trimmed : trimmed + "/";
  std::int64_t deleted = 0;
  bool none = false;
  VELMOR_TRY(store.transaction([&](const Executor& tx) -> core::Status {
    using Entry = std::tuple<std::int64_t, std::string, std::optional<std::string>>;
    // substr compares the text exactly, where LIKE would read % and _ in a folder name as
    // wildcards and ignore the case of ASCII letters. The equality test covers a path that is the
    // given name itself.
    VELMOR_ASSIGN_OR_RETURN(auto rows, tx.fetch_all<Entry>(
                                           "SELECT id, name, text_excerpt FROM files WHERE path = ?1 OR "
                                           "substr(path, 1, length(?2)) = ?2",
                                           {trimmed, prefix}));
    if (rows.empty()) {
      // The callback can answer only a status, so this flag carries the empty case out to the log
      // message below.
      none = true;
      return core::ok();
    }
    logger::info(kMaintenanceModule, fmt::format("Found {} files to cleanup", rows.size()));
    std::vector<std::int64_t> ids;
    for (const auto& [id, name, excerpt] : rows) {
      ids.push_back(id);
      // The index needs the values it once indexed to remove an entry, which is why name and
      // text_excerpt are read above. This must happen while the old values are still known.
      VELMOR_TRY(tx.execute("INSERT INTO files_fts(files_fts, rowid, name, text_excerpt) VALUES('delete', ?, ?, ?)",
                            {id, name, excerpt}));
    }
    // Removes only the chunk, vector and full-text index rows of these ids; the files rows are
    // still there for the DELETE below.
    VELMOR_ASSIGN_OR_RETURN(std::int64_t chunks, delete_file_rows_by_ids(tx, ids));
    if (chunks > 0) logger::info(kMaintenanceModule, fmt::format("Deleted {} embeddings", chunks));
    // The same condition in the same transaction matches the rows selected above, whose index
    // entries are already gone.
    VELMOR_ASSIGN_OR_RETURN(auto done, tx.execute("DELETE FROM files WHERE path = ?1 OR substr(path, 1, length(?2)) = ?2",
                                                  {trimmed, prefix}));
    deleted = static_cast<std::int64_t>(done.rows_affected);
    return core::ok();
  }));
  if (none) {
    logger::info(kMaintenanceModule, "No files found for folder: " + folder);
    return std::int64_t{0};
  }
  logger::info(kMaintenanceModule, fmt::format("Cleanup complete: {} files deleted", deleted));
  return deleted;
}

namespace {
// Declared ahead so that the public function can stand before the long helper it calls.
core::Result<std::size_t> clear_every_table(const Store& store);
}

// Empties first and rebuilds second: clear_every_table drops the view VisibleIndexedFiles, and
// create_schema brings it back.
core::Result<std::size_t> full_reset_database(const Store& store) {
  logger::info(kMaintenanceModule, "Clearing ALL application data (full reset)");
  VELMOR_ASSIGN_OR_RETURN(std::size_t tables, clear_every_table(store));
  // On a connection of the pool's choosing, after the held one went back.
  VELMOR_TRY(create_schema(store));
  logger::info(kMaintenanceModule, fmt::format("All application data cleared successfully ({} tables)", tables));
  return tables;
}

namespace {

// Empties the tables one by one. Failing to get the connection, switch foreign keys off or list
// the tables ends the call, while a single table that cannot be emptied is logged and the loop
// goes on.
core::Result<std::size_t> clear_every_table(const Store& store) {
  VELMOR_ASSIGN_OR_RETURN(PooledConnection conn, store.acquire());
  if (auto dropped = conn.execute("DROP VIEW IF EXISTS VisibleIndexedFiles"); !dropped.ok())
    logger::warn(kMaintenanceModule,
                 fmt::format("Failed to drop view VisibleIndexedFiles: {}", dropped.error().full_message()));
  // Read before the change, so that Restore can put back the value found here.
  VELMOR_ASSIGN_OR_RETURN(bool foreign_keys, conn.fetch_scalar<bool>("PRAGMA foreign_keys"));
  // The tables are emptied by kind and name, not by dependency. With enforcement on, deleting a
  // parent before its children could be refused or cascade.
  if (auto off = conn.execute("PRAGMA foreign_keys = OFF"); !off.ok())
    return off.error().prefixed("Failed to disable foreign keys");
  // The connection goes back to the pool as it came, whatever happens below.
  struct Restore {
    // A reference is enough because the guard is declared after conn and so is destroyed before
    // it, while the connection is still held.
    const PooledConnection& c;
    bool on;
    // A destructor has no way to answer an error, so a failed restore is only logged.
    ~Restore() {
      if (auto restored = c.execute(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); !restored.ok())
        logger::warn(kMaintenanceModule,
                     fmt::format("Failed to restore foreign keys: {}", restored.error().full_message()));
    }
  } restore{conn, foreign_keys};

  using Listed = std::tuple<std::string, std::string>;
  // The comparison sorts as 0 or 1, which puts virtual tables before plain ones, so an index is
  // emptied while the rows it covers still exist. Views are left out by type and SQLite's own
  // tables by name.
  auto listed = conn.fetch_all<Listed>(
      "SELECT name, type FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') AND "
      "name NOT LIKE 'sqlite_%' ORDER BY type = 'table', name");
  if (!listed.ok()) return listed.error().prefixed("Failed to list tables");
  // Internal tables of a virtual table belong to it and are never touched.
  std::vector<std::string> owners;
  // A virtual table named files_fts gives the prefix "files_fts_", which covers internal tables
  // such as files_fts_data.
  for (const auto& [name, type] : *listed)
    if (type == "virtual") owners.push_back(name + "_");
  // Catches internal tables that are listed as plain ones. The test goes by name alone, so an
  // ordinary table must not start with a virtual table's name and an underscore if it is to be
  // emptied here.
  std::erase_if(*listed, [&](const Listed& t) {
    if (std::get<1>(t) == "virtual") return false;
    for (const std::string& owner : owners)
      if (std::get<0>(t).rfind(owner, 0) == 0) return true;
    return false;
  });
  for (const auto& [name, type] : *listed) {
    core::Status cleared = core::ok();
    std::int64_t rows = 0;
    if (type == "virtual") {
      // Full-text indexes over other tables forget everything at once; the rest empty themselves.
      auto all = conn.execute(fmt::format("INSERT INTO {0}({0}) VALUES('delete-all')", ident(name)));
      // Only full-text tables with outside or no content accept 'delete-all'. Others refuse it,
      // and that refusal is the signal to use a plain DELETE. When it succeeds, the logged row
      // count stays 0.
      if (!all.ok()) {
        auto del = conn.execute("DELETE FROM " + ident(name));
        if (!del.ok()) cleared = std::move(del).error();
        else rows = static_cast<std::int64_t>(del->rows_affected);
      }
    } else {
      auto del = conn.execute("DELETE FROM " + ident(name));
      if (!del.ok()) cleared = std::move(del).error();
      else rows = static_cast<std::int64_t>(del->rows_affected);
    }
    if (cleared.ok())
      logger::info(kMaintenanceModule, fmt::format("Cleared table '{}': {} rows deleted", name, rows));
    else
      logger::error(kMaintenanceModule,
                    fmt::format("Failed to clear table '{}': {}", name, cleared.error().full_message()));
  }
  // Only the counters of AUTOINCREMENT tables; a database without any has no table to clear.
  if (auto reset = conn.execute("DELETE FROM sqlite_sequence"); !reset.ok())
    logger::debug(kMaintenanceModule, fmt::format("No sequence counters reset: {}", reset.error().full_message()));
  return listed->size();
}

}  // namespace

}  // namespace velmor::store
