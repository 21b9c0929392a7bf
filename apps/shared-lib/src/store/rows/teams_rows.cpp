#include "store/rows/teams_rows.h"

#include "store/rows/columns.h"

namespace velmor::store {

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

}  // namespace velmor::store
