#include "indexer_v2/onedrive/onedrive_storage.h"

#include "pipeline/storage_values.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::onedrive {
namespace {

using namespace pipeline::storage_values;

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StorageError;
using pipeline::StorageResult;
using pipeline::StoredItem;
using pipeline::UpsertOutcome;

StoredItem stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.title = text_at(row.value(2)).value_or("");
  s.content = text_at(row.value(3));
  s.needs_embedding = s.content.has_value() && !s.content->empty();
  return s;
}

constexpr const char* kSelectByKey =
    "SELECT rowid, remote_id, name, text_excerpt FROM onedrive_files WHERE remote_id = ?";

StorageResult<std::optional<StoredItem>> get_one_on(const store::Executor& db, const char* sql, store::Value arg) {
  auto rows = db.fetch_rows(sql, {std::move(arg)}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

store::Value meta_int(const nlohmann::json& m, const char* key) {
  if (m.is_object())
    if (auto it = m.find(key); it != m.end() && it->is_number_integer()) return store::Value(it->get<std::int64_t>());
  return store::Value();
}

}  // namespace

OneDriveFileStorage::R<std::optional<StoredItem>> OneDriveFileStorage::get_one(const char* sql, store::Value arg) {
  return get_one_on(*store_, sql, std::move(arg));
}

OneDriveFileStorage::Done OneDriveFileStorage::run(const char* sql, store::Params params) {
  auto r = store_->execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

OneDriveFileStorage::R<std::optional<StoredItem>> OneDriveFileStorage::get_by_key(const std::string& key) {
  return get_one(kSelectByKey, key);
}
OneDriveFileStorage::R<std::optional<StoredItem>> OneDriveFileStorage::get_by_id(std::int64_t id) {
  return get_one("SELECT rowid, remote_id, name, text_excerpt FROM onedrive_files WHERE rowid = ?", id);
}

OneDriveFileStorage::R<UpsertOutcome> OneDriveFileStorage::upsert(const pipeline::SyncItem& item) {
  return pipeline::upsert_in_transaction(*store_, item, &OneDriveFileStorage::upsert_on);
}

pipeline::BatchUpsertResult OneDriveFileStorage::upsert_batch(
    const std::vector<std::unique_ptr<pipeline::SyncItem>>& items) {
  return pipeline::upsert_in_transactions(*store_, items, &OneDriveFileStorage::upsert_on);
}

OneDriveFileStorage::R<UpsertOutcome> OneDriveFileStorage::upsert_on(const store::Executor& db,
                                                                     const pipeline::SyncItem& item) {
  const std::string key = item.key();
  const nlohmann::json meta = item.metadata();
  auto found = get_one_on(db, kSelectByKey, key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  store::Params values = {meta_text(meta, "name"),          meta_text(meta, "remote_path"),
                          meta_int(meta, "size_bytes"),     meta_text(meta, "mime_type"),
                          meta_text(meta, "parent_folder_id"), meta_text(meta, "web_url"),
                          meta_text(meta, "modified_at"),   meta_text(meta, "text_excerpt"),
                          meta_text(meta, "excerpt_method")};
  std::int64_t local_id = 0;
  if (existing) {
    values.push_back(key);
    auto r = db.execute(
        "UPDATE onedrive_files SET name = ?, remote_path = ?, size_bytes = ?, mime_type = ?, parent_folder_id = ?, "
        "web_url = ?, modified_at = ?, text_excerpt = ?, excerpt_method = ?, has_embeddings = 0, "
        "updated_at = datetime('now') WHERE remote_id = ?",
        values);
    if (!r.ok()) return db_error(r.error());
    local_id = existing->local_id;
  } else {
    values.insert(values.begin(), key);
    auto r = db.execute(
        "INSERT INTO onedrive_files (remote_id, name, remote_path, size_bytes, mime_type, parent_folder_id, web_url, "
        "modified_at, text_excerpt, excerpt_method, has_embeddings) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        values);
    if (!r.ok()) return db_error(r.error());
    local_id = r->last_insert_rowid;
  }
  UpsertOutcome out;
  out.key = key;
  out.parent = item.header().parent;
  out.title = item.title();
  out.content = item.content();
  out.local_id = local_id;
  out.needs_embedding = out.content.has_value();
  out.source_type = SourceType::OneDriveFile;
  return out;
}

OneDriveFileStorage::R<StoredItem> OneDriveFileStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  if (auto err = run("DELETE FROM onedrive_files WHERE remote_id = ?", {key})) return *err;
  return std::get<std::optional<StoredItem>>(found).value_or(StoredItem{0, key, "", "", std::nullopt, false});
}

OneDriveFileStorage::R<StoredItem> OneDriveFileStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  if (auto err = run("DELETE FROM onedrive_files WHERE rowid = ?", {id})) return *err;
  return std::get<std::optional<StoredItem>>(found).value_or(StoredItem{id, "", "", "", std::nullopt, false});
}

OneDriveFileStorage::Done OneDriveFileStorage::mark_deleted_locally(const std::string& key) {
  return run("DELETE FROM onedrive_files WHERE remote_id = ?", {key});
}

OneDriveFileStorage::R<std::vector<PendingEmbedding>> OneDriveFileStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_rows(
      "SELECT rowid, remote_id, name, remote_path, text_excerpt FROM onedrive_files WHERE COALESCE(has_embeddings, 0) = 0 "
      "AND ((text_excerpt IS NOT NULL AND text_excerpt != '') OR LOWER(name) LIKE '%.png' OR LOWER(name) LIKE '%.jpg' "
      "OR LOWER(name) LIKE '%.jpeg' OR LOWER(name) LIKE '%.gif' OR LOWER(name) LIKE '%.webp' OR LOWER(name) LIKE "
      "'%.bmp' OR LOWER(name) LIKE '%.tiff' OR LOWER(name) LIKE '%.heic') ORDER BY rowid DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    const std::string name = text_at(row.value(2)).value_or("");
    const std::optional<std::string> excerpt = text_at(row.value(4));
    const std::string body = excerpt && !excerpt->empty() ? *excerpt : "Imagen: " + name;
    PendingEmbedding p;
    p.key = text_at(row.value(1)).value_or("");
    p.content = fmt::format("Archivo: {}\nUbicacion: OneDrive{}\n\n{}", name, text_at(row.value(3)).value_or(""), body);
    p.local_id = int_at(row.value(0));
    p.source_type = SourceType::OneDriveFile;
    out.push_back(std::move(p));
  }
  return out;
}

OneDriveFileStorage::Done OneDriveFileStorage::mark_embedded(const std::string& key) {
  return run("UPDATE onedrive_files SET needs_embedding = 0, has_embeddings = 1 WHERE remote_id = ?", {key});
}
OneDriveFileStorage::Done OneDriveFileStorage::mark_embedded_by_id(std::int64_t id) {
  return run("UPDATE onedrive_files SET needs_embedding = 0, has_embeddings = 1 WHERE rowid = ?", {id});
}
OneDriveFileStorage::Done OneDriveFileStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run("UPDATE onedrive_files SET has_embeddings = 0 WHERE rowid = ?", {id});
}

OneDriveFileStorage::R<bool> OneDriveFileStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onedrive_files WHERE remote_id = ?", {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

OneDriveFileStorage::R<std::int64_t> OneDriveFileStorage::count(const pipeline::ItemCountFilter&) {
  return count_modified_between(std::nullopt, std::nullopt);
}

OneDriveFileStorage::R<std::int64_t> OneDriveFileStorage::count_modified_between(std::optional<core::Instant> from,
                                                          std::optional<core::Instant> to) {
  return pipeline::count_rows_between(*store_, "onedrive_files", "modified_at", from, to);
}

}  // namespace velmor::indexer_v2::onedrive
