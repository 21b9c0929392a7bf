#include "indexer_v2/teams/chat_storage.h"

#include "indexer_v2/teams/store_common.h"
#include "store/rows/teams_rows.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::teams {
namespace {

using namespace detail;
using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StorageError;
using pipeline::StoredItem;
using pipeline::UpsertOutcome;

constexpr std::string_view kChatSourceName = "TeamsChat";
constexpr const char* kChatColumns =
    "SELECT rowid, id, topic, embedding_content, COALESCE(needs_embedding, 1) FROM teams_chats ";

StoredItem chat_stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.parent = s.key;
  s.title = text_at(row.value(2)).value_or("Teams Chat");
  s.content = text_at(row.value(3));
  s.needs_embedding = int_at(row.value(4)) == 1;
  return s;
}

// The names of a members JSON that is exactly one array of strings.
std::optional<std::vector<std::string>> member_names(const std::optional<std::string>& members_json) {
  if (!members_json) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*members_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : parsed) {
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return names;
}

nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::string chat_type_label(std::string_view chat_type) {
  if (chat_type == "oneOnOne") return "One-on-one conversation";
  if (chat_type == "group") return "Group chat";
  if (chat_type == "meeting") return "Meeting chat";
  return std::string(chat_type);
}

std::string chat_description(const pipeline::TeamsChatItemRecord& chat) {
  std::vector<std::string> lines;
  if (chat.topic && !chat.topic->empty() && !chat.topic->starts_with("Chat ")) lines.push_back("Chat: " + *chat.topic);
  lines.push_back("Type: " + chat_type_label(chat.chat_type));
  if (chat.member_count > 0) lines.push_back(fmt::format("Members: {}", chat.member_count));
  if (auto names = member_names(chat.members_json); names && !names->empty()) {
    std::string joined;
    for (const auto& n : *names) joined += (joined.empty() ? "" : ", ") + n;
    lines.push_back("Participants: " + joined);
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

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
  auto rows = db.fetch_all<store::TeamsChatSyncRow>(
      "SELECT rowid, id, chat_type, topic, web_url, created_date_time, last_updated_date_time, deleted_locally, "
      "ignored FROM teams_chats");
  if (!rows.ok()) return core::Error("database error: " + rows.error().message());
  return pipeline::teams_chat_items(*rows, now);
}

TeamsChatStorage::R<std::optional<StoredItem>> TeamsChatStorage::get_by_key(const std::string& key) {
  auto rows = store_->fetch_rows(std::string(kChatColumns) + "WHERE id = ?", {key}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(chat_stored_from(rows->front()));
}

TeamsChatStorage::R<std::optional<StoredItem>> TeamsChatStorage::get_by_id(std::int64_t id) {
  auto rows = store_->fetch_rows(std::string(kChatColumns) + "WHERE rowid = ?", {id}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(chat_stored_from(rows->front()));
}

TeamsChatStorage::R<UpsertOutcome> TeamsChatStorage::upsert(const pipeline::SyncItem& item) {
  const nlohmann::json meta = item.metadata();
  const std::optional<std::string> text = item.content();
  const std::string key = item.key();
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);

  std::int64_t local_id = 0;
  if (!existing) {
    auto r = store_->execute(
        "INSERT INTO teams_chats (id, chat_type, topic, web_url, created_date_time, last_updated_date_time, "
        "include_in_rag, embedding_content, needs_embedding, has_embeddings, sync_state) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, ?, 1, 0, 'synced')",
        {key, meta_text(meta, "chat_type"), meta_text(meta, "topic"), meta_text(meta, "web_url"),
         meta_text(meta, "created_at"), meta_text(meta, "last_updated_at"), optional_text(text)});
    if (!r.ok()) return db_error(r.error());
    local_id = r->last_insert_rowid;
  } else {
    auto r = store_->execute(
        "UPDATE teams_chats SET chat_type = ?, topic = ?, web_url = ?, last_updated_date_time = ?, "
        "embedding_content = ?, needs_embedding = 1, sync_state = 'synced' WHERE id = ?",
        {meta_text(meta, "chat_type"), meta_text(meta, "topic"), meta_text(meta, "web_url"),
         meta_text(meta, "last_updated_at"), optional_text(text), key});
    if (!r.ok()) return db_error(r.error());
    local_id = existing->local_id;
  }
  UpsertOutcome out;
  out.key = key;
  out.parent = item.header().parent;
  out.title = item.title();
  out.content = text;
  out.local_id = local_id;
  out.needs_embedding = text.has_value();
  out.source_type = SourceType::TeamsChat;
  return out;
}

TeamsChatStorage::R<StoredItem> TeamsChatStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kChatSourceName, key);
  if (auto err = run(*store_, "UPDATE teams_chats SET sync_state = 'deleted_remote' WHERE id = ?", {key})) return *err;
  return *existing;
}

