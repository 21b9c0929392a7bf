/*
 * Maps rows of the Teams tables to structs and holds the SQL that reads and writes them. Column
 * tables built once in the first half serve both to decode a row and, for the sync and pending
 * reads, to generate the SELECT list, so the two cannot drift apart. The second half builds each
 * statement from fixed text plus a few shared fragments, binds the caller's values as parameters
 * and hands it to the `Executor` passed in. The functions keep no state of their own beyond those
 * tables and some cached SQL strings. A few functions only return SQL with its parameters, for a
 * caller that runs it elsewhere.
 */
#include "store/rows/teams_rows.h"

#include "store/rows/columns.h"
#include "store/sqlite/executor.h"

namespace velmor::store {

namespace {

// The columns of `teams_chats` from id to last_updated_date_time, as the
// provider reads them and the pipeline writes them.
template <class T>
Columns<T> chat_columns(Columns<T> table) {
  // The member types may differ between the structs that share this list: `created_date_time` is
  // optional in the sync row but a plain string in the record. Only the names must match, so a
  // column added here needs a member of that name in both chat structs.
  table.column("id", &T::id)
      .column("chat_type", &T::chat_type)
      .column("topic", &T::topic)
      .column("web_url", &T::web_url)
      .column("created_date_time", &T::created_date_time)
      .column("last_updated_date_time", &T::last_updated_date_time);
  return table;
}

// The columns of `teams_messages` from id to importance, likewise.
template <class T>
Columns<T> message_columns(Columns<T> table) {
  // Shared by the sync row and the record, whose types differ too: `body_content` may be NULL when
  // read for a sync but is a plain string when written.
  table.column("id", &T::id)
      .column("source_type", &T::source_type)
      .column("source_id", &T::source_id)
      .column("team_id", &T::team_id)
      .column("from_user_id", &T::from_user_id)
      .column("from_user_name", &T::from_user_name)
      .column("body_content", &T::body_content)
      .column("body_preview", &T::body_preview)
      .column("created_date_time", &T::created_date_time)
      .column("last_modified_date_time", &T::last_modified_date_time)
      .column("web_url", &T::web_url)
      .column("has_attachments", &T::has_attachments)
      .column("importance", &T::importance);
  return table;
}

const Columns<TeamsChatSyncRow>& chat_sync_table() {
  using T = TeamsChatSyncRow;
  // `rowid` is added before the shared columns, because only the sync row has that member.
  // `chat_columns` takes its table by value, and the chained call yields something that must be
  // moved explicitly to avoid a copy. The static is initialised once, even with concurrent first
  // calls, so the returned reference stays valid.
  static const auto table = chat_columns(std::move(Columns<T>::named().column("rowid", &T::rowid)))
                                .column("deleted_locally", &T::deleted_locally)
                                .column("ignored", &T::ignored);
  return table;
}

const Columns<TeamsMessageSyncRow>& message_sync_table() {
  using T = TeamsMessageSyncRow;
  // The two local flags stand outside the shared list because the record the pipeline writes has
  // no such members.
  static const auto table = message_columns(std::move(Columns<T>::named().column("rowid", &T::rowid)))
                                .column("deleted_locally", &T::deleted_locally)
                                .column("ignored", &T::ignored);
  return table;
}

const Columns<PendingTeamsMessageRow>& pending_message_table() {
  using T = PendingTeamsMessageRow;
  // Positional, so the order here is the contract: `pending_messages` generates its SELECT list
  // from this same table. A column inserted in the middle stays consistent as long as no one
  // writes that list by hand.
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("id", &T::id)
                                .column("source_id", &T::source_id)
                                .column("embedding_content", &T::embedding_content)
                                .column("body_content", &T::body_content)
                                .column("from_user_name", &T::from_user_name);
  return table;
}

const Columns<PendingTeamsChatRow>& pending_chat_table() {
  using T = PendingTeamsChatRow;
  // The order matters here as well; `pending_chats` takes its SELECT list from this table.
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("id", &T::id)
                                .column("topic", &T::topic)
                                .column("embedding_content", &T::embedding_content);
  return table;
}

}  // namespace

// Defined here and not in the header, which only forward-declares `Columns`; the table itself is
// private to this file.
core::Result<TeamsChatSyncRow> TeamsChatSyncRow::decode(const Row& row) { return chat_sync_table().decode(row); }

core::Result<TeamsMessageSyncRow> TeamsMessageSyncRow::decode(const Row& row) {
  return message_sync_table().decode(row);
}

const Columns<TeamsChatRecord>& teams_chat_record_columns() {
  using T = TeamsChatRecord;
  // No `rowid` here, unlike the sync table: the record has no such member, so a write driven by
  // this table does not set one. `include_in_rag` exists for chats only, since a message follows
  // the choice of its conversation.
  static const auto table = chat_columns(Columns<T>::named())
                                .column("include_in_rag", &T::include_in_rag)
                                .column("embedding_content", &T::embedding_content)
                                .column("needs_embedding", &T::needs_embedding)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("sync_state", &T::sync_state);
  return table;
}

const Columns<TeamsMessageRecord>& teams_message_record_columns() {
  using T = TeamsMessageRecord;
  static const auto table = message_columns(Columns<T>::named())
                                .column("embedding_content", &T::embedding_content)
                                .column("needs_embedding", &T::needs_embedding)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("sync_state", &T::sync_state);
  return table;
}

core::Result<PendingTeamsMessageRow> PendingTeamsMessageRow::decode(const Row& row) {
  return pending_message_table().decode(row);
}

core::Result<PendingTeamsChatRow> PendingTeamsChatRow::decode(const Row& row) {
  return pending_chat_table().decode(row);
}

}  // namespace velmor::store

