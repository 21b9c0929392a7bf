#include "pipeline/file_storage.h"

#include "pipeline/storage_values.h"
#include "store/sqlite/store.h"

namespace velmor::pipeline {
namespace {

using namespace pipeline::storage_values;

constexpr const char* kSelectByKey =
    "SELECT id, path, folder, name, COALESCE(embedding_content, text_excerpt), "
    "COALESCE(needs_embedding, 1) FROM files WHERE path = ?";
constexpr const char* kSelectById =
    "SELECT id, path, folder, name, COALESCE(embedding_content, text_excerpt), "
    "COALESCE(needs_embedding, 1) FROM files WHERE id = ?";

StoredItem stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.parent = text_at(row.value(2)).value_or("");
  s.title = text_at(row.value(3)).value_or("");
  s.content = text_at(row.value(4));
  s.needs_embedding = int_at(row.value(5)) == 1;
  return s;
}

StorageResult<std::optional<StoredItem>> get_one_on(const store::Executor& db, const char* sql, store::Value arg) {
  auto rows = db.fetch_rows(sql, {std::move(arg)}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

std::int64_t meta_int(const nlohmann::json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_number_integer()) return it->get<std::int64_t>();
    if (it != m.end() && it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return 0;
}

}  // namespace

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

ItemStorage::R<std::optional<StoredItem>> FileStorage::get_one(const char* sql, store::Value arg) {
  return get_one_on(*store_, sql, std::move(arg));
}

ItemStorage::Done FileStorage::run(const char* sql, store::Params params) {
  auto r = store_->execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

ItemStorage::R<std::optional<StoredItem>> FileStorage::get_by_key(const std::string& key) {
  return get_one(kSelectByKey, key);
}
ItemStorage::R<std::optional<StoredItem>> FileStorage::get_by_id(std::int64_t id) {
  return get_one(kSelectById, id);
}

ItemStorage::R<UpsertOutcome> FileStorage::upsert(const SyncItem& item) {
  return upsert_in_transaction(*store_, item, &FileStorage::upsert_on);
}

BatchUpsertResult FileStorage::upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) {
  return upsert_in_transactions(*store_, items, &FileStorage::upsert_on);
}

ItemStorage::R<UpsertOutcome> FileStorage::upsert_on(const store::Executor& db, const SyncItem& item) {
  const ItemHeader& header = item.header();
  const std::optional<std::string> content = item.content();
  const nlohmann::json meta = item.metadata();
  const std::string key = item.key();

  auto found = get_one_on(db, kSelectByKey, key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);

  std::optional<std::string> error;
  if (!content) {
    const store::Value method = meta_text(meta, "excerpt_method");
    error = embedding_error_for(method.is_null() ? std::nullopt : std::optional(method.text()));
  }
  const bool needs_embedding = content.has_value();
  const std::int64_t modified = header.modified_at.unix_seconds();

  std::int64_t local_id = 0;
  if (!existing) {
    auto r = db.execute(
        "INSERT INTO files ( path, name, ext, size_bytes, mime, folder, onedrive_root, modified_at, "
        "created_at, hash, text_excerpt, excerpt_method, embedding_content, needs_embedding, "
        "has_embeddings, embedding_error, sync_state, indexing_time_ms ) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, 0, ?, 'synced', ?)",
        {key, meta_text(meta, "name"), meta_text(meta, "ext"), meta_int(meta, "size_bytes"),
         meta_text(meta, "mime"), meta_text(meta, "folder"), meta_text(meta, "onedrive_root"), modified,
         header.created_at.unix_seconds(), meta_text(meta, "hash"), meta_text(meta, "text_excerpt"),
         meta_text(meta, "excerpt_method"), store::Value(content), needs_embedding, store::Value(error),
         meta_int(meta, "indexing_time_ms")});
    if (!r.ok()) return db_error(r.error());
    local_id = r->last_insert_rowid;
  } else {
    // Edited content must be embedded again, so the flag follows a change
    // of the text; the same text keeps it.
    const bool content_changed = content != existing->content;
    auto r = db.execute(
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
         existing->local_id});
    if (!r.ok()) return db_error(r.error());
    local_id = existing->local_id;
  }
  return UpsertOutcome{key, header.parent, item.title(), content, local_id, needs_embedding, SourceType::LocalFile};
}

ItemStorage::R<StoredItem> FileStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& row = std::get<std::optional<StoredItem>>(found);
  if (!row) return StorageError::content_not_found("LocalFile", key);
  if (auto err = run("UPDATE files SET sync_state = 'deleted_remote', deleted_at = datetime('now') WHERE path = ?",
                     {key}))
    return *err;
  return *row;
}

