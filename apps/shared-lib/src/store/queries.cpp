/*
 * Reads and writes chat threads and messages, and removes file rows together with their index
 * entries. Changes that touch several tables run in one immediate transaction, so a message and
 * its thread's time, or a file and its index rows, change together. File removal first collects
 * the doomed rows, then deletes their chunks, their full-text entries and finally the rows,
 * because the earlier steps need the ids and texts. The helper for chunk rows runs on the executor
 * it is given and so takes part in the caller's transaction.
 */
#include "store/queries.h"

#include "embeddings_v2/unified_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

namespace velmor::store {
namespace {

// Ids per statement: well below SQLite's limit on bound parameters.
constexpr std::size_t kIdBatch = 500;

// placeholders(3) gives "?,?,?" and placeholders(0) an empty string.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Works through the ids in batches and adds up the counts: 1200 ids become statements of 500, 500
// and 200. It opens no transaction, so the batches stand or fall together only when the caller
// holds one. No ids means no statement and 0.
core::Result<std::int64_t> delete_local_file_chunks(const Executor& db, const std::vector<std::int64_t>& ids) {
  std::int64_t deleted = 0;
  for (std::size_t start = 0; start < ids.size(); start += kIdBatch) {
    const std::size_t end = std::min(ids.size(), start + kIdBatch);
    // The number of placeholders and of copied ids both come from end - start and must stay equal.
    VELMOR_ASSIGN_OR_RETURN(
        std::int64_t n,
        embeddings_v2::delete_chunks_where(
            db, fmt::format("source_type = 'LocalFile' AND local_id IN ({})", placeholders(end - start)),
            Params(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end))));
    deleted += n;
  }
  return deleted;
}

// The folder as a path prefix ending in one separator.
std::string folder_prefix(const std::string& folder) {
  // "/a/b//" ends up as "/a/b/", while the root stays "/" and does not become "//".
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? base : base + "/";
}

}  // namespace

core::Result<std::vector<ChatThread>> list_recent_chat_threads(const Executor& db) {
  return db.fetch_all<ChatThread>("SELECT * FROM chat_threads ORDER BY updated_at DESC LIMIT 50");
}

// The message keeps the created_at of the caller, while the thread's updated_at comes from the
// store's clock, so the two may differ.
core::Result<std::int64_t> insert_chat_message(const Store& store, std::int64_t thread_id, std::string_view role,
                                               std::string_view content, std::int64_t created_at,
                                               const std::optional<std::string>& metadata) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               store.pool().options().clock->system_now().time_since_epoch())
                               .count();
  std::int64_t id = 0;
  // Immediate mode takes the write lock at the start, so a competing writer shows up before
  // anything has been changed.
  VELMOR_TRY(store.transaction(
      [&](const Executor& tx) -> core::Status {
        VELMOR_ASSIGN_OR_RETURN(ExecResult inserted,
                                tx.execute("INSERT INTO chat_messages (thread_id, role, content, created_at, metadata) "
                                           "VALUES (?, ?, ?, ?, ?)",
                                           {thread_id, role, content, created_at, metadata}));
        // Kept outside the callback, which can answer only a status; the id is returned only after
        // the transaction has succeeded.
        id = inserted.last_insert_rowid;
        VELMOR_TRY(tx.execute("UPDATE chat_threads SET updated_at = ? WHERE id = ?", {now, thread_id}));
        return core::ok();
      },
      TransactionMode::Immediate));
  return id;
}

core::Status update_chat_message(const Store& store, std::int64_t message_id, std::string_view content,
                                 std::int64_t created_at, const std::optional<std::string>& metadata) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               store.pool().options().clock->system_now().time_since_epoch())
                               .count();
  return store.transaction(
      [&](const Executor& tx) -> core::Status {
        VELMOR_ASSIGN_OR_RETURN(
            ExecResult updated,
            tx.execute("UPDATE chat_messages SET content = ?, created_at = ?, metadata = ? WHERE id = ?",
                       {content, created_at, metadata, message_id}));
        // SQLite counts matched rows even when the new values equal the old ones, so 0 means that
        // the id does not exist.
        if (updated.rows_affected == 0)
          return core::Error(fmt::format("no message {}", message_id), core::ErrorKind::NotFound);
        // The caller names only the message, so its thread is looked up through the message row.
        VELMOR_TRY(tx.execute(
            "UPDATE chat_threads SET updated_at = ? WHERE id = (SELECT thread_id FROM chat_messages WHERE id = ?)",
            {now, message_id}));
        return core::ok();
      },
      TransactionMode::Immediate);
}

