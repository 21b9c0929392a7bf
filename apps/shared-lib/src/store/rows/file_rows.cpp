/*
 * Turns rows about indexed files into records and writes a `File` as JSON. Each decoder wraps the
 * row in a `RowReader`, fills a default-built record through a chain of reads, and lets `finish`
 * make the returned `Result`. Chains of `named` pick columns by name, so the query must expose
 * those names; chains of `next` give no name, so the order of the calls must match the order of
 * the select list.
 */
#include "store/rows/file_rows.h"

#include "store/sqlite/decode.h"

#include "store/rows/json_fields.h"

namespace velmor::store {

core::Result<File> File::decode(const Row& row) {
  File f;
  RowReader in(row);
  in.named("id", f.id)
      .named("path", f.path)
      .named("name", f.name)
      .named("ext", f.ext)
      .named("size_bytes", f.size_bytes)
      .named("mime", f.mime)
      .named("folder", f.folder)
      .named("onedrive_root", f.onedrive_root)
      .named("modified_at", f.modified_at)
      .named("created_at", f.created_at)
      .named("hash", f.hash)
      .named("text_excerpt", f.text_excerpt)
      .named("excerpt_method", f.excerpt_method)
      .named("has_embeddings", f.has_embeddings)
      .named("needs_embedding", f.needs_embedding)
      .named("embedding_error", f.embedding_error)
      .named("indexing_time_ms", f.indexing_time_ms)
      .named("embedding_time_ms", f.embedding_time_ms);
  // `f` is moved from here, so nothing may read it after this call.
  return in.finish(std::move(f));
}

core::Result<File> decode_file_row(const Row& row) { return File::decode(row); }

using rows_detail::or_null;

// `ordered_json` keeps insertion order, so the order of these assignments is the key order of the
// output. An absent size gives `"size_bytes": null`, while a stored 0 stays 0. A new field needs a
// line both here and in `File::decode`.
nlohmann::ordered_json to_json(const File& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["path"] = f.path;
  j["name"] = f.name;
  j["ext"] = or_null(f.ext);
  j["size_bytes"] = or_null(f.size_bytes);
  j["mime"] = or_null(f.mime);
  j["folder"] = or_null(f.folder);
  j["onedrive_root"] = or_null(f.onedrive_root);
  j["modified_at"] = or_null(f.modified_at);
  j["created_at"] = or_null(f.created_at);
  j["hash"] = or_null(f.hash);
  j["text_excerpt"] = or_null(f.text_excerpt);
  j["excerpt_method"] = or_null(f.excerpt_method);
  j["has_embeddings"] = or_null(f.has_embeddings);
  j["needs_embedding"] = or_null(f.needs_embedding);
  j["embedding_error"] = or_null(f.embedding_error);
  j["indexing_time_ms"] = or_null(f.indexing_time_ms);
  j["embedding_time_ms"] = or_null(f.embedding_time_ms);
  return j;
}

// Reads `deleted_locally` and `ignored`, which `File` leaves out, and none of the embedding
// columns. Both flags are optional integers, so NULL stays distinct from 0.
core::Result<FileSyncRow> FileSyncRow::decode(const Row& row) {
  FileSyncRow f;
  RowReader in(row);
  in.named("id", f.id)
      .named("path", f.path)
      .named("name", f.name)
      .named("ext", f.ext)
      .named("size_bytes", f.size_bytes)
      .named("mime", f.mime)
      .named("folder", f.folder)
      .named("onedrive_root", f.onedrive_root)
      .named("modified_at", f.modified_at)
      .named("created_at", f.created_at)
      .named("hash", f.hash)
      .named("text_excerpt", f.text_excerpt)
      .named("excerpt_method", f.excerpt_method)
      .named("deleted_locally", f.deleted_locally)
      .named("ignored", f.ignored);
  return in.finish(std::move(f));
}

// The two aggregates are found by name, so the query has to alias them as `file_count` and
// `last_modified`.
core::Result<FolderStatsRow> FolderStatsRow::decode(const Row& row) {
  FolderStatsRow r;
  RowReader in(row);
  in.named("folder", r.folder).named("file_count", r.file_count).named("last_modified", r.last_modified);
  return in.finish(std::move(r));
}

core::Result<SubfolderStatsRow> SubfolderStatsRow::decode(const Row& row) {
  SubfolderStatsRow r;
  RowReader in(row);
  in.named("path", r.path).named("file_count", r.file_count).named("last_modified", r.last_modified);
  return in.finish(std::move(r));
}

core::Result<FolderFileCountRow> FolderFileCountRow::decode(const Row& row) {
  FolderFileCountRow r;
  RowReader in(row);
  in.next(r.folder).next(r.file_count);
  return in.finish(std::move(r));
}

// `ext` is optional, so the group of files whose extension is NULL can still be represented.
core::Result<ExtensionCountRow> ExtensionCountRow::decode(const Row& row) {
  ExtensionCountRow r;
  RowReader in(row);
  in.next(r.ext).next(r.count);
  return in.finish(std::move(r));
}

// The averages are optional because SQL AVG gives NULL when a group has no non-NULL time.
core::Result<ExtensionMetricRow> ExtensionMetricRow::decode(const Row& row) {
  ExtensionMetricRow r;
  RowReader in(row);
  in.next(r.extension)
      .next(r.count)
      .next(r.avg_indexing_time_ms)
      .next(r.avg_embedding_time_ms)
      .next(r.files_with_embeddings)
      .next(r.total_files);
  return in.finish(std::move(r));
}

// `folder` comes before `name` here, the reverse of their order in `File`. Both are text, so a
// swapped select list would fill the wrong fields without a type mismatch.
core::Result<PendingFileEmbeddingRow> PendingFileEmbeddingRow::decode(const Row& row) {
  PendingFileEmbeddingRow r;
  RowReader in(row);
  in.next(r.id).next(r.path).next(r.folder).next(r.name).next(r.content);
  return in.finish(std::move(r));
}

}  // namespace velmor::store