// ---- the Teams tables' statements ----

namespace velmor::store::teams {
namespace {

// Drops the execution details and keeps only success or the error. A DELETE or UPDATE that matches
// no row therefore also reports success; callers cannot tell an unknown id from a changed row.
core::Status done(core::Result<ExecResult> r) {
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// An absent text becomes a default-constructed `Value`, while a present but empty text is still
// bound as a text.
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// The result is spliced into SQL text and not bound, which works because it is one of two fixed
// literals. They must equal the values stored in `teams_messages.source_type`.
std::string_view kind_of(Conversation c) { return c == Conversation::Chat ? "chat" : "channel"; }

// Builds the inside of an IN list: 3 gives "?,?,?" and 1 gives "?". For 0 the result is empty, and
// SQLite accepts the resulting "IN ()" as a list that matches nothing. The caller must bind
// exactly `n` values at that place.
std::string marks(std::size_t n, std::string_view between = ",") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += between;
    out += "?";
  }
  return out;
}

// A message (table alias m) that counts in the figures: a body of at least
// 10 characters that is not a system event, a bare attachment or a bare emoji.
constexpr std::string_view kCountable =
    "m.body_content IS NOT NULL AND m.body_content != '' AND length(m.body_content) >= 10 "
    "AND m.body_content NOT LIKE '<systemEventMessage%' AND m.body_content NOT LIKE '<attachment %</attachment>' "
    "AND m.body_content NOT LIKE '<p><emoji %</emoji></p>'";
// A message (alias m) that the message list shows.
constexpr std::string_view kDisplayable =
    "((m.from_user_name IS NOT NULL AND m.from_user_name != 'Unknown') OR "
    "(m.body_preview IS NOT NULL AND TRIM(m.body_preview) != ''))";

// The conversation's title and the team name, from the three joins below.
constexpr std::string_view kTitle =
    "COALESCE(c.topic, ch.display_name, (SELECT GROUP_CONCAT(mb.display_name, ', ') FROM teams_chat_members mb "
    "WHERE mb.chat_id = m.source_id), 'Chat')";
// Left joins keep a message whose conversation or team is not stored. Testing `source_type` inside
// the ON clause, and not in a WHERE, is what allows that. The upserts rely on `id` being unique in
// the joined tables, so a message is not multiplied. `kTitle` and `meta_columns` depend on the
// aliases m, c, ch and t, and the trailing space lets callers append "WHERE" directly.
constexpr std::string_view kJoins =
    "FROM teams_messages m "
    "LEFT JOIN teams_chats c ON m.source_type = 'chat' AND m.source_id = c.id "
    "LEFT JOIN teams_channels ch ON m.source_type = 'channel' AND m.source_id = ch.id "
    "LEFT JOIN teams_groups t ON m.team_id = t.id ";

// The title falls through four steps: chat topic, channel name, member names joined with commas,
// then 'Chat'. A chat with a NULL topic and the members Ana and Ben is titled with both names, in
// an order SQLite does not promise. Must be followed by `kJoins`, which supplies the aliases.
std::string meta_columns() {
  return "m.rowid AS numeric_id, m.source_type, m.source_id, " + std::string(kTitle) +
         " AS chat_title, t.display_name AS team_name, m.from_user_name, m.created_date_time, m.web_url ";
}

// Milliseconds since the epoch of an RFC 3339 text, as SQLite reads it.
constexpr std::string_view kMillisOf = "CAST(ROUND((julianday(created_date_time) - 2440587.5) * 86400000.0) AS INTEGER)";

}  // namespace

