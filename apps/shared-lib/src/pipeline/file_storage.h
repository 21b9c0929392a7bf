#pragma once
// The storage of local files: the `files` table.

#include "pipeline/table_storage.h"

#include <memory>

namespace velmor::store {
class Store;
}

namespace velmor::pipeline {

// The embedding error stored for an item without content, from its
// `excerpt_method`; none for anything not listed.
std::optional<std::string> embedding_error_for(const std::optional<std::string>& excerpt_method);

class FileStorage final : public TableStorage {
 public:
  explicit FileStorage(std::shared_ptr<store::Store> store);

  core::Result<std::vector<PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  std::optional<std::uint64_t> count_pending_embeddings() override;
  core::Status mark_embedded_by_id(std::int64_t id) override;
  bool mark_embedded_by_id_on(const store::Executor& db, std::int64_t id) override;
  core::Status mark_embedding_error(std::int64_t id, const std::string& message) override;

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const SyncItem& item,
                                   const std::optional<std::string>& content, const StoredItem* existing) override;
};

}  // namespace velmor::pipeline
