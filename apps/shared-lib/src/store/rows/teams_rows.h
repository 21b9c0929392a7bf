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