// On a known id the row is updated in place, so `include_in_rag`, `created_date_time` and the
// index flags keep their stored values. INSERT OR REPLACE would delete the row first and lose the
// user's retrieval choice on each sync. The same `now` should mark a whole run, as
// `last_chat_sync` reads the newest value.
core::Status upsert_chat(const Executor& db, const ChatListing& chat, std::int64_t now) {
  return done(db.execute(
      "INSERT INTO teams_chats (id, chat_type, topic, web_url, created_date_time, last_updated_date_time, "
      "last_sync, include_in_rag) VALUES (?, ?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET chat_type = excluded.chat_type, "
      "topic = excluded.topic, web_url = excluded.web_url, "
      "last_updated_date_time = excluded.last_updated_date_time, last_sync = excluded.last_sync",
      {chat.id, chat.chat_type, opt(chat.topic), opt(chat.web_url), opt(chat.created_date_time),
       opt(chat.last_updated_date_time), now}));
}

// The old members must go first, because the insert has no conflict clause to reconcile them. An
// empty list leaves the chat with no members. The first failing statement ends the call, and no
// transaction is opened here, so the swap is atomic only within one the caller holds.
core::Status replace_members(const Executor& db, const std::string& chat_id, const std::vector<MemberListing>& members) {
  VELMOR_TRY(done(db.execute("DELETE FROM teams_chat_members WHERE chat_id = ?", {chat_id})));
  for (const auto& m : members)
    VELMOR_TRY(done(db.execute("INSERT INTO teams_chat_members (chat_id, user_id, display_name, email) VALUES (?, ?, ?, ?)",
                               {chat_id, opt(m.user_id), m.display_name, opt(m.email)})));
  return core::ok();
}

// `created_date_time` is written on the first insert only; later syncs refresh the name,
// description, link and sync time.
core::Status upsert_team(const Executor& db, const TeamListing& team, std::int64_t now) {
  return done(db.execute(
      "INSERT INTO teams_groups (id, display_name, description, web_url, created_date_time, last_sync) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
      "description = excluded.description, web_url = excluded.web_url, last_sync = excluded.last_sync",
      {team.id, team.display_name, opt(team.description), opt(team.web_url), opt(team.created_date_time), now}));
}

// The team is set on the first insert only: a known channel keeps its stored `team_id` whatever is
// passed later. The NULL retrieval choice is likewise for new rows, so an existing 0 or 1
// survives.
core::Status upsert_channel(const Executor& db, const std::string& team_id, const ChannelListing& channel,
                            std::int64_t now) {
  return done(db.execute(
      "INSERT INTO teams_channels (id, team_id, display_name, description, web_url, last_sync, include_in_rag) "
      "VALUES (?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
      "description = excluded.description, web_url = excluded.web_url, last_sync = excluded.last_sync",
      {channel.id, team_id, channel.display_name, opt(channel.description), opt(channel.web_url), now}));
}

// Members go before chats, and a failure there leaves the chats untouched. Messages are not
// deleted, but `message_rows` stops showing them because it requires the conversation to exist.
core::Status clear_chats(const Executor& db) {
  VELMOR_TRY(done(db.execute("DELETE FROM teams_chat_members")));
  return done(db.execute("DELETE FROM teams_chats"));
}

// Same pattern as `clear_chats`: the dependent rows go first, and the channel messages stay
// stored.
core::Status clear_channels(const Executor& db) {
  VELMOR_TRY(done(db.execute("DELETE FROM teams_channels")));
  return done(db.execute("DELETE FROM teams_groups"));
}

core::Result<std::optional<std::string>> chat_topic(const Executor& db, const std::string& chat_id) {
  return db.fetch_scalar<std::optional<std::string>>("SELECT topic FROM teams_chats WHERE id = ?", {chat_id});
}

core::Result<std::optional<std::string>> channel_name(const Executor& db, const std::string& channel_id) {
  return db.fetch_scalar<std::optional<std::string>>("SELECT display_name FROM teams_channels WHERE id = ?",
                                                     {channel_id});
}

