#include "store/rows/teams_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

core::Result<TeamRow> TeamRow::decode(const Row& row) {
  using T = TeamRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("display_name", &T::display_name)
                                .column("description", &T::description)
                                .column("include_in_rag", &T::include_in_rag);
  return table.decode(row);
}

core::Result<TeamsChannelRow> TeamsChannelRow::decode(const Row& row) {
  using T = TeamsChannelRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("team_id", &T::team_id)
                                .column("display_name", &T::display_name)
                                .column("description", &T::description)
                                .column("web_url", &T::web_url)
                                .column("include_in_rag", &T::include_in_rag)
                                .column("message_count", &T::message_count)
                                .column("messages_with_embeddings", &T::messages_with_embeddings);
  return table.decode(row);
}

core::Result<TeamsChatRow> TeamsChatRow::decode(const Row& row) {
  using T = TeamsChatRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("chat_type", &T::chat_type)
                                .column("topic", &T::topic)
                                .column("web_url", &T::web_url)
                                .column("include_in_rag", &T::include_in_rag);
  return table.decode(row);
}

core::Result<TeamsMessageListRow> TeamsMessageListRow::decode(const Row& row) {
  using T = TeamsMessageListRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("source_type", &T::source_type)
                                .column("source_id", &T::source_id)
                                .column("team_id", &T::team_id)
                                .column("from_user_id", &T::from_user_id)
                                .column("from_user_name", &T::from_user_name)
                                .column("body_preview", &T::body_preview)
                                .column("body_content", &T::body_content)
                                .column("created_date_time", &T::created_date_time)
                                .column("web_url", &T::web_url)
                                .column("has_embeddings", &T::has_embeddings)
                                .column("team_name", &T::team_name)
                                .column("source_name", &T::source_name);
  return table.decode(row);
}

namespace {

// The columns of `teams_chats` from id to last_updated_date_time, as the
// provider reads them and the pipeline writes them.
template <class T>
Columns<T> chat_columns(Columns<T> table) {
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

}  // namespace

core::Result<TeamsChatSyncRow> TeamsChatSyncRow::decode(const Row& row) {
  using T = TeamsChatSyncRow;
  static const auto table = chat_columns(std::move(Columns<T>::named().column("rowid", &T::rowid)))
                                .column("deleted_locally", &T::deleted_locally)
                                .column("ignored", &T::ignored);
  return table.decode(row);
}

core::Result<TeamsMessageSyncRow> TeamsMessageSyncRow::decode(const Row& row) {
  using T = TeamsMessageSyncRow;
  static const auto table = message_columns(std::move(Columns<T>::named().column("rowid", &T::rowid)))
                                .column("deleted_locally", &T::deleted_locally)
                                .column("ignored", &T::ignored);
  return table.decode(row);
}

const Columns<TeamsChatRecord>& teams_chat_record_columns() {
  using T = TeamsChatRecord;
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
  using T = PendingTeamsMessageRow;
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("id", &T::id)
                                .column("source_id", &T::source_id)
                                .column("embedding_content", &T::embedding_content)
                                .column("body_content", &T::body_content)
                                .column("from_user_name", &T::from_user_name);
  return table.decode(row);
}

core::Result<PendingTeamsChatRow> PendingTeamsChatRow::decode(const Row& row) {
  using T = PendingTeamsChatRow;
  static const auto table = Columns<T>::positional()
                                .column("rowid", &T::rowid)
                                .column("id", &T::id)
                                .column("topic", &T::topic)
                                .column("embedding_content", &T::embedding_content);
  return table.decode(row);
}

core::Result<TeamsFtsHitRow> TeamsFtsHitRow::decode(const Row& row) {
  using T = TeamsFtsHitRow;
  static const auto table = Columns<T>::positional()
                                .column("content_id", &T::content_id)
                                .column("chunk_text", &T::chunk_text)
                                .column("score", &T::score);
  return table.decode(row);
}

core::Result<TeamsMessageHitRow> TeamsMessageHitRow::decode(const Row& row) {
  using T = TeamsMessageHitRow;
  static const auto table = Columns<T>::positional()
                                .column("id", &T::id)
                                .column("numeric_id", &T::numeric_id)
                                .column("source_type", &T::source_type)
                                .column("source_id", &T::source_id)
                                .column("chat_title", &T::chat_title)
                                .column("team_name", &T::team_name)
                                .column("from_user_name", &T::from_user_name)
                                .column("content_preview", &T::content_preview)
                                .column("created_date_time", &T::created_date_time)
                                .column("web_url", &T::web_url);
  return table.decode(row);
}

core::Result<TeamsContextMessageRow> TeamsContextMessageRow::decode(const Row& row) {
  using T = TeamsContextMessageRow;
  static const auto table = Columns<T>::positional()
                                .column("from_user_name", &T::from_user_name)
                                .column("content", &T::content)
                                .column("created_date_time", &T::created_date_time);
  return table.decode(row);
}

}  // namespace velmor::store
