/*
 * Stores OneDrive files as table rows and composes the text to embed for those still waiting.
 * write() copies a file item into a row, text excerpt included, and leaves inserting or updating
 * to the base class. list_pending_embeddings() later builds its text from the name, path and
 * excerpt of that row, so what write() saves decides what gets embedded.
 */
#include "indexer_v2/onedrive/onedrive_storage.h"

#include "core/image_extensions.h"
#include "pipeline/storage_values.h"
#include "pipeline/synced_items.h"
#include "store/rows/columns.h"
#include "store/rows/onedrive_files.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::onedrive {
namespace {

using namespace pipeline::storage_values;

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StoredItem;
namespace files = store::onedrive_files;

}  // namespace

// Table and column names come from the constants in store::onedrive_files, which the queries
// called below belong to as well, so a renamed column is changed there and not here.
OneDriveFileStorage::OneDriveFileStorage(std::shared_ptr<store::Store> store)
    : TableStorage(std::move(store), {.source = SourceType::OneDriveFile,
                                      .source_name = "OneDriveFile",
                                      .table = files::kTable,
                                      .key_column = std::string(files::kKeyColumn),
                                      .id_column = std::string(files::kIdColumn),
                                      .stored_columns = std::string(files::kStoredItemColumns),
                                      .needs_from_content = true,
                                      .missing_is_error = false,
                                      .embedding_error_set = std::string(files::kEmbeddingErrorSet),
                                      .transactional = true}) {}

// The content parameter is unnamed because it is not used: the row carries the file's own
// text_excerpt instead.
core::Result<std::int64_t> OneDriveFileStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                                      const std::optional<std::string>&, const StoredItem* existing) {
  // The cast gives null for any other kind of item, which is turned away before a row is built.
  const auto* file = dynamic_cast<const pipeline::OneDriveFileItem*>(&item);
  if (!file) return foreign_item();
  store::OneDriveFile row;
  row.remote_id = file->remote_id;
  row.name = file->name;
  row.remote_path = file->remote_path;
  row.size_bytes = file->size_bytes;
  row.mime_type = file->mime_type;
  row.parent_folder_id = file->parent_folder_id;
  row.web_url = file->web_url;
  row.modified_at = core::format_rfc3339(file->common.modified_at);
  row.text_excerpt = file->text_excerpt;
  row.excerpt_method = file->excerpt_method;

  const auto& table = store::onedrive_file_write_columns();
  // The key identifies the row and so stays out of the update set. Being static, the set is worked
  // out once and reused by later calls.
  static const auto set = table.except({files::kKeyColumn});
  // The extra assignment goes along on every call, whereas EmailStorage passes one only when the
  // text changed.
  return write_row(db, table, set, row, existing, files::kUpdatedSet);
}

core::Result<std::vector<PendingEmbedding>> OneDriveFileStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = files::pending_embeddings(*store_, limit);
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const store::OneDriveFile& row : *rows) {
    const std::optional<std::string>& excerpt = row.text_excerpt;
    // A missing and an empty excerpt are treated alike: the name stands in, so the body is never
    // empty and no row is skipped. A file "foto.jpg" at "/Viajes/foto.jpg" without an excerpt
    // gives "Archivo: foto.jpg", "Ubicacion: OneDrive/Viajes/foto.jpg", a blank line and "Imagen:
    // foto.jpg".
    const std::string body = excerpt && !excerpt->empty() ? *excerpt : "Imagen: " + row.name;
    out.push_back(pending(row.remote_id, "",
                          fmt::format("Archivo: {}\nUbicacion: OneDrive{}\n\n{}", row.name,
                                      row.remote_path.value_or(""), body),
                          row.rowid));
  }
  return out;
}

core::Result<std::int64_t> OneDriveFileStorage::count_modified_between(std::optional<core::Instant> from,
                                                                       std::optional<core::Instant> to) {
  // Both bounds are passed on as they come, so a missing one is left for count_between to deal
  // with.
  return count_between({}, files::kModifiedColumn, from, to);
}

}  // namespace velmor::indexer_v2::onedrive