core::Result<std::optional<std::string>> team_name(const Executor& db, const std::string& team_id) {
  return db.fetch_scalar<std::optional<std::string>>("SELECT display_name FROM teams_groups WHERE id = ?", {team_id});
}

core::Result<std::vector<Row>> message_body(const Executor& db, const std::string& key) {
  return db.fetch_rows("SELECT body_content, source_type, source_id, team_id FROM teams_messages WHERE id = ?", {key},
                       1);
}

// Looks up by the integer row id, whereas `message_body` takes the text key; `message_key` turns
// the first into the second.
core::Result<std::vector<Row>> message_link(const Executor& db, std::int64_t rowid) {
  return db.fetch_rows("SELECT web_url, source_type, source_id FROM teams_messages WHERE rowid = ?", {rowid}, 1);
}

core::Result<std::vector<Row>> conversation_link(const Executor& db, Conversation conversation, const std::string& id) {
  return db.fetch_rows(conversation == Conversation::Chat ? "SELECT web_url FROM teams_chats WHERE id = ?"
                                                          : "SELECT web_url FROM teams_channels WHERE id = ?",
                       {id}, 1);
}

core::Result<std::vector<Row>> message_key(const Executor& db, std::int64_t rowid) {
  return db.fetch_rows("SELECT id FROM teams_messages WHERE rowid = ?", {rowid}, 1);
}

// LIMIT 0 reads no data, yet SQLite must still resolve the column when it prepares the statement,
// so a missing column shows up as an error. Any other failure, such as a missing table, also reads
// as false.
bool has_index_columns(const Executor& db) {
  return db.fetch_rows("SELECT has_embeddings FROM teams_messages LIMIT 0", {}).ok();
}

// Goes by the message's own flag, with NULL counted as not indexed, and not by the rows in
// `unified_embeddings`. Channels get the stricter `kCountable` filter: a 5-character body is
// returned for a chat but skipped for a channel. That fragment names its columns through `m`, so
// the alias must stay.
core::Result<std::vector<Row>> unindexed_bodies(const Executor& db, Conversation conversation,
                                                const std::string& source_id) {
  std::string sql = "SELECT rowid, id, body_content FROM teams_messages m WHERE m.source_type = '" +
                    std::string(kind_of(conversation)) +
                    "' AND m.source_id = ? AND (m.has_embeddings IS NULL OR m.has_embeddings = 0) AND m.body_content IS "
                    "NOT NULL AND m.body_content != ''";
  if (conversation == Conversation::Channel) sql += " AND " + std::string(kCountable);
  return db.fetch_rows(sql, {source_id});
}

// Ignores the index flags and applies no length filter, for channels either, so it can return
// messages that `unindexed_bodies` leaves out.
core::Result<std::vector<Row>> bodies(const Executor& db, Conversation conversation, const std::string& source_id) {
  return db.fetch_rows("SELECT rowid, id, body_content FROM teams_messages WHERE source_type = '" +
                           std::string(kind_of(conversation)) +
                           "' AND source_id = ? AND body_content IS NOT NULL AND body_content != ''",
                       {source_id});
}

// Includes messages without a body, which `bodies` skips.
core::Result<std::vector<Row>> message_keys(const Executor& db, Conversation conversation, const std::string& source_id) {
  return db.fetch_rows(
      "SELECT id FROM teams_messages WHERE source_type = '" + std::string(kind_of(conversation)) + "' AND source_id = ?",
      {source_id});
}

// Tests for actual index rows instead of `has_embeddings`. EXISTS returns a message once even if
// several index rows carry its id; a join would repeat it.
core::Result<std::vector<Row>> indexed_message_keys(const Executor& db, Conversation conversation,
                                                    const std::string& source_id) {
  return db.fetch_rows("SELECT m.id FROM teams_messages m WHERE m.source_type = '" +
                           std::string(kind_of(conversation)) +
                           "' AND m.source_id = ? AND EXISTS (SELECT 1 FROM unified_embeddings u WHERE u.source_type = "
                           "'TeamsMessage' AND u.content_id = m.id)",
                       {source_id});
}

