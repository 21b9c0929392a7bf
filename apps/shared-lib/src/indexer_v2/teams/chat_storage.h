#pragma once
// The Teams chat item the pipeline stores for a chat's own description, and
// the pipeline's store of chats (`teams_chats`).

#include "core/result.h"
#include "core/time.h"
#include "pipeline/item_storage.h"
#include "pipeline/synced_items.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Executor;
class Store;
}  // namespace velmor::store

namespace velmor::indexer_v2::teams {

// "One-on-one conversation", "Group chat", "Meeting chat", else the word itself.
std::string chat_type_label(std::string_view chat_type);

// The chat's description: "Chat: {topic}" (unless the topic is empty or
// starts with "Chat "), "Type: {label}", "Members: {n}" when above 0 and
// "Participants: {names}" when the members JSON is a non-empty array of
// strings, one per line.
std::string chat_description(const pipeline::TeamsChatItemRecord& chat);

class TeamsChatItem final : public pipeline::SyncItem {
 public:
  explicit TeamsChatItem(pipeline::TeamsChatItemRecord record) : record_(std::move(record)) {}

  const pipeline::TeamsChatItemRecord& record() const { return record_; }
  std::string key() const override { return record_.chat_id; }
  pipeline::SourceType source_type() const override { return pipeline::SourceType::TeamsChat; }
  std::optional<std::string> content() const override { return chat_description(record_); }
  const pipeline::ItemHeader& header() const override { return record_.common; }
  nlohmann::json metadata() const override;
  std::string title() const override { return record_.topic.value_or("Teams Chat"); }
  std::string content_id() const override { return "teams_chat:" + record_.chat_id; }

 private:
  pipeline::TeamsChatItemRecord record_;
};

// Every stored chat as a chat record; `now` dates a chat without a creation time.
core::Result<std::vector<pipeline::TeamsChatItemRecord>> load_teams_chat_records(const store::Executor& db,
                                                                                 core::Instant now);

class TeamsChatStorage final : public pipeline::ItemStorage {
 public:
  explicit TeamsChatStorage(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  pipeline::SourceType source_type() const override { return pipeline::SourceType::TeamsChat; }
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

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace velmor::indexer_v2::teams