ItemStorage::R<StoredItem> FileStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& row = std::get<std::optional<StoredItem>>(found);
  if (!row) return StorageError::content_not_found("LocalFile", std::to_string(id));
  if (auto err = run("UPDATE files SET sync_state = 'deleted_remote', deleted_at = datetime('now') WHERE id = ?",
                     {id}))
    return *err;
  return *row;
}

ItemStorage::R<StoredItem> FileStorage::hard_delete(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  auto& row = std::get<std::optional<StoredItem>>(found);
  if (!row) return StorageError::content_not_found("LocalFile", key);
  if (auto err = run("DELETE FROM files WHERE path = ?", {key})) return *err;
  return *row;
}

ItemStorage::Done FileStorage::mark_deleted_locally(const std::string& key) {
  return run("UPDATE files SET deleted_locally = 1, sync_state = 'deleted_local' WHERE path = ?", {key});
}

ItemStorage::Done FileStorage::restore(const std::string& key) {
  return run("UPDATE files SET deleted_locally = 0, deleted_at = NULL, sync_state = 'synced' WHERE path = ?",
             {key});
}

ItemStorage::Done FileStorage::set_ignored(const std::string& key, bool ignored) {
  return run("UPDATE files SET ignored = ? WHERE path = ?", {std::int64_t{ignored ? 1 : 0}, key});
}

namespace {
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

ItemStorage::R<std::vector<PendingEmbedding>> FileStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_rows(
      std::string("SELECT id, path, folder, name, COALESCE(embedding_content, text_excerpt) as content FROM files ") +
          kPendingFilesWhere + " ORDER BY modified_at DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const store::Row& row : *rows) {
    const std::int64_t id = int_at(row.value(0));
    std::optional<std::string> content = text_at(row.value(4));
    if (!content) {
      if (auto err = run("UPDATE files SET needs_embedding = 0 WHERE id = ?", {id})) return *err;
      continue;
    }
    out.push_back({text_at(row.value(1)).value_or(""), text_at(row.value(2)).value_or(""), std::move(content), id,
                   0, SourceType::LocalFile});
  }
  return out;
}

ItemStorage::Done FileStorage::mark_embedded(const std::string& key) {
  return run("UPDATE files SET needs_embedding = 0, has_embeddings = 1 WHERE path = ?", {key});
}

constexpr const char* kMarkEmbeddedById =
    "UPDATE files SET needs_embedding = 0, has_embeddings = 1, embedding_error = NULL WHERE id = ?";

ItemStorage::Done FileStorage::mark_embedded_by_id(std::int64_t id) { return run(kMarkEmbeddedById, {id}); }

bool FileStorage::mark_embedded_by_id_on(const store::Executor& db, std::int64_t id) {
  return db.execute(kMarkEmbeddedById, {id}).ok();
}

ItemStorage::Done FileStorage::mark_embedding_error(std::int64_t id, const std::string& message) {
  return run("UPDATE files SET needs_embedding = 0, embedding_error = ? WHERE id = ?", {message, id});
}

ItemStorage::R<bool> FileStorage::exists(const std::string& key) {
  auto rows = store_->fetch_rows("SELECT COUNT(*) FROM files WHERE path = ?", {key}, 1);
  if (!rows.ok()) return db_error(rows.error());
  return !rows->empty() && int_at(rows->front().value(0)) > 0;
}

ItemStorage::R<std::int64_t> FileStorage::count(const ItemCountFilter& filter) {
  std::string sql = "SELECT COUNT(*) FROM files WHERE 1=1";
  if (!filter.include_deleted) sql += " AND COALESCE(deleted_locally, 0) = 0";
  auto rows = store_->fetch_rows(sql, {}, 1);
  if (!rows.ok()) return db_error(rows.error());
  return rows->empty() ? std::int64_t{0} : int_at(rows->front().value(0));
}

}  // namespace velmor::pipeline