// Replaces the initial NULL with an explicit choice. A 0 makes `pending_messages` and
// `pending_chats` pass over the conversation; messages already indexed keep their flags, which
// `clear_index_flags` resets separately.
core::Status set_in_retrieval(const Executor& db, Conversation conversation, const std::string& id, bool included) {
  return done(db.execute(conversation == Conversation::Chat ? "UPDATE teams_chats SET include_in_rag = ? WHERE id = ?"
                                                            : "UPDATE teams_channels SET include_in_rag = ? WHERE id = ?",
                         {included ? 1 : 0, id}));
}

// Resets `has_embeddings` but leaves `needs_embedding` alone. `unindexed_bodies` then sees the
// messages again, while `pending_messages` still applies its own conditions to them.
core::Status clear_index_flags(const Executor& db, Conversation conversation, const std::string& source_id) {
  return done(db.execute("UPDATE teams_messages SET has_embeddings = 0 WHERE source_type = '" +
                             std::string(kind_of(conversation)) + "' AND source_id = ?",
                         {source_id}));
}

// The bound is strict: a photo with `expires_at` 1000 is returned at 999 but not at 1000. A NULL
// expiry never runs out. `now` must use the same unit as the times given to `cache_photo`.
core::Result<std::vector<Row>> cached_photo(const Executor& db, const std::string& user_id, std::int64_t now) {
  return db.fetch_rows(
      "SELECT photo_data, content_type FROM user_photos WHERE user_id = ? AND (expires_at IS NULL OR expires_at > ?)",
      {user_id, now}, 1);
}

// The photo bytes are taken by value and moved into the bound parameter, so a caller can hand over
// its buffer with a move.
core::Status cache_photo(const Executor& db, const std::string& user_id, Bytes data, const std::string& content_type,
                         std::int64_t now, std::int64_t expires_at) {
  return done(db.execute("INSERT OR REPLACE INTO user_photos (user_id, photo_data, content_type, downloaded_at, "
                         "expires_at) VALUES (?, ?, ?, ?, ?)",
                         {user_id, Value(std::move(data)), content_type, now, expires_at}));
}

core::Result<std::vector<Row>> chat_keys(const Executor& db) { return db.fetch_rows("SELECT id FROM teams_chats", {}); }

core::Result<std::vector<Row>> chat_message_keys(const Executor& db, const std::string& chat_id) {
  return db.fetch_rows("SELECT id FROM teams_messages WHERE source_id = ? AND source_type = 'chat'", {chat_id});
}

// The statement names the message row only; entries in `unified_embeddings` are not part of it.
core::Status delete_message(const Executor& db, const std::string& key) {
  return done(db.execute("DELETE FROM teams_messages WHERE id = ?", {key}));
}

core::Result<std::int64_t> count_messages(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages", {});
}

// MAX over an empty table still yields one row, holding NULL, so the caller must expect a NULL
// value and not an empty result. The same holds for `last_team_sync`.
core::Result<std::vector<Row>> last_chat_sync(const Executor& db) {
  return db.fetch_rows("SELECT MAX(last_sync) FROM teams_chats", {}, 1);
}

core::Result<std::vector<Row>> last_team_sync(const Executor& db) {
  return db.fetch_rows("SELECT MAX(last_sync) FROM teams_groups", {}, 1);
}

core::Result<std::vector<Row>> chat_update_times(const Executor& db) {
  return db.fetch_rows("SELECT id, last_updated_date_time FROM teams_chats", {});
}

// A channel that was never synced counts as stale. With a bound of 1000, NULL and 999 are returned
// and 1000 is not.
core::Result<std::vector<Row>> stale_channels(const Executor& db, std::int64_t bound) {
  return db.fetch_rows("SELECT id FROM teams_channels WHERE last_sync IS NULL OR last_sync < ?", {bound});
}

core::Result<std::int64_t> count_teams(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_groups", {});
}

core::Result<std::int64_t> count_channels(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_channels", {});
}

core::Result<std::int64_t> count_chats(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_chats", {});
}

core::Result<std::int64_t> count_displayable_messages(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages m WHERE " + std::string(kDisplayable), {});
}

// Counts the flag and not the index rows; a NULL flag is left out.
core::Result<std::int64_t> count_indexed_messages(const Executor& db) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages WHERE has_embeddings = 1", {});
}

core::Result<std::vector<Row>> team_rows(const Executor& db) {
  return db.fetch_rows(
      "SELECT id, display_name, description, COALESCE(include_in_rag, 0) FROM teams_groups ORDER BY display_name ASC",
      {});
}

