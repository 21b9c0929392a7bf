#include "indexer_v2/teams/storage.h"

#include "indexer_v2/teams/store_common.h"
#include "store/rows/teams_rows.h"
#include "teams_processor/teams_text.h"

#include <fmt/format.h>

namespace velmor::indexer_v2::teams {
namespace {

using namespace detail;
using pipeline::PendingEmbedding;
using pipeline::SourceType;
using pipeline::StorageError;
using pipeline::StoredItem;
using pipeline::UpsertOutcome;

constexpr std::string_view kSourceName = "TeamsMessage";
constexpr const char* kColumns =
    "SELECT rowid, id, source_id, body_preview, embedding_content, COALESCE(needs_embedding, 1) FROM teams_messages ";

StoredItem stored_from(const store::Row& row) {
  StoredItem s;
  s.local_id = int_at(row.value(0));
  s.key = text_at(row.value(1)).value_or("");
  s.parent = text_at(row.value(2)).value_or("");
  s.title = text_at(row.value(3)).value_or("Teams Message");
  s.content = text_at(row.value(4));
  s.needs_embedding = int_at(row.value(5)) == 1;
  return s;
}

}  // namespace

std::string message_key(std::string_view conversation_id, std::string_view message_id) {
  return fmt::format("{}/{}", conversation_id, message_id);
}

pipeline::TeamsTextExtractor message_text_extractor() {
  return [](std::string_view html) -> std::optional<std::string> {
    std::string text = teams_processor::extract_teams_message_text(html);
    if (text.empty()) return std::nullopt;
    return text;
  };
}

TeamsMessageStorage::R<std::optional<StoredItem>> TeamsMessageStorage::get_by_key(const std::string& key) {
  auto rows = store_->fetch_rows(std::string(kColumns) + "WHERE id = ?", {key}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

TeamsMessageStorage::R<std::optional<StoredItem>> TeamsMessageStorage::get_by_id(std::int64_t id) {
  auto rows = store_->fetch_rows(std::string(kColumns) + "WHERE rowid = ?", {id}, 1);
  if (!rows.ok()) return db_error(rows.error());
  if (rows->empty()) return std::optional<StoredItem>();
  return std::optional<StoredItem>(stored_from(rows->front()));
}

TeamsMessageStorage::R<UpsertOutcome> TeamsMessageStorage::upsert(const pipeline::SyncItem& item) {
  const nlohmann::json meta = item.metadata();
  const std::optional<std::string> text = item.content();
  const std::string key = item.key();
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);

  std::int64_t local_id = 0;
  if (!existing) {
    auto r = store_->execute(
        "INSERT INTO teams_messages (id, source_type, source_id, team_id, from_user_id, from_user_name, body_content, "
        "body_preview, created_date_time, last_modified_date_time, web_url, has_attachments, importance, "
        "embedding_content, needs_embedding, has_embeddings, sync_state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 'synced')",
        {key, meta_text(meta, "source_type"), meta_text(meta, "source_id"), meta_text(meta, "team_id"),
         meta_text(meta, "from_user_id"), meta_text(meta, "from_user_name"), meta_text(meta, "body_content"),
         meta_text(meta, "body_preview"), meta_text(meta, "created_date_time"),
         meta_text(meta, "last_modified_date_time"), meta_text(meta, "web_url"), meta_bool(meta, "has_attachments"),
         meta_text(meta, "importance"), optional_text(text)});
    if (!r.ok()) return db_error(r.error());
    local_id = r->last_insert_rowid;
  } else {
    // An edited text is embedded again: its old chunks no longer say what the message says.
    auto r = store_->execute(
        "UPDATE teams_messages SET source_type = ?, source_id = ?, team_id = ?, from_user_id = ?, "
        "from_user_name = ?, body_content = ?, body_preview = ?, last_modified_date_time = ?, web_url = ?, "
        "has_attachments = ?, importance = ?, "
        "has_embeddings = CASE WHEN embedding_content IS ? THEN has_embeddings ELSE 0 END, "
        "embedding_content = ?, needs_embedding = 1, sync_state = 'synced' WHERE id = ?",
        {meta_text(meta, "source_type"), meta_text(meta, "source_id"), meta_text(meta, "team_id"),
         meta_text(meta, "from_user_id"), meta_text(meta, "from_user_name"), meta_text(meta, "body_content"),
         meta_text(meta, "body_preview"), meta_text(meta, "last_modified_date_time"), meta_text(meta, "web_url"),
         meta_bool(meta, "has_attachments"), meta_text(meta, "importance"), optional_text(text), optional_text(text),
         key});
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
  out.source_type = SourceType::TeamsMessage;
  return out;
}

TeamsMessageStorage::R<StoredItem> TeamsMessageStorage::mark_deleted_remote(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSourceName, key);
  if (auto err = run(*store_, "UPDATE teams_messages SET sync_state = 'deleted_remote' WHERE id = ?", {key}))
    return *err;
  return *existing;
}

TeamsMessageStorage::R<StoredItem> TeamsMessageStorage::mark_deleted_remote_by_id(std::int64_t id) {
  auto found = get_by_id(id);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSourceName, std::to_string(id));
  if (auto err = run(*store_, "UPDATE teams_messages SET sync_state = 'deleted_remote' WHERE rowid = ?", {id}))
    return *err;
  return *existing;
}

TeamsMessageStorage::R<StoredItem> TeamsMessageStorage::hard_delete(const std::string& key) {
  auto found = get_by_key(key);
  if (auto* err = std::get_if<StorageError>(&found)) return *err;
  const auto& existing = std::get<std::optional<StoredItem>>(found);
  if (!existing) return StorageError::content_not_found(kSourceName, key);
  if (auto err = run(*store_, "DELETE FROM teams_messages WHERE id = ?", {key})) return *err;
  return *existing;
}

TeamsMessageStorage::Done TeamsMessageStorage::mark_deleted_locally(const std::string& key) {
  return run(*store_, "UPDATE teams_messages SET deleted_locally = 1, sync_state = 'deleted_local' WHERE id = ?",
             {key});
}

TeamsMessageStorage::Done TeamsMessageStorage::restore(const std::string& key) {
  return run(*store_, "UPDATE teams_messages SET deleted_locally = 0, sync_state = 'synced' WHERE id = ?", {key});
}

TeamsMessageStorage::Done TeamsMessageStorage::set_ignored(const std::string& key, bool ignored) {
  return run(*store_, "UPDATE teams_messages SET ignored = ? WHERE id = ?", {ignored, key});
}

TeamsMessageStorage::R<std::vector<PendingEmbedding>> TeamsMessageStorage::list_pending_embeddings(std::size_t limit) {
  auto rows = store_->fetch_all<store::PendingTeamsMessageRow>(
      "SELECT m.rowid, m.id, m.source_id, m.embedding_content, m.body_content, m.from_user_name FROM teams_messages m "
      "WHERE m.has_embeddings = 0 "
      "AND (m.needs_embedding = 1 OR (m.embedding_content IS NULL AND m.body_content IS NOT NULL)) "
      "AND COALESCE(m.deleted_locally, 0) = 0 AND COALESCE(m.sync_state, 'synced') = 'synced' "
      // A conversation the user switched out of retrieval stays out.
      "AND NOT EXISTS (SELECT 1 FROM teams_chats c WHERE m.source_type = 'chat' AND c.id = m.source_id "
      "AND c.include_in_rag = 0) "
      "AND NOT EXISTS (SELECT 1 FROM teams_channels ch WHERE m.source_type = 'channel' AND ch.id = m.source_id "
      "AND ch.include_in_rag = 0) "
      "ORDER BY m.rowid DESC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows.ok()) return db_error(rows.error());
  std::vector<PendingEmbedding> out;
  for (const auto& row : *rows) {
    std::optional<std::string> text = row.embedding_content;
    if (!text && row.body_content)
      text = teams_processor::compose_message_index_text(*row.body_content, row.from_user_name);
    if (!text) continue;
    PendingEmbedding p;
    p.key = row.id;
    p.parent = row.source_id.value_or("");
    p.content = std::move(text);
    p.local_id = row.rowid;
    p.source_type = SourceType::TeamsMessage;
    out.push_back(std::move(p));
  }
  return out;
}

TeamsMessageStorage::Done TeamsMessageStorage::mark_embedded(const std::string& key) {
  return run(*store_, "UPDATE teams_messages SET needs_embedding = 0, has_embeddings = 1 WHERE id = ?", {key});
}
TeamsMessageStorage::Done TeamsMessageStorage::mark_embedded_by_id(std::int64_t id) {
  return run(*store_, "UPDATE teams_messages SET needs_embedding = 0, has_embeddings = 1 WHERE rowid = ?", {id});
}
TeamsMessageStorage::Done TeamsMessageStorage::mark_embedding_error(std::int64_t id, const std::string&) {
  return run(*store_, "UPDATE teams_messages SET needs_embedding = 0 WHERE rowid = ?", {id});
}

TeamsMessageStorage::R<bool> TeamsMessageStorage::exists(const std::string& key) {
  auto n = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages WHERE id = ?", {key});
  if (!n.ok()) return db_error(n.error());
  return *n > 0;
}

TeamsMessageStorage::R<std::int64_t> TeamsMessageStorage::count(const pipeline::ItemCountFilter& filter) {
  return count_created_between(filter, std::nullopt, std::nullopt);
}

TeamsMessageStorage::R<std::int64_t> TeamsMessageStorage::count_created_between(
    const pipeline::ItemCountFilter& filter, std::optional<core::Instant> from, std::optional<core::Instant> to) {
  std::string sql = "SELECT COUNT(*) FROM teams_messages WHERE 1=1";
  if (!filter.include_deleted)
    sql += " AND COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') != 'deleted_remote'";
  store::Params params;
  if (from) {
    sql += " AND created_date_time >= ?";
    params.push_back(core::format_rfc3339(*from));
  }
  if (to) {
    sql += " AND created_date_time <= ?";
    params.push_back(core::format_rfc3339(*to));
  }
  auto n = store_->fetch_scalar<std::int64_t>(sql, params);
  if (!n.ok()) return db_error(n.error());
  return *n;
}

}  // namespace velmor::indexer_v2::teams