TeamsChatStorage::R<StoredItem> TeamsChatStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kChatSourceName, std::to_string(id));
  if (auto err = run(*store_, "UPDATE teams_chats SET sync_state = 'deleted_remote' WHERE rowid = ?", {id}))
    return *err;
  return *existing;
}

TeamsChatStorage::R<StoredItem> TeamsChatStorage::hard_delete(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kChatSourceName, key);
  if (auto err = run(*store_, "DELETE FROM teams_chats WHERE id = ?", {key})) return *err;
  return *existing;
}

TeamsChatStorage::Done TeamsChatStorage::mark_deleted_locally(const std::string& key) {
  return run(*store_, "UPDATE teams_chats SET deleted_locally = 1, sync_state = 'deleted_local' WHERE id = ?", {key});
}
TeamsChatStorage::Done TeamsChatStorage::restore(const std::string& key) {
  return run(*store_, "UPDATE teams_chats SET deleted_locally = 0, sync_state = 'synced' WHERE id = ?", {key});
}
TeamsChatStorage::Done TeamsChatStorage::set_ignored(const std::string& key, bool ignored) {
  return run(*store_, "UPDATE teams_chats SET ignored = ? WHERE id = ?", {ignored, key});
}

TeamsChatStorage::R<std::vector<PendingEmbedding>> TeamsChatStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_all<store::PendingTeamsChatRow>(
      "SELECT rowid, id, topic, embedding_content FROM teams_chats "
      "WHERE has_embeddings = 0 AND (needs_embedding = 1 OR embedding_content IS NOT NULL) "
      "AND COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') = 'synced' "
      "AND (include_in_rag IS NULL OR include_in_rag != 0) ORDER BY rowid DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    std::optional<std::string> text = row.embedding_content;
    if (!text && row.topic) text = "Teams Chat: " + *row.topic;
    if (!text) continue;
    PendingEmbedding p;
    p.key = row.id;
    p.parent = row.id;
    p.content = std::move(text);
    p.local_id = row.rowid;
    p.source_type = SourceType::TeamsChat;
    out.push_back(std::move(p));
  }
  return out;
}

TeamsChatStorage::Done TeamsChatStorage::mark_embedded(const std::string& key) {
  return run(*store_, "UPDATE teams_chats SET needs_embedding = 0, has_embeddings = 1 WHERE id = ?", {key});
}
TeamsChatStorage::Done TeamsChatStorage::mark_embedded_by_id(std::int64_t id) {
  return run(*store_, "UPDATE teams_chats SET needs_embedding = 0, has_embeddings = 1 WHERE rowid = ?", {id});
}
TeamsChatStorage::Done TeamsChatStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run(*store_, "UPDATE teams_chats SET needs_embedding = 0 WHERE rowid = ?", {id});
}

TeamsChatStorage::R<bool> TeamsChatStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_chats WHERE id = ?", {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

TeamsChatStorage::R<std::int64_t> TeamsChatStorage::count(const pipeline::ItemCountFilter& filter) {
  std::string sql = "SELECT COUNT(*) FROM teams_chats WHERE 1=1";
  if (!filter.include_deleted)
    sql += " AND COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') != 'deleted_remote'";
  auto n = store_->fetch_scalar<std::int64_t>(sql, {});
  if (!n.ok()) return db_error(n.error());
  return *n;
}

}  // namespace velmor::indexer_v2::teams