// The two counts are independent, because the indexed one does not apply `kCountable`. Three
// messages with bodies of 4, 12 and 20 characters, all flagged as indexed, give 2 countable and 3
// indexed. A channel without messages gets 0 for both.
core::Result<std::vector<Row>> channel_rows(const Executor& db, const std::string& team_id) {
  static const std::string sql =
      "SELECT c.id, c.team_id, c.display_name, c.description, c.web_url, COALESCE(c.include_in_rag, 0), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'channel' AND m.source_id = c.id AND " +
      std::string(kCountable) +
      "), (SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'channel' AND m.source_id = c.id "
      "AND m.has_embeddings = 1) "
      "FROM teams_channels c WHERE c.team_id = ? ORDER BY c.display_name ASC";
  return db.fetch_rows(sql, {team_id});
}

// The inner subquery orders the members by their `id` before they are gathered, and a chat without
// members yields an empty JSON array. The preview is NULL if no message has one. Recency compares
// timestamps as text, which needs them stored in one uniform format. A chat with neither messages
// nor an update time sorts last, since SQLite puts NULL at the end in descending order.
core::Result<std::vector<Row>> chat_rows(const Executor& db) {
  static const std::string sql =
      "SELECT c.id, c.chat_type, c.topic, c.web_url, COALESCE(c.include_in_rag, 0), "
      "(SELECT json_group_array(display_name) FROM (SELECT display_name FROM teams_chat_members "
      "WHERE chat_id = c.id ORDER BY id)), "
      "(SELECT body_preview FROM teams_messages WHERE source_type = 'chat' AND source_id = c.id AND body_preview IS "
      "NOT NULL AND body_preview != '' ORDER BY created_date_time DESC LIMIT 1), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND " +
      std::string(kCountable) +
      "), (SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND "
      "m.has_embeddings = 1) "
      "FROM teams_chats c "
      // Graph's lastUpdatedDateTime moves on a rename or a member change, not on
      // a message: the newest stored message says which chat is most recent.
      "ORDER BY COALESCE((SELECT MAX(m.created_date_time) FROM teams_messages m "
      "WHERE m.source_type = 'chat' AND m.source_id = c.id), c.last_updated_date_time) DESC";
  return db.fetch_rows(sql, {});
}

core::Result<std::vector<Row>> message_rows(const Executor& db, const std::optional<std::vector<std::string>>& team_ids,
                                            const std::optional<std::vector<std::string>>& channel_ids,
                                            const std::optional<std::vector<std::string>>& chat_ids,
                                            std::int64_t limit, std::int64_t offset) {
  // The aliases differ from those in `kJoins`: here `c` is the channel and `ch` the chat, so
  // `kTitle` cannot be reused in this statement. The EXISTS tests hide messages whose chat or
  // channel row is gone, which the left joins alone would keep.
  std::string sql =
      "SELECT m.id, m.source_type, m.source_id, m.team_id, m.from_user_id, m.from_user_name, m.body_preview, "
      "m.body_content, m.created_date_time, m.web_url, COALESCE(m.has_embeddings, 0) AS has_embeddings, "
      "COALESCE(g.display_name, '') AS team_name, COALESCE(c.display_name, ch.topic, 'Chat') AS source_name "
      "FROM teams_messages m LEFT JOIN teams_groups g ON m.team_id = g.id "
      "LEFT JOIN teams_channels c ON m.source_type = 'channel' AND m.source_id = c.id "
      "LEFT JOIN teams_chats ch ON m.source_type = 'chat' AND m.source_id = ch.id "
      "WHERE " + std::string(kDisplayable) +
      " AND ((m.source_type = 'channel' AND EXISTS (SELECT 1 FROM teams_channels x WHERE x.id = m.source_id)) "
      "OR (m.source_type = 'chat' AND EXISTS (SELECT 1 FROM teams_chats y WHERE y.id = m.source_id)))";
  Params params;
  // Extends the SQL and the parameters together, so placeholders and values stay in the same
  // order. Team ids {"a", "b"} append " AND m.team_id IN (?, ?)" and push "a" and "b".
  const auto add = [&](const std::optional<std::vector<std::string>>& list, std::string_view condition) {
    // An absent list and an empty one both mean no narrowing. Without this test an empty list
    // would become "IN ()" and match nothing.
    if (!list || list->empty()) return;
    sql += std::string(condition) + "(" + marks(list->size(), ", ") + ")";
    for (const auto& v : *list) params.push_back(v);
  };
  add(team_ids, " AND m.team_id IN ");
  add(channel_ids, " AND m.source_type = 'channel' AND m.source_id IN ");
  add(chat_ids, " AND m.source_type = 'chat' AND m.source_id IN ");
  // These two placeholders end the statement, so their values must be pushed after all list
  // values, limit before offset.
  sql += " ORDER BY m.created_date_time DESC LIMIT ? OFFSET ?";
  params.push_back(limit);
  params.push_back(offset);
  return db.fetch_rows(sql, params);
}

