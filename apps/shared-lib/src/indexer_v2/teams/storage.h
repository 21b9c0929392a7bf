#pragma once
// The pipeline's store of Teams messages (`teams_messages`).

#include "core/result.h"
#include "core/time.h"
#include "pipeline/item_storage.h"
#include "pipeline/synced_items.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Executor;
class Store;
}  // namespace velmor::store

namespace velmor::indexer_v2::teams {

// A stored message's key (`teams_messages.id`, its content id in the index):
// "{conversation id}/{message id}", since Graph message ids are unique only
// within one chat or channel. Conversation ids carry no "/".
std::string message_key(std::string_view conversation_id, std::string_view message_id);

// The body's text for a message item (none for system events and blank bodies).
pipeline::TeamsTextExtractor message_text_extractor();

class TeamsMessageStorage final : public pipeline::ItemStorage {
 public:
  explicit TeamsMessageStorage(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  pipeline::SourceType source_type() const override { return pipeline::SourceType::TeamsMessage; }
  R<pipeline::UpsertOutcome> upsert(const pipeline::SyncItem& item) override;
  R<pipeline::StoredItem> mark_deleted_remote(const std::string& key) override;
  R<pipeline::StoredItem> mark_deleted_remote_by_id(std::int64_t id) override;
  R<pipeline::StoredItem> hard_delete(const std::string& key) override;
  Done mark_deleted_locally(const std::string& key) override;
  Done restore(const std::string& key) override;
  Done set_ignored(const std::string& key, bool ignored) override;
  R<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  Done mark_embedded(const std::string& key) override;
  Done mark_embedded_by_id(std::int64_t id) override;
  Done mark_embedding_error(std::int64_t id, const std::string& message) override;
  R<bool> exists(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_key(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_id(std::int64_t id) override;
  R<std::int64_t> count(const pipeline::ItemCountFilter& filter) override;
  // Messages created within the bounds (either may be absent), RFC 3339 text compared as text.
  R<std::int64_t> count_created_between(const pipeline::ItemCountFilter& filter, std::optional<core::Instant> from,
                                        std::optional<core::Instant> to);

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace velmor::indexer_v2::teams
