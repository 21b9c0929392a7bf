#pragma once
// Rows read from the Teams mirror and the Teams chunks of the unified index.

#include "core/result.h"
#include "store/sqlite/row.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::store {

template <class T>
class Columns;

// Positional: id, display_name, description, COALESCE(include_in_rag, 0) of a team.
struct TeamRow {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  bool include_in_rag = false;

  static core::Result<TeamRow> decode(const Row& row);
};

// Positional: a channel of one team with its message counts.
struct TeamsChannelRow {
  std::string id;
  std::string team_id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> web_url;
  bool include_in_rag = false;
  std::int64_t message_count = 0;
  std::int64_t messages_with_embeddings = 0;

  static core::Result<TeamsChannelRow> decode(const Row& row);
};

// Positional: id, chat_type, topic, web_url, COALESCE(include_in_rag, 0) of a chat.
struct TeamsChatRow {
  std::string id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  bool include_in_rag = false;

  static core::Result<TeamsChatRow> decode(const Row& row);
};

// Positional: one message of the message list with its team and source names.
struct TeamsMessageListRow {
  std::string id;
  std::string source_type;  // 'channel' or 'chat'
  std::string source_id;
  std::optional<std::string> team_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_user_name;
  std::optional<std::string> body_preview;
  std::optional<std::string> body_content;
  std::string created_date_time;
  std::optional<std::string> web_url;
  bool has_embeddings = false;
  std::string team_name;    // "" for chats
  std::string source_name;  // channel name, chat topic, or "Chat"

  static core::Result<TeamsMessageListRow> decode(const Row& row);
};

// What the Teams provider compares with the service (named record).
struct TeamsChatSyncRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  std::optional<std::string> created_date_time;
  std::optional<std::string> last_updated_date_time;
  std::optional<std::int32_t> deleted_locally;
  std::optional<std::int32_t> ignored;

  static core::Result<TeamsChatSyncRow> decode(const Row& row);
};

// What the Teams provider compares with the service (named record).
struct TeamsMessageSyncRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> team_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_user_name;
  std::optional<std::string> body_content;
  std::optional<std::string> body_preview;
  std::string created_date_time;
  std::optional<std::string> last_modified_date_time;
  std::optional<std::string> web_url;
  bool has_attachments = false;
  std::optional<std::string> importance;
  std::optional<std::int32_t> deleted_locally;
  std::optional<std::int32_t> ignored;

  static core::Result<TeamsMessageSyncRow> decode(const Row& row);
};

// Positional: rowid, id, source_id, embedding_content, body_content,
// from_user_name of a message that needs embeddings.
struct PendingTeamsMessageRow {
  std::int64_t rowid = 0;
  std::string id;
  std::optional<std::string> source_id;
  std::optional<std::string> embedding_content;
  std::optional<std::string> body_content;
  std::optional<std::string> from_user_name;

  static core::Result<PendingTeamsMessageRow> decode(const Row& row);
};

// Positional: rowid, id, topic, embedding_content of a chat that needs embeddings.
struct PendingTeamsChatRow {
  std::int64_t rowid = 0;
  std::string id;
  std::optional<std::string> topic;
  std::optional<std::string> embedding_content;

  static core::Result<PendingTeamsChatRow> decode(const Row& row);
};

// Positional: content_id, chunk_text, bm25 score of a Teams full-text hit.
struct TeamsFtsHitRow {
  std::string content_id;
  std::string chunk_text;
  double score = 0.0;

  static core::Result<TeamsFtsHitRow> decode(const Row& row);
};

// Positional: a message fetched by id for a search hit.
struct TeamsMessageHitRow {
  std::string id;
  std::int64_t numeric_id = 0;
  std::string source_type;
  std::string source_id;
  std::string chat_title;
  std::optional<std::string> team_name;
  std::string from_user_name;   // "" when no sender is stored
  std::string content_preview;  // "" when neither body nor preview is stored
  std::string created_date_time;
  std::optional<std::string> web_url;

  static core::Result<TeamsMessageHitRow> decode(const Row& row);
};

// Positional: from_user_name, COALESCE(body_content, body_preview),
// created_date_time of a message around a hit.
struct TeamsContextMessageRow {
  std::string from_user_name;
  std::string content;
  std::string created_date_time;

  static core::Result<TeamsContextMessageRow> decode(const Row& row);
};

// One row of `teams_messages` as the pipeline writes it; its column table
// drives the inserts and updates (rows/columns.h).
struct TeamsMessageRecord {
  std::string id;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> team_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_user_name;
  std::string body_content;
  std::optional<std::string> body_preview;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::string> web_url;
  bool has_attachments = false;
  std::optional<std::string> importance;
  std::optional<std::string> embedding_content;
  bool needs_embedding = true;
  bool has_embeddings = false;
  std::string sync_state = "synced";
};
const Columns<TeamsMessageRecord>& teams_message_record_columns();

// One row of `teams_chats` as the pipeline writes it.
struct TeamsChatRecord {
  std::string id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  std::string created_date_time;
  std::string last_updated_date_time;
  bool include_in_rag = true;
  std::optional<std::string> embedding_content;
  bool needs_embedding = true;
  bool has_embeddings = false;
  std::string sync_state = "synced";
};
const Columns<TeamsChatRecord>& teams_chat_record_columns();

}  // namespace velmor::store
