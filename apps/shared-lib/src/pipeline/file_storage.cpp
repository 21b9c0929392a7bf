/*
 * Keeps local files as rows of the `files` table and tracks which of them still wait for
 * embeddings. The constructor gives TableStorage the table's names and SQL fragments, and write()
 * supplies the insert or update for one item. A row written with text becomes pending unless its
 * unchanged text is already embedded; it leaves that state when it is marked embedded or given an
 * embedding error. The count and the list of pending rows share one WHERE clause, so both follow
 * the same rule.
 */
#include "pipeline/file_storage.h"

#include "pipeline/storage_values.h"
#include "store/sqlite/store.h"

namespace velmor::pipeline {
namespace {

using namespace pipeline::storage_values;

// A missing key, a value that is not an integer, or metadata that is not an object gives 0, so a
// stored 0 can also mean that the value was not known.
std::int64_t meta_int(const nlohmann::json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_number_integer()) return it->get<std::int64_t>();
    if (it != m.end() && it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return 0;
}

}  // namespace

// Matches whole names except for the "error:" prefix: "error:timeout" gives "Extraction failed",
// while "pdf-extract-error" has its own text. Without a method or with an unlisted one the stored
// error stays NULL.
std::optional<std::string> embedding_error_for(const std::optional<std::string>& method) {
  if (!method) return std::nullopt;
  const std::string& m = *method;
  if (m == "pdf-extract-panic") return "Extraction failed: PDF caused a crash";
  if (m == "pdf-extract-error") return "Extraction failed: PDF could not be read";
  if (m == "pdf-image-only") return "PDF contains only images (no extractable text)";
  if (m == "vision_error") return "Image processing failed";
  if (m == "error" || m.starts_with("error:")) return "Extraction failed";
  return std::nullopt;
}

FileStorage::FileStorage(std::shared_ptr<store::Store> store)
    : TableStorage(std::move(store),
                   {.source = SourceType::LocalFile,
                    .source_name = "LocalFile",
                    .table = "files",
                    .key_column = "path",
                    .id_column = "id",
                    .stored_columns = "id, path, folder, name, COALESCE(embedding_content, text_excerpt), "
                                      "COALESCE(needs_embedding, 1)",
                    .deleted_remote_set = "sync_state = 'deleted_remote', deleted_at = datetime('now')",
                    .deleted_locally_set = "deleted_locally = 1, sync_state = 'deleted_local'",
                    .restore_set = "deleted_locally = 0, deleted_at = NULL, sync_state = 'synced'",
                    .has_ignored = true,
                    .live_where = "COALESCE(deleted_locally, 0) = 0",
                    .transactional = true}) {}

// A null `existing` means insert; otherwise the row with existing->local_id is updated. An update
// leaves path, onedrive_root, created_at, sync_state and indexing_time_ms as they were. An item
// without content is written with needs_embedding = 0, plus an error when its excerpt_method names
// one.
core::Result<std::int64_t> FileStorage::write(const store::Executor& db, const SyncItem& item,
                                              const std::optional<std::string>& content, const StoredItem* existing) {
  const ItemHeader& header = item.header();
  const nlohmann::json meta = item.metadata();
  const std::string key = item.key();

  std::optional<std::string> error;
  if (!content) {
    const store::Value method = meta_text(meta, "excerpt_method");
    error = embedding_error_for(method.is_null() ? std::nullopt : std::optional(method.text()));
  }
  const bool needs_embedding = content.has_value();
  const std::int64_t modified = header.modified_at.unix_seconds();

  if (!existing) {
    return insert(
        db,
        "INSERT INTO files ( path, name, ext, size_bytes, mime, folder, onedrive_root, modified_at, "
        "created_at, hash, text_excerpt, excerpt_method, embedding_content, needs_embedding, "
        "has_embeddings, embedding_error, sync_state, indexing_time_ms ) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, 0, ?, 'synced', ?)",
        {key, meta_text(meta, "name"), meta_text(meta, "ext"), meta_int(meta, "size_bytes"), meta_text(meta, "mime"),
         meta_text(meta, "folder"), meta_text(meta, "onedrive_root"), modified, header.created_at.unix_seconds(),
         meta_text(meta, "hash"), meta_text(meta, "text_excerpt"), meta_text(meta, "excerpt_method"),
         store::Value(content), needs_embedding, store::Value(error), meta_int(meta, "indexing_time_ms")});
  }
  // Edited content must be embedded again, so the flag follows a change of
  // the text; the same text keeps it.
  const bool content_changed = content != existing->content;
  // Both statements take the same value list, so their placeholders must stay in the same order.
  // needs_embedding is 1 whenever there is text; has_embeddings decides whether work is left. A
  // row already embedded and written with the same text ends as 1 and 1 and is not pending, while
  // new text resets has_embeddings to 0. Text also clears an earlier embedding_error, so a row
  // that failed before is tried again.
  return update(db,
                content_changed
                    ? "UPDATE files SET name = ?, ext = ?, size_bytes = ?, mime = ?, folder = ?, modified_at = ?, "
                      "hash = ?, text_excerpt = ?, excerpt_method = ?, embedding_content = ?, needs_embedding = ?, "
                      "embedding_error = ?, ignored = 0, has_embeddings = 0 WHERE id = ?"
                    : "UPDATE files SET name = ?, ext = ?, size_bytes = ?, mime = ?, folder = ?, modified_at = ?, "
                      "hash = ?, text_excerpt = ?, excerpt_method = ?, embedding_content = ?, needs_embedding = ?, "
                      "embedding_error = ?, ignored = 0 WHERE id = ?",
                {meta_text(meta, "name"), meta_text(meta, "ext"), meta_int(meta, "size_bytes"), meta_text(meta, "mime"),
                 meta_text(meta, "folder"), modified, meta_text(meta, "hash"), meta_text(meta, "text_excerpt"),
                 meta_text(meta, "excerpt_method"), store::Value(content), needs_embedding, store::Value(error),
                 existing->local_id},
                existing->local_id);
}

namespace {
// The COALESCE defaults make a row with NULL flags count as not embedded, not deleted and in sync,
// so it is pending. A stored embedding_error keeps a row out until a later write clears it.
constexpr const char* kPendingFilesWhere =
    "WHERE COALESCE(needs_embedding, 1) = 1 AND COALESCE(has_embeddings, 0) = 0 AND "
    "COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') = 'synced' AND "
    "embedding_error IS NULL";
}  // namespace

std::optional<std::uint64_t> FileStorage::count_pending_embeddings() {
  auto rows = store_->fetch_rows(std::string("SELECT COUNT(*) FROM files ") + kPendingFilesWhere +
                                     " AND COALESCE(embedding_content, text_excerpt) IS NOT NULL",
                                 {}, 1);
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return static_cast<std::uint64_t>(int_at(rows->front().value(0)));
}

// Gives the most recently modified files first. Rows without text count towards the LIMIT but are
// not returned: with a limit of 100 and 5 such rows the caller gets 95 records.
core::Result<std::vector<PendingEmbedding>> FileStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_rows(
      std::string("SELECT id, path, folder, name, COALESCE(embedding_content, text_excerpt) as content FROM files ") +
          kPendingFilesWhere + " ORDER BY modified_at DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const store::Row& row : *rows) {
    const std::int64_t id = int_at(row.value(0));
    std::optional<std::string> content = text_at(row.value(4));
    // Clearing the flag keeps a row without text from taking a place under the limit in the next
    // query. If this update fails, the whole listing fails.
    if (!content) {
      VELMOR_TRY(run("UPDATE files SET needs_embedding = 0 WHERE id = ?", {id}));
      continue;
    }
    out.push_back(
        pending(text_at(row.value(1)).value_or(""), text_at(row.value(2)).value_or(""), std::move(content), id));
  }
  return out;
}

// One statement serves both ways of marking, so a row ends the same whether it is marked inside
// the caller's transaction or on its own.
constexpr const char* kMarkEmbeddedById =
    "UPDATE files SET needs_embedding = 0, has_embeddings = 1, embedding_error = NULL WHERE id = ?";

core::Status FileStorage::mark_embedded_by_id(std::int64_t id) { return run(kMarkEmbeddedById, {id}); }

bool FileStorage::mark_embedded_by_id_on(const store::Executor& db, std::int64_t id) {
  return db.execute(kMarkEmbeddedById, {id}).ok();
}

// The flag and the error each take the row out of the pending list. has_embeddings is left alone.
core::Status FileStorage::mark_embedding_error(std::int64_t id, const std::string& message) {
  return run("UPDATE files SET needs_embedding = 0, embedding_error = ? WHERE id = ?", {message, id});
}

}  // namespace velmor::pipeline