// There is no filter, so rows marked as deleted locally or ignored are returned too; the caller
// sees those flags in each row and decides.
core::Result<std::vector<TeamsMessageSyncRow>> message_sync_rows(const Executor& db) {
  static const std::string sql = "SELECT " + message_sync_table().select_list() + " FROM teams_messages";
  return db.fetch_all<TeamsMessageSyncRow>(sql);
}

core::Result<std::vector<TeamsChatSyncRow>> chat_sync_rows(const Executor& db) {
  static const std::string sql = "SELECT " + chat_sync_table().select_list() + " FROM teams_chats";
  return db.fetch_all<TeamsChatSyncRow>(sql);
}

// A NULL `has_embeddings` is not picked up here, unlike in `unindexed_bodies`. A message qualifies
// if it is marked as needing an embedding, or if it has a body but no prepared
// `embedding_content`. Only an explicit 0 on the conversation keeps it out: with NULL, with 1, or
// with no stored conversation row, the NOT EXISTS tests pass. The highest row ids come first, so a
// small limit favours the latest insertions.
core::Result<std::vector<PendingTeamsMessageRow>> pending_messages(const Executor& db, std::int64_t limit) {
  static const std::string columns = pending_message_table().select_list("m.");
  return db.fetch_all<PendingTeamsMessageRow>(
      "SELECT " + columns + " FROM teams_messages m "
      "WHERE m.has_embeddings = 0 "
      "AND (m.needs_embedding = 1 OR (m.embedding_content IS NULL AND m.body_content IS NOT NULL)) "
      "AND COALESCE(m.deleted_locally, 0) = 0 AND COALESCE(m.sync_state, 'synced') = 'synced' "
      // A conversation the user switched out of retrieval stays out.
      "AND NOT EXISTS (SELECT 1 FROM teams_chats c WHERE m.source_type = 'chat' AND c.id = m.source_id "
      "AND c.include_in_rag = 0) "
      "AND NOT EXISTS (SELECT 1 FROM teams_channels ch WHERE m.source_type = 'channel' AND ch.id = m.source_id "
      "AND ch.include_in_rag = 0) "
      "ORDER BY m.rowid DESC LIMIT ?",
      {limit});
}

// The second way in is the reverse of the one for messages: a chat not marked as needing an
// embedding qualifies when `embedding_content` is present. The explicit IS NULL test is needed
// because in SQL "NULL != 0" is not true, and chats without a choice would otherwise drop out.
core::Result<std::vector<PendingTeamsChatRow>> pending_chats(const Executor& db, std::int64_t limit) {
  static const std::string columns = pending_chat_table().select_list();
  return db.fetch_all<PendingTeamsChatRow>(
      "SELECT " + columns + " FROM teams_chats "
      "WHERE has_embeddings = 0 AND (needs_embedding = 1 OR embedding_content IS NOT NULL) "
      "AND COALESCE(deleted_locally, 0) = 0 AND COALESCE(sync_state, 'synced') = 'synced' "
      "AND (include_in_rag IS NULL OR include_in_rag != 0) ORDER BY rowid DESC LIMIT ?",
      {limit});
}

// The parameters follow the placeholders: two keys give "IN (?,?) AND source_id = ?", bound as
// key, key, `source_id`. No keys give no rows. Each key uses one parameter, so the list must stay
// within SQLite's limit on bound parameters.
core::Result<std::vector<Row>> keys_in_conversation(const Executor& db, const std::vector<std::string>& keys,
                                                    const std::string& source_id) {
  Params params(keys.begin(), keys.end());
  params.push_back(source_id);
  return db.fetch_rows("SELECT id FROM teams_messages WHERE id IN (" + marks(keys.size()) + ") AND source_id = ?",
                       params);
}

