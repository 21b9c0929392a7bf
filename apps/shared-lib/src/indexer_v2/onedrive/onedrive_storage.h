#pragma once
// The pipeline's store of OneDrive files, the `onedrive_files` table. Rows
// never become tombstones: every delete removes the row.

#include "core/time.h"
#include "pipeline/table_storage.h"

#include <memory>
#include <optional>

namespace velmor::indexer_v2::onedrive {

class OneDriveFileStorage final : public pipeline::TableStorage {
 public:
  explicit OneDriveFileStorage(std::shared_ptr<store::Store> store);

  core::Result<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  core::Result<std::int64_t> count_modified_between(std::optional<core::Instant> from, std::optional<core::Instant> to);

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const pipeline::SyncItem& item,
                                   const std::optional<std::string>& content,
                                   const pipeline::StoredItem* existing) override;
};

}  // namespace velmor::indexer_v2::onedrive
