#include "store/rows/teams_rows.h"

#include "store/sqlite/decode.h"

namespace velmor::store {

core::Result<TeamRow> TeamRow::decode(const Row& row) {
  TeamRow r;
  RowReader in(row);
  in.next(r.id).next(r.display_name).next(r.description).next(r.include_in_rag);
  return in.finish(std::move(r));
}

core::Result<TeamsChannelRow> TeamsChannelRow::decode(const Row& row) {
  TeamsChannelRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.team_id)
      .next(r.display_name)
      .next(r.description)
      .next(r.web_url)
      .next(r.include_in_rag)
      .next(r.message_count)
      .next(r.messages_with_embeddings);
  return in.finish(std::move(r));
}

core::Result<TeamsChatRow> TeamsChatRow::decode(const Row& row) {
  TeamsChatRow r;
  RowReader in(row);
  in.next(r.id).next(r.chat_type).next(r.topic).next(r.web_url).next(r.include_in_rag);
  return in.finish(std::move(r));
}

core::Result<TeamsMessageListRow> TeamsMessageListRow::decode(const Row& row) {
  TeamsMessageListRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.source_type)
      .next(r.source_id)
      .next(r.team_id)
      .next(r.from_user_id)
      .next(r.from_user_name)
      .next(r.body_preview)
      .next(r.body_content)
      .next(r.created_date_time)
      .next(r.web_url)
      .next(r.has_embeddings)
      .next(r.team_name)
      .next(r.source_name);
  return in.finish(std::move(r));
}

core::Result<TeamsChatSyncRow> TeamsChatSyncRow::decode(const Row& row) {
  TeamsChatSyncRow r;
  RowReader in(row);
  in.named("rowid", r.rowid)
      .named("id", r.id)
      .named("chat_type", r.chat_type)
      .named("topic", r.topic)
      .named("web_url", r.web_url)
      .named("created_date_time", r.created_date_time)
      .named("last_updated_date_time", r.last_updated_date_time)
      .named("deleted_locally", r.deleted_locally)
      .named("ignored", r.ignored);
  return in.finish(std::move(r));
}

core::Result<TeamsMessageSyncRow> TeamsMessageSyncRow::decode(const Row& row) {
  TeamsMessageSyncRow r;
  RowReader in(row);
  in.named("rowid", r.rowid)
      .named("id", r.id)
      .named("source_type", r.source_type)
      .named("source_id", r.source_id)
      .named("team_id", r.team_id)
      .named("from_user_id", r.from_user_id)
      .named("from_user_name", r.from_user_name)
      .named("body_content", r.body_content)
      .named("body_preview", r.body_preview)
      .named("created_date_time", r.created_date_time)
      .named("last_modified_date_time", r.last_modified_date_time)
      .named("web_url", r.web_url)
      .named("has_attachments", r.has_attachments)
      .named("importance", r.importance)
      .named("deleted_locally", r.deleted_locally)
      .named("ignored", r.ignored);
  return in.finish(std::move(r));
}

core::Result<PendingTeamsMessageRow> PendingTeamsMessageRow::decode(const Row& row) {
  PendingTeamsMessageRow r;
  RowReader in(row);
  in.next(r.rowid).next(r.id).next(r.source_id).next(r.embedding_content).next(r.body_content).next(r.from_user_name);
  return in.finish(std::move(r));
}

core::Result<PendingTeamsChatRow> PendingTeamsChatRow::decode(const Row& row) {
  PendingTeamsChatRow r;
  RowReader in(row);
  in.next(r.rowid).next(r.id).next(r.topic).next(r.embedding_content);
  return in.finish(std::move(r));
}

core::Result<TeamsFtsHitRow> TeamsFtsHitRow::decode(const Row& row) {
  TeamsFtsHitRow r;
  RowReader in(row);
  in.next(r.content_id).next(r.chunk_text).next(r.score);
  return in.finish(std::move(r));
}

core::Result<TeamsMessageHitRow> TeamsMessageHitRow::decode(const Row& row) {
  TeamsMessageHitRow r;
  RowReader in(row);
  in.next(r.id)
      .next(r.numeric_id)
      .next(r.source_type)
      .next(r.source_id)
      .next(r.chat_title)
      .next(r.team_name)
      .next(r.from_user_name)
      .next(r.content_preview)
      .next(r.created_date_time)
      .next(r.web_url);
  return in.finish(std::move(r));
}

core::Result<TeamsContextMessageRow> TeamsContextMessageRow::decode(const Row& row) {
  TeamsContextMessageRow r;
  RowReader in(row);
  in.next(r.from_user_name).next(r.content).next(r.created_date_time);
  return in.finish(std::move(r));
}

}  // namespace velmor::store
