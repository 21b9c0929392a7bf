#include "indexer_v2/onenote/onenote_storage.h"

#include "pipeline/storage_values.h"
#include "core/text.h"
#include "store/rows/onenote_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::onenote {
namespace {

using namespace pipeline::storage_values;

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StorageError;
using pipeline::StoredItem;
using pipeline::UpsertOutcome;

constexpr std::string_view kSourceName = "OneNotePage";

constexpr const char* kSelectByKey = "SELECT rowid, id, section_id, title, content FROM onenote_pages WHERE id = ?";
constexpr const char* kSelectById = "SELECT rowid, id, section_id, title, content FROM onenote_pages WHERE rowid = ?";

StoredItem stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.parent = text_at(row.value(2)).value_or("");
  s.title = text_at(row.value(3)).value_or("(Sin titulo)");
  s.content = text_at(row.value(4));
  s.needs_embedding = s.content.has_value() && !s.content->empty();
  return s;
}

// The name of a notebook or section row, else the id itself.
std::string name_or_id(const store::Executor& db, const char* sql, const std::string& id) {
  auto rows = db.fetch_rows(sql, {id}, 1);
  if (!rows.ok() || rows->empty()) return id;
  return text_at(rows->front().value(0)).value_or(id);
}

}  // namespace

std::string page_embedding_text(const std::optional<std::string>& title, const std::string& notebook,
                                const std::string& section, const std::string& body) {
  std::string out;
  if (title && !title->empty()) out += "Titulo: " + *title + "\n\n";
  out += "Libreta: " + notebook + "\n\nSeccion: " + section + "\n\n";
  if (core::char_count(body) <= kEmbeddingBodyChars)
    out += body;
  else
    out += std::string(core::truncate_chars(body, kEmbeddingBodyChars)) + "...";
  return out;
}

core::Result<std::vector<std::unique_ptr<pipeline::OneNotePageItem>>> load_onenote_page_records(
    const store::Executor& db) {
  auto rows = db.fetch_all<store::OneNotePageSyncRow>(
      "SELECT id, notebook_id, section_id, title, content, content_preview, created_date_time, "
      "last_modified_date_time, web_url, has_embeddings FROM onenote_pages");
  if (!rows.ok()) return core::Error("database error: " + rows.error().message());
  return pipeline::onenote_page_items(*rows);
}

core::Status upsert_onenote_notebook(const store::Executor& db, const NotebookUpsert& n) {
  auto r = db.execute(
      "INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time, is_default, "
      "is_shared, self_url, last_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "display_name = excluded.display_name, last_modified_date_time = excluded.last_modified_date_time, "
      "is_default = excluded.is_default, is_shared = excluded.is_shared, self_url = excluded.self_url, "
      "last_sync = excluded.last_sync",
      {n.id, n.display_name, n.created, n.modified, n.is_default, n.is_shared, n.self_url, n.last_sync});
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

core::Status upsert_onenote_section(const store::Executor& db, const SectionUpsert& s) {
  auto r = db.execute(
      "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time, "
      "self_url) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET notebook_id = excluded.notebook_id, "
      "display_name = excluded.display_name, last_modified_date_time = excluded.last_modified_date_time, "
      "self_url = excluded.self_url",
      {s.id, s.notebook_id, s.display_name, s.created, s.modified, s.self_url});
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

core::Result<std::optional<std::string>> get_onenote_notebook_name(const store::Executor& db,
                                                                   const std::string& notebook_id) {
  VELMOR_ASSIGN_OR_RETURN(auto rows,
                          db.fetch_rows("SELECT display_name FROM onenote_notebooks WHERE id = ?", {notebook_id}, 1));
  if (rows.empty()) return std::optional<std::string>();
  return text_at(rows.front().value(0));
}

std::int64_t OneNotePageStorage::now_seconds() const {
  return core::Instant(clock_->system_now()).unix_seconds();
}

OneNotePageStorage::R<std::optional<StoredItem>> OneNotePageStorage::get_one(const char* sql, store::Value arg) {
  auto rows = store_->fetch_rows(sql, {std::move(arg)}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

OneNotePageStorage::Done OneNotePageStorage::run(const char* sql, store::Params params) {
  auto r = store_->execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

OneNotePageStorage::R<std::optional<StoredItem>> OneNotePageStorage::get_by_key(const std::string& key) {
  return get_one(kSelectByKey, key);
}
OneNotePageStorage::R<std::optional<StoredItem>> OneNotePageStorage::get_by_id(std::int64_t id) {
  return get_one(kSelectById, id);
}

OneNotePageStorage::R<UpsertOutcome> OneNotePageStorage::upsert(const pipeline::SyncItem& item) {
  const std::string key = item.key();
  const nlohmann::json meta = item.metadata();
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);

  std::int64_t local_id = 0;
  if (existing) {
    auto r = store_->execute(
        "UPDATE onenote_pages SET notebook_id = ?, section_id = ?, title = ?, content = ?, content_preview = ?, "
        "last_modified_date_time = ?, web_url = ?, has_embeddings = 0 WHERE id = ?",
        {meta_text(meta, "notebook_id"), meta_text(meta, "section_id"), meta_text(meta, "title"),
         meta_text(meta, "content"), meta_text(meta, "content_preview"), meta_text(meta, "last_modified_date_time"),
         meta_text(meta, "web_url"), key});
    if (!r.ok()) return db_error(r.error());
    local_id = existing->local_id;
  } else {
    auto r = store_->execute(
        "INSERT INTO onenote_pages (id, notebook_id, section_id, title, content, content_preview, "
        "created_date_time, last_modified_date_time, web_url, has_embeddings) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {key, meta_text(meta, "notebook_id"), meta_text(meta, "section_id"), meta_text(meta, "title"),
         meta_text(meta, "content"), meta_text(meta, "content_preview"), meta_text(meta, "created_date_time"),
         meta_text(meta, "last_modified_date_time"), meta_text(meta, "web_url")});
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
  out.source_type = SourceType::OneNotePage;
  return out;
}

OneNotePageStorage::R<StoredItem> OneNotePageStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSourceName, key);
  if (auto err = run("DELETE FROM onenote_pages WHERE id = ?", {key})) return *err;
  return *existing;
}

OneNotePageStorage::R<StoredItem> OneNotePageStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSourceName, std::to_string(id));
  if (auto err = run("DELETE FROM onenote_pages WHERE rowid = ?", {id})) return *err;
  return *existing;
}

