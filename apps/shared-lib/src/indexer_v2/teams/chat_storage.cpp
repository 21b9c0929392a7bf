/*
 * Turns a Teams chat into a short readable description and keeps chats in their table. A
 * TeamsChatItem offers chat_description as its content; TeamsChatStorage::write saves the content
 * it is handed as embedding_content, and list_pending_embeddings later reads that text back. Chats
 * stored without such text fall back on their topic. The table spec goes through with_tombstones,
 * unlike a store whose deletes simply remove the row.
 */
#include "indexer_v2/teams/chat_storage.h"

#include "pipeline/storage_values.h"
#include "store/rows/columns.h"
#include "store/rows/teams_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::teams {
namespace {

using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StoredItem;
using pipeline::storage_values::db_error;

// The names of a members JSON that is exactly one array of strings.
std::optional<std::vector<std::string>> member_names(const std::optional<std::string>& members_json) {
  // Parsing runs with exceptions turned off, so malformed JSON comes back as a discarded value
  // instead of throwing.
  if (!members_json) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*members_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : parsed) {
    // One entry that is not a string voids the whole list: ["Ana","Luis"] gives two names,
    // ["Ana",3] gives none at all. An empty array gives an empty list, which the caller checks for
    // separately.
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return names;
}

// Keeps an absent value in the metadata as an explicit null, so the key is there either way.
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

// The match is case-sensitive, and an unknown type passes through unchanged, so a new kind of chat
// still gets a usable label.
std::string chat_type_label(std::string_view chat_type) {
  if (chat_type == "oneOnOne") return "One-on-one conversation";
  if (chat_type == "group") return "Group chat";
  if (chat_type == "meeting") return "Meeting chat";
  return std::string(chat_type);
}

// Topic "Budget", type "group", 2 members and ["Ana","Luis"] give the lines "Chat: Budget", "Type:
// Group chat", "Members: 2" and "Participants: Ana, Luis". The type line is added unconditionally,
// so the description is never empty.
std::string chat_description(const pipeline::TeamsChatItemRecord& chat) {
  std::vector<std::string> lines;
  // The prefix test includes the space: "Chat with Ana" is dropped, while "Chatter" is kept.
  if (chat.topic && !chat.topic->empty() && !chat.topic->starts_with("Chat ")) lines.push_back("Chat: " + *chat.topic);
  lines.push_back("Type: " + chat_type_label(chat.chat_type));
  if (chat.member_count > 0) lines.push_back(fmt::format("Members: {}", chat.member_count));
  if (auto names = member_names(chat.members_json); names && !names->empty()) {
    std::string joined;
    // The separator depends on the text gathered so far, so empty names at the start leave no
    // leading comma.
    for (const auto& n : *names) joined += (joined.empty() ? "" : ", ") + n;
    lines.push_back("Participants: " + joined);
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The members JSON goes in as a plain string and is not parsed into a nested array. Both times are
// RFC 3339 texts.
nlohmann::json TeamsChatItem::metadata() const {
  // nlohmann::json keeps its members sorted by key.
  return {{"chat_id", record_.chat_id},
          {"chat_type", record_.chat_type},
          {"created_at", core::format_rfc3339(record_.common.created_at)},
          {"deleted_locally", record_.common.deleted_locally},
          {"ignored", record_.common.ignored},
          {"last_updated_at", core::format_rfc3339(record_.common.modified_at)},
          {"member_count", record_.member_count},
          {"members_json", or_null(record_.members_json)},
          {"topic", or_null(record_.topic)},
          {"web_url", or_null(record_.web_url)}};
}

core::Result<std::vector<pipeline::TeamsChatItemRecord>> load_teams_chat_records(const store::Executor& db,
                                                                                 core::Instant now) {
  auto rows = store::teams::chat_sync_rows(db);
  // The prefix marks a failure of the query itself; the conversion below reports its own errors.
  if (!rows.ok()) return rows.error().outermost().prefixed("database error");
  return pipeline::teams_chat_items(*rows, now);
}

TeamsChatStorage::TeamsChatStorage(std::shared_ptr<store::Store> store)
    : TableStorage(std::move(store),
                   pipeline::with_tombstones(
                       {.source = SourceType::TeamsChat,
                        .source_name = "TeamsChat",
                        .table = std::string(store::teams::kChatsTable),
                        .key_column = std::string(store::teams::kKeyColumn),
                        .id_column = std::string(store::teams::kIdColumn),
                        .stored_columns = std::string(store::teams::kChatStoredColumns),
                        .untitled = "Teams Chat"})) {}

core::Result<std::int64_t> TeamsChatStorage::write(const store::Executor& db, const pipeline::SyncItem& item,
                                                   const std::optional<std::string>& content,
                                                   const StoredItem* existing) {
  // The cast targets the record interface, not TeamsChatItem, so any item that carries a chat
  // record is accepted.
  const auto* chat = dynamic_cast<const pipeline::RecordItem<pipeline::TeamsChatItemRecord>*>(&item);
  if (!chat) return foreign_item();
  const pipeline::TeamsChatItemRecord& r = chat->record();
  store::TeamsChatRecord row;
  row.id = r.chat_id;
  row.chat_type = r.chat_type;
  row.topic = r.topic;
  row.web_url = r.web_url;
  row.created_date_time = core::format_rfc3339(r.common.created_at);
  row.last_updated_date_time = core::format_rfc3339(r.common.modified_at);
  row.embedding_content = content;

  const auto& table = store::teams_chat_record_columns();
  // Columns named here keep their stored values when a known chat is synced again. Without the
  // last two, a routine sync would overwrite the chat's include_in_rag choice and its embedding
  // state.
  static const auto set = table.except({"id", "created_date_time", "include_in_rag", "has_embeddings"});
  return write_row(db, table, set, row, existing);
}

core::Result<std::vector<PendingEmbedding>> TeamsChatStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store::teams::pending_chats(*store_, static_cast<std::int64_t>(limit));
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    std::optional<std::string> text = row.embedding_content;
    // Stored text wins; the topic is only a substitute. A chat with topic "Budget" and no stored
    // text is embedded as "Teams Chat: Budget".
    if (!text && row.topic) text = "Teams Chat: " + *row.topic;
    // With neither text nor topic there is nothing to embed, so the result may hold fewer entries
    // than the query returned.
    if (!text) continue;
    out.push_back(pending(row.id, row.id, std::move(text), row.rowid));
  }
  return out;
}

}  // namespace velmor::indexer_v2::teams
