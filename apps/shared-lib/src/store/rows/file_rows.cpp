#include "store/rows/file_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

namespace {

// The columns that File and FileSyncRow both read from `files`.
template <class T>
Columns<T> file_columns() {
  return Columns<T>::named()
      .column("id", &T::id)
      .column("path", &T::path)
      .column("name", &T::name)
      .column("ext", &T::ext)
      .column("size_bytes", &T::size_bytes)
      .column("mime", &T::mime)
      .column("folder", &T::folder)
      .column("onedrive_root", &T::onedrive_root)
      .column("modified_at", &T::modified_at)
      .column("created_at", &T::created_at)
      .column("hash", &T::hash)
      .column("text_excerpt", &T::text_excerpt)
      .column("excerpt_method", &T::excerpt_method);
}

const Columns<File>& file_table() {
  using T = File;
  static const auto table = file_columns<T>()
                                .column("has_embeddings", &T::has_embeddings)
                                .column("needs_embedding", &T::needs_embedding)
                                .column("embedding_error", &T::embedding_error)
                                .column("indexing_time_ms", &T::indexing_time_ms)
                                .column("embedding_time_ms", &T::embedding_time_ms);
  return table;
}

}  // namespace

core::Result<File> File::decode(const Row& row) { return file_table().decode(row); }
core::Result<File> decode_file_row(const Row& row) { return file_table().decode(row); }
nlohmann::ordered_json to_json(const File& file) { return file_table().to_json(file); }

core::Result<FileSyncRow> FileSyncRow::decode(const Row& row) {
  using T = FileSyncRow;
  static const auto table =
      file_columns<T>().column("deleted_locally", &T::deleted_locally).column("ignored", &T::ignored);
  return table.decode(row);
}

core::Result<FolderStatsRow> FolderStatsRow::decode(const Row& row) {
  using T = FolderStatsRow;
  static const auto table = Columns<T>::named()
                                .column("folder", &T::folder)
                                .column("file_count", &T::file_count)
                                .column("last_modified", &T::last_modified);
  return table.decode(row);
}

core::Result<SubfolderStatsRow> SubfolderStatsRow::decode(const Row& row) {
  using T = SubfolderStatsRow;
  static const auto table = Columns<T>::named()
                                .column("path", &T::path)
                                .column("file_count", &T::file_count)
                                .column("last_modified", &T::last_modified);
  return table.decode(row);
}

core::Result<FolderFileCountRow> FolderFileCountRow::decode(const Row& row) {
  using T = FolderFileCountRow;
  static const auto table =
      Columns<T>::positional().column("folder", &T::folder).column("file_count", &T::file_count);
  return table.decode(row);
}

core::Result<ExtensionCountRow> ExtensionCountRow::decode(const Row& row) {
  using T = ExtensionCountRow;
  static const auto table = Columns<T>::positional().column("ext", &T::ext).column("count", &T::count);
  return table.decode(row);
}

core::Result<ExtensionMetricRow> ExtensionMetricRow::decode(const Row& row) {
  using T = ExtensionMetricRow;
  static const auto table = Columns<T>::positional()
                                .column("extension", &T::extension)
                                .column("count", &T::count)
                                .column("avg_indexing_time_ms", &T::avg_indexing_time_ms)
                                .column("avg_embedding_time_ms", &T::avg_embedding_time_ms)
                                .column("files_with_embeddings", &T::files_with_embeddings)
                                .column("total_files", &T::total_files);
  return table.decode(row);
}

core::Result<PendingFileEmbeddingRow> PendingFileEmbeddingRow::decode(const Row& row) {
  using T = PendingFileEmbeddingRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("path", &T::path)
                                .column("folder", &T::folder)
                                .column("name", &T::name)
                                .column("content", &T::content);
  return table.decode(row);
}

}  // namespace velmor::store