core::Result<std::vector<std::string>> cleanup_files_outside_folders(const Store& store,
                                                                     const std::vector<std::string>& folders,
                                                                     const std::vector<std::string>& files) {
  // Besides protecting the table, this avoids the condition "NOT ()", which would not be valid
  // SQL.
  if (folders.empty() && files.empty()) return std::vector<std::string>();

  // A row is kept when it lies inside a folder or is a listed file. The prefix
  // test compares bytes, so neither wildcards nor letter case can widen it.
  std::vector<std::string> keep;
  // Values are bound by position: three for each folder, then one for each file, in the order in
  // which the conditions are added.
  Params params;
  for (const std::string& folder : folders) {
    const std::string prefix = folder_prefix(folder);
    // IS instead of = matters for rows whose folder is NULL. With = the whole condition could
    // become NULL, and NOT NULL selects nothing, so such rows would never be removed.
    keep.emplace_back("folder IS ? OR substr(path, 1, length(?)) = ?");
    params.insert(params.end(), {Value(folder), Value(prefix), Value(prefix)});
  }
  for (const std::string& file : files) {
    keep.emplace_back("path = ?");
    params.emplace_back(file);
  }
  // Folder /a and file /b/x give NOT (folder IS ? OR substr(path, 1, length(?)) = ? OR path = ?),
  // bound to /a, /a/, /a/ and /b/x.
  std::string condition = "NOT (";
  for (std::size_t i = 0; i < keep.size(); ++i) condition += (i ? " OR " : "") + keep[i];
  condition += ")";

  std::vector<std::string> paths;
  // The write lock is held from the SELECT on, so no other writer can change the chosen rows
  // before they are deleted.
  VELMOR_TRY(store.transaction(
      [&](const Executor& tx) -> core::Status {
        using Doomed = std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>>;
        VELMOR_ASSIGN_OR_RETURN(
            std::vector<Doomed> doomed,
            tx.fetch_all<Doomed>(fmt::format("SELECT id, path, name, text_excerpt FROM files WHERE {}", condition),
                                 params));
        if (doomed.empty()) return core::ok();

        std::vector<std::int64_t> ids;
        for (const auto& [id, path, name, excerpt] : doomed) {
          ids.push_back(id);
          paths.push_back(path);
        }
        // The count of chunks is not needed here; only a failure matters.
        VELMOR_TRY(delete_local_file_chunks(tx, ids));
        // files_fts keeps no text of its own: an entry is removed with the values it indexed.
        for (const auto& [id, path, name, excerpt] : doomed) {
          VELMOR_TRY(tx.execute(
              "INSERT INTO files_fts(files_fts, rowid, name, text_excerpt) VALUES('delete', ?, ?, ?)",
              {id, name, excerpt}));
        }
        // The file rows go last and by the collected ids, so exactly the rows whose index entries
        // were removed are deleted.
        for (std::size_t start = 0; start < ids.size(); start += kIdBatch) {
          const std::size_t end = std::min(ids.size(), start + kIdBatch);
          VELMOR_TRY(tx.execute(fmt::format("DELETE FROM files WHERE id IN ({})", placeholders(end - start)),
                                Params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       ids.begin() + static_cast<std::ptrdiff_t>(end))));
        }
        return core::ok();
      },
      TransactionMode::Immediate));
  return paths;
}

// The files rows are not touched here. Call it inside the transaction that deletes them, or a
// failure in between leaves files without their index rows.
core::Result<std::int64_t> delete_file_rows_by_ids(const Executor& db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::int64_t{0};
  return delete_local_file_chunks(db, ids);
}

}  // namespace velmor::store
