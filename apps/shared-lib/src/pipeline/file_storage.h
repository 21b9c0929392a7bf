#pragma once
// The storage of local files: the `files` table.

#include "pipeline/item_storage.h"
#include "store/sqlite/value.h"

#include <memory>

namespace velmor::store {
class Store;
}

namespace velmor::pipeline {

// The embedding error stored for an item without content, from its
// `excerpt_method`; none for anything not listed.
std::optional<std::string> embedding_error_for(const std::optional<std::string>& excerpt_method);

class FileStorage final : public ItemStorage {
 public:
  explicit FileStorage(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  SourceType source_type() const override { return SourceType::LocalFile; }
  R<UpsertOutcome> upsert(const SyncItem& item) override;
  BatchUpsertResult upsert_batch(const std::vector<std::unique_ptr<SyncItem>>& items) override;
  R<StoredItem> mark_deleted_remote(const std::string& key) override;
  R<StoredItem> mark_deleted_remote_by_id(std::int64_t id) override;
  R<StoredItem> hard_delete(const std::string& key) override;
  Done mark_deleted_locally(const std::string& key) override;
  Done restore(const std::string& key) override;
  Done set_ignored(const std::string& key, bool ignored) override;
  R<std::vector<PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  std::optional<std::uint64_t> count_pending_embeddings() override;
  Done mark_embedded(const std::string& key) override;
  Done mark_embedded_by_id(std::int64_t id) override;
  bool mark_embedded_by_id_on(const store::Executor& db, std::int64_t id) override;
  Done mark_embedding_error(std::int64_t id, const std::string& message) override;
  R<bool> exists(const std::string& key) override;
  R<std::optional<StoredItem>> get_by_key(const std::string& key) override;
  R<std::optional<StoredItem>> get_by_id(std::int64_t id) override;
  R<std::int64_t> count(const ItemCountFilter& filter) override;

 private:
  // One item's lookup and write on `db`.
  static R<UpsertOutcome> upsert_on(const store::Executor& db, const SyncItem& item);
  R<std::optional<StoredItem>> get_one(const char* sql, store::Value arg);
  Done run(const char* sql, store::Params params);

  std::shared_ptr<store::Store> store_;
};

}  // namespace velmor::pipeline
