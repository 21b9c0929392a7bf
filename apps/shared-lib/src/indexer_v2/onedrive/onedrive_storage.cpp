#include "indexer_v2/onedrive/onedrive_storage.h"

#include "core/image_extensions.h"
#include "pipeline/storage_values.h"
#include "pipeline/synced_items.h"
#include "store/rows/columns.h"
#include "store/rows/onedrive_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::onedrive {
namespace {

using namespace pipeline::storage_values;

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StoredItem;

}  // namespace

OneDriveFileStorage::OneDriveFileStorage(std::shared_ptr<store::Store> store)
    : TableStorage(std::move(store), {.source = SourceType::OneDriveFile,
                                      .source_name = "OneDriveFile",
                                      .table = "onedrive_files",
                                      .key_column = "remote_id",
                                      .id_column = "rowid",
                                      .stored_columns = "rowid, remote_id, NULL, name, text_excerpt",
                                      .needs_from_content = true,
                                      .missing_is_error = false,
                                      .embedding_error_set = "has_embeddings = 0",
                                      .transactional = true}) {}

core::Result<std::int64_t> OneDriveFileStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                                      const std::optional<std::string>&, const StoredItem* existing) {
  const auto* file = dynamic_cast<const pipeline::OneDriveFileItem*>(&item);
  if (!file) return foreign_item();
  store::OneDriveFileRecord row;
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

  const auto& table = store::onedrive_file_record_columns();
  static const auto set = table.except({"remote_id"});
  return write_row(db, table, set, row, existing, "updated_at = datetime('now')");
}

core::Result<std::vector<PendingEmbedding>> OneDriveFileStorage::list_pending_embeddings(std::size_t limit) {
  static const std::string sql =
      "SELECT rowid, remote_id, name, remote_path, text_excerpt FROM onedrive_files "
      "WHERE COALESCE(has_embeddings, 0) = 0 "
      "AND ((text_excerpt IS NOT NULL AND text_excerpt != '') OR " +
      core::sql_name_ends_with_any("name", core::kPhotoExtensions) + ") ORDER BY rowid DESC LIMIT ?";
  auto rows = store_->fetch_rows(sql, {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    const std::string name = text_at(row.value(2)).value_or("");
    const std::optional<std::string> excerpt = text_at(row.value(4));
    const std::string body = excerpt && !excerpt->empty() ? *excerpt : "Imagen: " + name;
    out.push_back(
        pending(text_at(row.value(1)).value_or(""), "",
                fmt::format("Archivo: {}\nUbicacion: OneDrive{}\n\n{}", name, text_at(row.value(3)).value_or(""), body),
                int_at(row.value(0))));
  }
  return out;
}

core::Result<std::int64_t> OneDriveFileStorage::count_modified_between(std::optional<core::Instant> from,
                                                                       std::optional<core::Instant> to) {
  return count_between({}, "modified_at", from, to);
}

}  // namespace velmor::indexer_v2::onedrive
