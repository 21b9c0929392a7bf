#pragma once
// The Teams chat item the pipeline stores for a chat's own description, and
// the pipeline's store of chats (`teams_chats`).

#include "core/result.h"
#include "core/time.h"
#include "pipeline/synced_items.h"
#include "pipeline/table_storage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::indexer_v2::teams {

// "One-on-one conversation", "Group chat", "Meeting chat", else the word itself.
std::string chat_type_label(std::string_view chat_type);

// The chat's description: "Chat: {topic}" (unless the topic is empty or
// starts with "Chat "), "Type: {label}", "Members: {n}" when above 0 and
// "Participants: {names}" when the members JSON is a non-empty array of
// strings, one per line.
std::string chat_description(const pipeline::TeamsChatItemRecord& chat);

class TeamsChatItem final : public pipeline::RecordItem<pipeline::TeamsChatItemRecord> {
 public:
  explicit TeamsChatItem(pipeline::TeamsChatItemRecord record) : record_(std::move(record)) {}

  const pipeline::TeamsChatItemRecord& record() const override { return record_; }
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

class TeamsChatStorage final : public pipeline::TableStorage {
 public:
  explicit TeamsChatStorage(std::shared_ptr<store::Store> store);

  core::Result<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const pipeline::SyncItem& item,
                                   const std::optional<std::string>& content,
                                   const pipeline::StoredItem* existing) override;
};

}  // namespace velmor::indexer_v2::teams