OneNotePageStorage::R<StoredItem> OneNotePageStorage::hard_delete(const std::string& key) {
  return mark_deleted_remote(key);
}

OneNotePageStorage::Done OneNotePageStorage::mark_deleted_locally(const std::string& key) {
  return run("DELETE FROM onenote_pages WHERE id = ?", {key});
}

OneNotePageStorage::R<std::vector<PendingEmbedding>> OneNotePageStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_all<store::PendingOneNotePageRow>(
      "SELECT rowid, id, notebook_id, section_id, title, content, content_preview FROM onenote_pages "
      "WHERE COALESCE(has_embeddings, 0) = 0 AND content IS NOT NULL AND content != '' ORDER BY rowid DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    const std::string notebook =
        name_or_id(*store_, "SELECT display_name FROM onenote_notebooks WHERE id = ?", row.notebook_id);
    const std::string section =
        name_or_id(*store_, "SELECT display_name FROM onenote_sections WHERE id = ?", row.section_id);
    PendingEmbedding p;
    p.key = row.id;
    p.parent = row.section_id;
    p.content = page_embedding_text(row.title, notebook, section, row.content.value_or(""));
    p.local_id = row.rowid;
    p.source_type = SourceType::OneNotePage;
    out.push_back(std::move(p));
  }
  return out;
}

OneNotePageStorage::Done OneNotePageStorage::mark_embedded(const std::string& key) {
  return run("UPDATE onenote_pages SET has_embeddings = 1, rag_indexed_at = ? WHERE id = ?", {now_seconds(), key});
}
OneNotePageStorage::Done OneNotePageStorage::mark_embedded_by_id(std::int64_t id) {
  return run("UPDATE onenote_pages SET has_embeddings = 1, rag_indexed_at = ? WHERE rowid = ?", {now_seconds(), id});
}
OneNotePageStorage::Done OneNotePageStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run("UPDATE onenote_pages SET has_embeddings = 0 WHERE rowid = ?", {id});
}

OneNotePageStorage::R<bool> OneNotePageStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM onenote_pages WHERE id = ?", {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

OneNotePageStorage::R<std::int64_t> OneNotePageStorage::count(const pipeline::ItemCountFilter&) {
  return count_modified_between(std::nullopt, std::nullopt);
}

OneNotePageStorage::R<std::int64_t> OneNotePageStorage::count_modified_between(std::optional<core::Instant> from,
                                                          std::optional<core::Instant> to) {
  return pipeline::count_rows_between(*store_, "onenote_pages", "last_modified_date_time", from, to);
}

}  // namespace velmor::indexer_v2::onenote
