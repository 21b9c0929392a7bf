/*
 * Maps rows of the OneNote tables to typed structs through column tables that pair a column name
 * with a member pointer. Each decode builds its table once, on the first call, and reuses it for
 * later rows. The list and pending rows are positional, so the SELECT in onenote_statements.cpp
 * and the table here must keep the same column order. The sync row and the written record go by
 * name and share one template, which keeps reading and writing on the same set of columns.
 */
#include "store/rows/onenote_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

core::Result<OneNoteNotebookRow> OneNoteNotebookRow::decode(const Row& row) {
  using T = OneNoteNotebookRow;
  // A function-local static is initialised once even when threads race to the first call; after
  // that it is only read.
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("display_name", &T::display_name)
                                .column("created_date_time", &T::created_date_time)
                                .column("last_modified_date_time", &T::last_modified_date_time);
  return table.decode(row);
}

core::Result<OneNoteSectionRow> OneNoteSectionRow::decode(const Row& row) {
  using T = OneNoteSectionRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("notebook_id", &T::notebook_id)
                                .column("display_name", &T::display_name)
                                .column("created_date_time", &T::created_date_time)
                                .column("last_modified_date_time", &T::last_modified_date_time);
  return table.decode(row);
}

core::Result<OneNotePageListRow> OneNotePageListRow::decode(const Row& row) {
  using T = OneNotePageListRow;
  // Twelve columns in the order of the SELECT in page_list_rows: inserting one in the middle of
  // either side alone would shift the later values into the wrong fields.
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("title", &T::title)
                                .column("notebook_id", &T::notebook_id)
                                .column("notebook_name", &T::notebook_name)
                                .column("section_id", &T::section_id)
                                .column("section_name", &T::section_name)
                                .column("content_preview", &T::content_preview)
                                .column("created_date_time", &T::created_date_time)
                                .column("last_modified_date_time", &T::last_modified_date_time)
                                .column("rag_indexed_at", &T::rag_indexed_at)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("web_url", &T::web_url);
  return table.decode(row);
}

namespace {

// The columns of `onenote_pages` as the provider reads them and the
// pipeline writes them.
template <class T>
Columns<T> page_columns() {
  // Compiles only for a T with a member under each of these names; the member types may differ, as
  // with `content`, optional in the sync row and plain in the record.
  return Columns<T>::named()
      .column("id", &T::id)
      .column("notebook_id", &T::notebook_id)
      .column("section_id", &T::section_id)
      .column("title", &T::title)
      .column("content", &T::content)
      .column("content_preview", &T::content_preview)
      .column("created_date_time", &T::created_date_time)
      .column("last_modified_date_time", &T::last_modified_date_time)
      .column("web_url", &T::web_url)
      .column("has_embeddings", &T::has_embeddings);
}

}  // namespace

core::Result<OneNotePageSyncRow> OneNotePageSyncRow::decode(const Row& row) {
  static const auto table = page_columns<OneNotePageSyncRow>();
  return table.decode(row);
}

const Columns<OneNotePageRecord>& onenote_page_record_columns() {
  // The caller gets a reference to this static, so it stays valid after the return and must not be
  // a local copy.
  static const auto table = page_columns<OneNotePageRecord>();
  return table;
}

core::Result<PendingOneNotePageRow> PendingOneNotePageRow::decode(const Row& row) {
  using T = PendingOneNotePageRow;
  // `rowid` comes first, as in the SELECT of pending_pages.
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("id", &T::id)
                                .column("notebook_id", &T::notebook_id)
                                .column("section_id", &T::section_id)
                                .column("title", &T::title)
                                .column("content", &T::content)
                                .column("content_preview", &T::content_preview);
  return table.decode(row);
}

}  // namespace velmor::store
