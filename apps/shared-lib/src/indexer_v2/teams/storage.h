#pragma once
// The pipeline's store of Teams messages (`teams_messages`).

#include "core/result.h"
#include "core/time.h"
#include "pipeline/synced_items.h"
#include "pipeline/table_storage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::indexer_v2::teams {

// A stored message's key (`teams_messages.id`, its content id in the index):
// "{conversation id}/{message id}", since Graph message ids are unique only
// within one chat or channel. Conversation ids carry no "/".
std::string message_key(std::string_view conversation_id, std::string_view message_id);
// The Graph message id of a stored key of that conversation; a key stored
// before keys carried their conversation is the Graph id itself.
std::string_view graph_message_id(std::string_view key, std::string_view conversation_id);

// The body's text for a message item (none for system events and blank bodies).
pipeline::TeamsTextExtractor message_text_extractor();

class TeamsMessageStorage final : public pipeline::TableStorage {
 public:
  explicit TeamsMessageStorage(std::shared_ptr<store::Store> store);

  core::Result<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  core::Result<std::int64_t> count(const pipeline::ItemCountFilter& filter) override;
  // Messages created within the bounds (either may be absent), RFC 3339 text compared as text.
  core::Result<std::int64_t> count_created_between(const pipeline::ItemCountFilter& filter,
                                                   std::optional<core::Instant> from, std::optional<core::Instant> to);

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const pipeline::SyncItem& item,
                                   const std::optional<std::string>& content,
                                   const pipeline::StoredItem* existing) override;
};

}  // namespace velmor::indexer_v2::teams
