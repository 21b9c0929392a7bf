/*
 * Moves OneNote notebooks, sections and pages between the pipeline's types and the store's row
 * functions. The free functions copy notebook and section listings in and read pages back as
 * items, while the page store plugs into the shared table storage, which supplies the write, count
 * and pending helpers used here. A page comes in through write and, while it still awaits
 * embedding, goes out through list_pending_embeddings. That method joins the page with its
 * notebook and section names, so those rows should be stored for the text to show names instead of
 * ids.
 */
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
std::string name_or_id(const core::Result<std::vector<store::Row>>& rows, const std::string& id) {
  // A failed lookup is treated like a missing row, so a label that cannot be read never stops a
  // page from being embedded.
  if (!rows.ok() || rows->empty()) return id;
  return text_at(rows->front().value(0)).value_or(id);
}

}  // namespace

// The limit applies to the body alone, so the labels come on top of it. Title "Plan", notebook
// "Work", section "Ideas" and body "abc" give "Titulo: Plan", "Libreta: Work", "Seccion: Ideas"
// and "abc", with an empty line between each.
std::string page_embedding_text(const std::optional<std::string>& title, const std::string& notebook,
                                const std::string& section, const std::string& body) {
  std::string out;
  if (title && !title->empty()) out += "Titulo: " + *title + "\n\n";
  out += "Libreta: " + notebook + "\n\nSeccion: " + section + "\n\n";
  // A body of exactly 3,000 characters stays whole; one of 3,001 keeps its first 3,000 and gains
  // "...", which marks the cut.
  if (core::char_count(body) <= kEmbeddingBodyChars)
    out += body;
  else
    out += std::string(core::truncate_chars(body, kEmbeddingBodyChars)) + "...";
  return out;
}

core::Result<std::vector<std::unique_ptr<pipeline::OneNotePageItem>>> load_onenote_page_records(
    const store::Executor& db) {
  auto rows = store::onenote::page_sync_rows(db);
  // Only a failed query gets the "database error" prefix; a row that does not convert keeps the
  // error of onenote_page_items.
  if (!rows.ok()) return rows.error().outermost().prefixed("database error");
  return pipeline::onenote_page_items(*rows);
}

core::Status upsert_onenote_notebook(const store::Executor& db, const NotebookUpsert& n) {
  store::onenote::NotebookListing listing;
  listing.id = n.id;
  listing.display_name = n.display_name;
  listing.created_date_time = n.created;
  listing.last_modified_date_time = n.modified;
  listing.is_default = n.is_default;
  listing.is_shared = n.is_shared;
  listing.self_url = n.self_url;
  // The sync time is no part of the listing and travels as its own argument.
  return store::onenote::upsert_notebook_record(db, listing, n.last_sync);
}

core::Status upsert_onenote_section(const store::Executor& db, const SectionUpsert& s) {
  store::onenote::SectionListing listing;
  listing.id = s.id;
  listing.display_name = s.display_name;
  listing.created_date_time = s.created;
  listing.last_modified_date_time = s.modified;
  listing.self_url = s.self_url;
  // The parent notebook's id is passed beside the listing, which has no field set for it here.
  return store::onenote::upsert_section_record(db, listing, s.notebook_id);
}

// An unknown notebook is a success without a value; only a failed query is an error. Callers must
// check both layers of the result.
core::Result<std::optional<std::string>> get_onenote_notebook_name(const store::Executor& db,
                                                                   const std::string& notebook_id) {
  VELMOR_ASSIGN_OR_RETURN(auto rows, store::onenote::notebook_name(db, notebook_id));
  if (rows.empty()) return std::optional<std::string>();
  return text_at(rows.front().value(0));
}

// The spec tells the base class which table, columns and SET fragments to work with. Designated
// initializers must follow the order in which the spec declares its fields. The clock is kept as a
// plain pointer, so it must outlive this store.
OneNotePageStorage::OneNotePageStorage(std::shared_ptr<store::Store> store, core::Clock& clock)
    : TableStorage(std::move(store), {.source = SourceType::OneNotePage,
                                      .source_name = "OneNotePage",
                                      .table = std::string(store::onenote::kPagesTable),
                                      .key_column = std::string(store::onenote::kKeyColumn),
                                      .id_column = std::string(store::onenote::kIdColumn),
                                      .stored_columns = std::string(store::onenote::kPageStoredColumns),
                                      .needs_from_content = true,
                                      .untitled = "(Sin titulo)",
                                      .embedded_set = std::string(store::onenote::kEmbeddedSet),
                                      .embedding_error_set = std::string(store::onenote::kEmbeddingErrorSet)}),
      clock_(&clock) {}

// Supplies the value for the embedded SET fragment given to the constructor, in whole Unix
// seconds. The number and order of values here must match that fragment's placeholders.
store::Params OneNotePageStorage::embedded_values() const {
  return {core::Instant(clock_->system_now()).unix_seconds()};
}

// The content argument is left unnamed because the row takes the page's HTML instead. An item of
// another type is turned away before anything is written.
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
  // The creation time is left out of the columns to update, so a page that is synced again keeps
  // the one first stored. The list is built once, on the first call.
  static const auto set = table.except({"id", "created_date_time"});
  return write_row(db, table, set, row, existing);
}

core::Result<std::vector<PendingEmbedding>> OneNotePageStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store::onenote::pending_pages(*store_, static_cast<std::int64_t>(limit));
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    // Both names are looked up again for each page, so a call makes up to two extra queries per
    // page returned.
    const std::string notebook =
        name_or_id(store::onenote::notebook_name(*store_, row.notebook_id), row.notebook_id);
    const std::string section =
        name_or_id(store::onenote::section_name(*store_, row.section_id), row.section_id);
    // A page without content is still listed, with only its labels as text.
    out.push_back(pending(row.id, row.section_id,
                          page_embedding_text(row.title, notebook, section, row.content.value_or("")), row.rowid));
  }
  return out;
}

core::Result<std::int64_t> OneNotePageStorage::count_modified_between(std::optional<core::Instant> from,
                                                                      std::optional<core::Instant> to) {
  return count_between({}, store::onenote::kModifiedColumn, from, to);
}

}  // namespace velmor::indexer_v2::onenote