// Rows come back in no promised order, and unknown keys are simply absent. The leading id is there
// so that the caller can match each row to its key.
core::Result<std::vector<Row>> message_metas(const Executor& db, const std::vector<std::string>& keys) {
  return db.fetch_rows("SELECT m.id, " + meta_columns() + std::string(kJoins) + "WHERE m.id IN (" +
                           marks(keys.size()) + ")",
                       Params(keys.begin(), keys.end()));
}

core::Result<std::vector<Row>> message_meta(const Executor& db, const std::string& key) {
  static const std::string sql = "SELECT " + meta_columns() + std::string(kJoins) + "WHERE m.id = ?";
  return db.fetch_rows(sql, {key}, 1);
}

// The preview stands in only when the body is NULL; an empty body is returned as it is.
core::Result<std::vector<Row>> message_content(const Executor& db, std::int64_t rowid) {
  static const std::string sql =
      "SELECT m.id, m.source_type, " + std::string(kTitle) +
      " AS chat_title, t.display_name AS team_name, m.from_user_name, "
      "COALESCE(m.body_content, m.body_preview) AS content, m.created_date_time, m.web_url " +
      std::string(kJoins) + "WHERE m.rowid = ?";
  return db.fetch_rows(sql, {rowid}, 1);
}

// Both ends of the window are inclusive, and the message `key` itself is returned if it falls
// within it. An unknown key makes the subquery NULL, which matches nothing. Ascending order with
// the limit keeps the earliest ten messages of the window.
core::Result<std::vector<Row>> conversation_around(const Executor& db, const std::string& key, std::int64_t from_ms,
                                                   std::int64_t to_ms) {
  // Times are compared as integers: midnight UTC on 2 January 1970 is one day after the epoch and
  // becomes 86400000. ROUND comes before the cast, which would otherwise cut off a floating-point
  // result just below the whole millisecond. A time SQLite cannot parse gives NULL, and the
  // message is left out.
  static const std::string sql =
      "SELECT COALESCE(from_user_name, ''), COALESCE(body_content, body_preview, ''), created_date_time "
      "FROM teams_messages WHERE source_id = (SELECT source_id FROM teams_messages WHERE id = ?) "
      "AND " + std::string(kMillisOf) + " >= ? AND " + std::string(kMillisOf) +
      " <= ? ORDER BY created_date_time ASC LIMIT 10";
  return db.fetch_rows(sql, {key, from_ms, to_ms});
}

// Only builds the statement; the caller runs it and reads the columns by position, so their order
// must not change. `context_chat` and `citation` work the same way.
TeamsQuery context_message(const std::string& key) {
  return {"SELECT rowid, source_type, source_id, from_user_name, body_preview, body_content, "
          "created_date_time, web_url FROM teams_messages WHERE id = ?",
          {key}};
}

TeamsQuery context_chat(const std::string& id) {
  return {"SELECT chat_type, topic, web_url FROM teams_chats WHERE id = ?", {id}};
}

// The two optionals carry different facts: the outer one is for the row, the inner one for a name
// that is NULL, such as a chat without a topic.
core::Result<std::optional<std::optional<std::string>>> conversation_name(const Executor& db, Conversation conversation,
                                                                          const std::string& id) {
  return db.fetch_optional<std::optional<std::string>>(conversation == Conversation::Channel
                                                           ? "SELECT display_name FROM teams_channels WHERE id = ?"
                                                           : "SELECT topic FROM teams_chats WHERE id = ?",
                                                       {id});
}

// Sorted by name, whereas `chat_rows` lists members by their `id`.
core::Result<std::vector<std::string>> member_names(const Executor& db, const std::string& chat_id) {
  return db.fetch_all<std::string>(
      "SELECT display_name FROM teams_chat_members WHERE chat_id = ? ORDER BY display_name", {chat_id});
}

// Matches on `source_id` alone, so the caller need not say whether it is a chat or a channel.
core::Result<std::int64_t> count_in_conversation(const Executor& db, const std::string& source_id) {
  return db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages WHERE source_id = ?", {source_id});
}

// The same text is bound to both placeholders. SQLite applies numeric conversion when comparing it
// with the integer `rowid`, so "42" finds row 42, while a text that is not a number can match only
// through `id`.
TeamsQuery citation(std::string_view id) {
  return {"SELECT web_url, source_type, source_id, team_id FROM teams_messages WHERE rowid = ? OR id = ?", {id, id}};
}

}  // namespace velmor::store::teams
