#include "indexer_v2/onenote/onenote_storage.h"

#include "pipeline/storage_values.h"
#include "core/text.h"
#include "store/rows/columns.h"
#include "store/rows/onenote_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::onenote {
namespace {

using namespace pipeline::storage_values;

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StoredItem;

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
  if (!rows.ok()) return rows.error().outermost().prefixed("database error");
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

OneNotePageStorage::OneNotePageStorage(std::shared_ptr<store::Store> store, core::Clock& clock)
    : TableStorage(std::move(store), {.source = SourceType::OneNotePage,
                                      .source_name = "OneNotePage",
                                      .table = "onenote_pages",
                                      .key_column = "id",
                                      .id_column = "rowid",
                                      .stored_columns = "rowid, id, section_id, title, content",
                                      .needs_from_content = true,
                                      .untitled = "(Sin titulo)",
                                      .embedded_set = "has_embeddings = 1, rag_indexed_at = ?",
                                      .embedding_error_set = "has_embeddings = 0"}),
      clock_(&clock) {}

store::Params OneNotePageStorage::embedded_values() const {
  return {core::Instant(clock_->system_now()).unix_seconds()};
}

core::Result<std::int64_t> OneNotePageStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                                     const std::optional<std::string>&, const StoredItem* existing) {
  const auto* page = dynamic_cast<const pipeline::OneNotePageItem*>(&item);
  if (!page) return foreign_item();
  store::OneNotePageRecord row;
  row.id = page->page_id;
  row.notebook_id = page->notebook_id;
  row.section_id = page->section_id;
  row.title = page->page_title;
  row.content = page->html;
  row.content_preview = page->content_preview;
  row.created_date_time = core::format_rfc3339(page->common.created_at);
  row.last_modified_date_time = core::format_rfc3339(page->common.modified_at);
  row.web_url = page->web_url;

  const auto& table = store::onenote_page_record_columns();
  static const auto set = table.except({"id", "created_date_time"});
  return write_row(db, table, set, row, existing);
}

core::Result<std::vector<PendingEmbedding>> OneNotePageStorage::list_pending_embeddings(std::size_t limit) {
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
    out.push_back(pending(row.id, row.section_id,
                          page_embedding_text(row.title, notebook, section, row.content.value_or("")), row.rowid));
  }
  return out;
}

core::Result<std::int64_t> OneNotePageStorage::count_modified_between(std::optional<core::Instant> from,
                                                                      std::optional<core::Instant> to) {
  return count_between({}, "last_modified_date_time", from, to);
}

}  // namespace velmor::indexer_v2::onenote
