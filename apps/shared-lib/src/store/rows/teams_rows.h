#pragma once
// The Teams tables' one owner: `teams_groups`, `teams_channels`,
// `teams_chats`, `teams_chat_members`, `teams_messages` and `user_photos`.
// Their rows, and every statement that names their columns, live here (the
// schema's creation and migrations aside); the sync, index, search and chat
// code call these functions. Statements that another area runs through its
// own generic machinery are given as constants. Reads that answer positional
// rows list their columns in order.

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {

class Executor;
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

namespace teams {

// How the pipeline's table storages reach the messages and the chats.
inline constexpr std::string_view kMessagesTable = "teams_messages";
inline constexpr std::string_view kChatsTable = "teams_chats";
inline constexpr std::string_view kKeyColumn = "id";
inline constexpr std::string_view kIdColumn = "rowid";
// Local id, key, parent, title, content and the needs-embedding flag.
inline constexpr std::string_view kMessageStoredColumns =
    "rowid, id, source_id, body_preview, embedding_content, COALESCE(needs_embedding, 1)";
inline constexpr std::string_view kChatStoredColumns =
    "rowid, id, id, topic, embedding_content, COALESCE(needs_embedding, 1)";

// A message's link by its row id.
inline constexpr const char* kLinkByRowid = "SELECT web_url FROM teams_messages WHERE rowid = ?";
// (id, from_user_name, conversation name) of messages by key; "{}" takes the
// placeholders.
inline constexpr const char* kTitlesByKey =
    "SELECT tm.id, tm.from_user_name, COALESCE(tc.display_name, tch.topic) as context_name "
    "FROM teams_messages tm "
    "LEFT JOIN teams_channels tc ON tm.source_type = 'channel' AND tm.source_id = tc.id "
    "LEFT JOIN teams_chats tch ON tm.source_type = 'chat' AND tm.source_id = tch.id "
    "WHERE tm.id IN ({})";
// The index flags of every message and chat, reset when the unified index is cleared.
inline constexpr const char* kResetMessageIndexFlags = "UPDATE teams_messages SET has_embeddings = 0, needs_embedding = 1";
inline constexpr const char* kResetChatIndexFlags = "UPDATE teams_chats SET has_embeddings = 0, needs_embedding = 1";
// Switching Teams off: the messages go, no conversation stays in retrieval.
inline constexpr std::array<std::string_view, 3> kSwitchOff = {
    "DELETE FROM teams_messages", "UPDATE teams_channels SET include_in_rag = 0",
    "UPDATE teams_chats SET include_in_rag = 0"};

// A chat or a channel: the messages' `source_type` and the table of the
// conversation.
enum class Conversation { Chat, Channel };

// ---- the listings the discovery writes ----

struct ChatListing {
  std::string id;
  std::string chat_type;
  std::optional<std::string> topic;
  std::optional<std::string> web_url;
  std::optional<std::string> created_date_time;
  std::optional<std::string> last_updated_date_time;
};
struct MemberListing {
  std::optional<std::string> user_id;
  std::string display_name;
  std::optional<std::string> email;
};
struct TeamListing {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> web_url;
  std::optional<std::string> created_date_time;
};
struct ChannelListing {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> web_url;
};
// A chat or channel the sync adds has no retrieval choice yet (NULL, read as
// off by the lists); only the user's switch writes 0 or 1.
core::Status upsert_chat(const Executor& db, const ChatListing& chat, std::int64_t now);
// Deletes the chat's members and inserts the given ones, statement by statement.
core::Status replace_members(const Executor& db, const std::string& chat_id, const std::vector<MemberListing>& members);
core::Status upsert_team(const Executor& db, const TeamListing& team, std::int64_t now);
core::Status upsert_channel(const Executor& db, const std::string& team_id, const ChannelListing& channel,
                            std::int64_t now);
// Every chat with its members; every channel with its team.
core::Status clear_chats(const Executor& db);
core::Status clear_channels(const Executor& db);

// ---- names and links ----

// The names the provider labels items with (fetched as one scalar).
core::Result<std::optional<std::string>> chat_topic(const Executor& db, const std::string& chat_id);
core::Result<std::optional<std::string>> channel_name(const Executor& db, const std::string& channel_id);
core::Result<std::optional<std::string>> team_name(const Executor& db, const std::string& team_id);
// (body_content, source_type, source_id, team_id) of the message `key`.
core::Result<std::vector<Row>> message_body(const Executor& db, const std::string& key);
// (web_url, source_type, source_id) of the message with row id `rowid`.
core::Result<std::vector<Row>> message_link(const Executor& db, std::int64_t rowid);
// (web_url) of the chat or channel.
core::Result<std::vector<Row>> conversation_link(const Executor& db, Conversation conversation, const std::string& id);
// (id) of the message with row id `rowid`.
core::Result<std::vector<Row>> message_key(const Executor& db, std::int64_t rowid);

// ---- embeddings on demand ----

// Whether the messages have their index columns yet.
bool has_index_columns(const Executor& db);
// (rowid, id, body_content) of the conversation's messages with a body:
// those without index rows (of a channel, the countable ones), or all.
core::Result<std::vector<Row>> unindexed_bodies(const Executor& db, Conversation conversation,
                                                const std::string& source_id);
core::Result<std::vector<Row>> bodies(const Executor& db, Conversation conversation, const std::string& source_id);
// (id) of the conversation's messages: all, or those with index rows.
core::Result<std::vector<Row>> message_keys(const Executor& db, Conversation conversation, const std::string& source_id);
core::Result<std::vector<Row>> indexed_message_keys(const Executor& db, Conversation conversation,
                                                    const std::string& source_id);
core::Status set_in_retrieval(const Executor& db, Conversation conversation, const std::string& id, bool included);
core::Status clear_index_flags(const Executor& db, Conversation conversation, const std::string& source_id);

// ---- photos ----

// (photo_data, content_type) of a photo that has not expired at `now`.
core::Result<std::vector<Row>> cached_photo(const Executor& db, const std::string& user_id, std::int64_t now);
core::Status cache_photo(const Executor& db, const std::string& user_id, Bytes data, const std::string& content_type,
                         std::int64_t now, std::int64_t expires_at);

// ---- clean-up and update check ----

// (id) of every chat; of a chat's messages.
core::Result<std::vector<Row>> chat_keys(const Executor& db);
core::Result<std::vector<Row>> chat_message_keys(const Executor& db, const std::string& chat_id);
core::Status delete_message(const Executor& db, const std::string& key);
core::Result<std::int64_t> count_messages(const Executor& db);
// (MAX(last_sync)) of the chats; of the teams.
core::Result<std::vector<Row>> last_chat_sync(const Executor& db);
core::Result<std::vector<Row>> last_team_sync(const Executor& db);
// (id, last_updated_date_time) of every chat.
core::Result<std::vector<Row>> chat_update_times(const Executor& db);
// (id) of the channels not synced since `bound`.
core::Result<std::vector<Row>> stale_channels(const Executor& db, std::int64_t bound);

// ---- the view's lists ----

core::Result<std::int64_t> count_teams(const Executor& db);
core::Result<std::int64_t> count_channels(const Executor& db);
core::Result<std::int64_t> count_chats(const Executor& db);
// The messages the list shows; those with index rows.
core::Result<std::int64_t> count_displayable_messages(const Executor& db);
core::Result<std::int64_t> count_indexed_messages(const Executor& db);
// (id, display_name, description, include_in_rag) of the teams by name.
core::Result<std::vector<Row>> team_rows(const Executor& db);
// (id, team_id, display_name, description, web_url, include_in_rag, countable
// messages, messages with index rows) of a team's channels by name.
core::Result<std::vector<Row>> channel_rows(const Executor& db, const std::string& team_id);
// (id, chat_type, topic, web_url, include_in_rag, members as a JSON array,
// newest preview, countable messages, messages with index rows), the chat
// with the newest stored message first.
core::Result<std::vector<Row>> chat_rows(const Executor& db);
// (id, source_type, source_id, team_id, from_user_id, from_user_name,
// body_preview, body_content, created_date_time, web_url, has_embeddings,
// team_name, source_name) of the shown messages of existing conversations,
// newest first, narrowed to the given teams, channels and chats.
core::Result<std::vector<Row>> message_rows(const Executor& db, const std::optional<std::vector<std::string>>& team_ids,
                                            const std::optional<std::vector<std::string>>& channel_ids,
                                            const std::optional<std::vector<std::string>>& chat_ids,
                                            std::int64_t limit, std::int64_t offset);

// ---- the pipeline ----

core::Result<std::vector<TeamsMessageSyncRow>> message_sync_rows(const Executor& db);
core::Result<std::vector<TeamsChatSyncRow>> chat_sync_rows(const Executor& db);
core::Result<std::vector<PendingTeamsMessageRow>> pending_messages(const Executor& db, std::int64_t limit);
core::Result<std::vector<PendingTeamsChatRow>> pending_chats(const Executor& db, std::int64_t limit);

// ---- search and chat ----

// (id) of the messages of `keys` in the conversation `source_id`.
core::Result<std::vector<Row>> keys_in_conversation(const Executor& db, const std::vector<std::string>& keys,
                                                    const std::string& source_id);
// (id, numeric_id, source_type, source_id, chat_title, team_name,
// from_user_name, created_date_time, web_url) of the messages of `keys`; the
// same without the leading id for one message.
core::Result<std::vector<Row>> message_metas(const Executor& db, const std::vector<std::string>& keys);
core::Result<std::vector<Row>> message_meta(const Executor& db, const std::string& key);
// (id, source_type, chat_title, team_name, from_user_name, content,
// created_date_time, web_url) of the message with row id `rowid`.
core::Result<std::vector<Row>> message_content(const Executor& db, std::int64_t rowid);
// (from_user_name, content, created_date_time) of up to ten messages of the
// conversation of `key` created between the two times (milliseconds since
// the epoch), oldest first.
core::Result<std::vector<Row>> conversation_around(const Executor& db, const std::string& key, std::int64_t from_ms,
                                                   std::int64_t to_ms);
// (rowid, source_type, source_id, from_user_name, body_preview, body_content,
// created_date_time, web_url) of the message `key`, for a caller's own row.
struct TeamsQuery {
  std::string sql;
  Params params;
};
TeamsQuery context_message(const std::string& key);
// (chat_type, topic, web_url) of the chat `id`.
TeamsQuery context_chat(const std::string& id);
// The conversation's name (display_name of a channel, topic of a chat).
core::Result<std::optional<std::optional<std::string>>> conversation_name(const Executor& db, Conversation conversation,
                                                                          const std::string& id);
// The members' names of a chat by name; the count of its messages.
core::Result<std::vector<std::string>> member_names(const Executor& db, const std::string& chat_id);
core::Result<std::int64_t> count_in_conversation(const Executor& db, const std::string& source_id);
// (web_url, source_type, source_id, team_id) of the message by row id or key
// (the id given twice).
TeamsQuery citation(std::string_view id);

}  // namespace teams

}  // namespace velmor::store
