#pragma once
// The pipeline's store of OneDrive files, the `onedrive_files` table. Rows
// never become tombstones: every delete removes the row.

#include "core/time.h"
#include "pipeline/item_storage.h"
#include "store/sqlite/value.h"

#include <memory>
#include <optional>

namespace velmor::store {
class Store;
}

namespace velmor::indexer_v2::onedrive {

class OneDriveFileStorage final : public pipeline::ItemStorage {
 public:
  explicit OneDriveFileStorage(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  pipeline::SourceType source_type() const override { return pipeline::SourceType::OneDriveFile; }
  R<pipeline::UpsertOutcome> upsert(const pipeline::SyncItem& item) override;
  pipeline::BatchUpsertResult upsert_batch(const std::vector<std::unique_ptr<pipeline::SyncItem>>& items) override;
  R<pipeline::StoredItem> mark_deleted_remote(const std::string& key) override;
  R<pipeline::StoredItem> mark_deleted_remote_by_id(std::int64_t id) override;
  R<pipeline::StoredItem> hard_delete(const std::string& key) override { return mark_deleted_remote(key); }
  Done mark_deleted_locally(const std::string& key) override;
  Done restore(const std::string&) override { return std::nullopt; }
  Done set_ignored(const std::string&, bool) override { return std::nullopt; }
  R<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  Done mark_embedded(const std::string& key) override;
  Done mark_embedded_by_id(std::int64_t id) override;
  Done mark_embedding_error(std::int64_t id, const std::string& message) override;
  R<bool> exists(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_key(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_id(std::int64_t id) override;
  R<std::int64_t> count(const pipeline::ItemCountFilter& filter) override;
  R<std::int64_t> count_modified_between(std::optional<core::Instant> from, std::optional<core::Instant> to);

 private:
  // One item's lookup and write on `db`.
  static R<pipeline::UpsertOutcome> upsert_on(const store::Executor& db, const pipeline::SyncItem& item);
  R<std::optional<pipeline::StoredItem>> get_one(const char* sql, store::Value arg);
  Done run(const char* sql, store::Params params);

  std::shared_ptr<store::Store> store_;
};

}  // namespace velmor::indexer_v2::onedrive
