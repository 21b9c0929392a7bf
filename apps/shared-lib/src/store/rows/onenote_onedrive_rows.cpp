#include "store/sqlite/decode.h"
#include "store/rows/onedrive_rows.h"
#include "store/rows/onenote_rows.h"

namespace velmor::store {

core::Result<OneNoteNotebookRow> OneNoteNotebookRow::decode(const Row& row) {
  OneNoteNotebookRow r;
  RowReader in(row);
  in.next(r.id).next(r.display_name).next(r.created_date_time).next(r.last_modified_date_time);
  return in.finish(std::move(r));
}

core::Result<OneNoteSectionRow> OneNoteSectionRow::decode(const Row& row) {
  OneNoteSectionRow r;
  RowReader in(row);
  in.next(r.id).next(r.notebook_id).next(r.display_name).next(r.created_date_time).next(r.last_modified_date_time);
  return in.finish(std::move(r));
}

core::Result<OneNotePageListRow> OneNotePageListRow::decode(const Row& row) {
  OneNotePageListRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.title)
      .next(r.notebook_id)
      .next(r.notebook_name)
      .next(r.section_id)
      .next(r.section_name)
      .next(r.content_preview)
      .next(r.created_date_time)
      .next(r.last_modified_date_time)
      .next(r.rag_indexed_at)
      .next(r.has_embeddings)
      .next(r.web_url);
  return in.finish(std::move(r));
}

core::Result<OneNoteFtsHitRow> OneNoteFtsHitRow::decode(const Row& row) {
  OneNoteFtsHitRow r;
  RowReader in(row);
  in.next(r.id).next(r.title).next(r.section_name).next(r.notebook_name).next(r.content_preview).next(r.rank).next(
      r.web_url);
  return in.finish(std::move(r));
}

core::Result<OneNotePageSyncRow> OneNotePageSyncRow::decode(const Row& row) {
  OneNotePageSyncRow r;
  RowReader in(row);
  in.named("id", r.id)
      .named("notebook_id", r.notebook_id)
      .named("section_id", r.section_id)
      .named("title", r.title)
      .named("content", r.content)
      .named("content_preview", r.content_preview)
      .named("created_date_time", r.created_date_time)
      .named("last_modified_date_time", r.last_modified_date_time)
      .named("web_url", r.web_url)
      .named("has_embeddings", r.has_embeddings);
  return in.finish(std::move(r));
}

core::Result<PendingOneNotePageRow> PendingOneNotePageRow::decode(const Row& row) {
  PendingOneNotePageRow r;
  RowReader in(row);
  in.next(r.rowid).next(r.id).next(r.notebook_id).next(r.section_id).next(r.title).next(r.content).next(
      r.content_preview);
  return in.finish(std::move(r));
}

core::Result<OneNotePageHitRow> OneNotePageHitRow::decode(const Row& row) {
  OneNotePageHitRow r;
  RowReader in(row);
  in.next(r.id).next(r.note_id).next(r.title).next(r.section_name).next(r.notebook_name).next(
        r.last_modified_date_time).next(r.web_url);
  return in.finish(std::move(r));
}

core::Result<OneDriveListRow> OneDriveListRow::decode(const Row& row) {
  OneDriveListRow r;
  RowReader in(row);
  in.next(r.rowid)
      .next(r.remote_id)
      .next(r.name)
      .next(r.remote_path)
      .next(r.size_bytes)
      .next(r.mime_type)
      .next(r.web_url)
      .next(r.parent_folder_id)
      .next(r.modified_at)
      .next(r.text_excerpt)
      .next(r.excerpt_method)
      .next(r.has_embeddings);
  return in.finish(std::move(r));
}

core::Result<OneDriveFileSyncRow> OneDriveFileSyncRow::decode(const Row& row) {
  OneDriveFileSyncRow r;
  RowReader in(row);
  in.named("rowid", r.rowid)
      .named("remote_id", r.remote_id)
      .named("name", r.name)
      .named("remote_path", r.remote_path)
      .named("size_bytes", r.size_bytes)
      .named("mime_type", r.mime_type)
      .named("parent_folder_id", r.parent_folder_id)
      .named("web_url", r.web_url)
      .named("modified_at", r.modified_at)
      .named("text_excerpt", r.text_excerpt)
      .named("excerpt_method", r.excerpt_method);
  return in.finish(std::move(r));
}

core::Result<OneDriveSearchRow> OneDriveSearchRow::decode(const Row& row) {
  OneDriveSearchRow r;
  RowReader in(row);
  in.next(r.rowid).next(r.name).next(r.remote_path).next(r.size_bytes).next(r.text_excerpt).next(r.modified_at);
  return in.finish(std::move(r));
}

}  // namespace velmor::store
