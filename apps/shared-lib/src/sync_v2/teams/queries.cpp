#include "sync_v2/teams/queries.h"

#include "store/sqlite/executor.h"

// A chat or channel the sync adds has no RAG choice yet (NULL, read as off
// by the lists); only the user's switch writes 0 or 1, and only a 0 keeps
// the pipeline from embedding the conversation's messages.

namespace velmor::sync_v2::teams {
namespace {

store::Value opt(const std::optional<std::string>& v) { return v ? store::Value(*v) : store::Value(); }

core::Status exec(const store::Executor& db, const char* sql, const store::Params& params) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

}  // namespace

core::Status upsert_chat_row(const store::Executor& db, const graph_client::Chat& chat, std::int64_t now) {
  return exec(db,
              "INSERT INTO teams_chats (id, chat_type, topic, web_url, created_date_time, last_updated_date_time, "
              "last_sync, include_in_rag) VALUES (?, ?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET chat_type = excluded.chat_type, "
              "topic = excluded.topic, web_url = excluded.web_url, "
              "last_updated_date_time = excluded.last_updated_date_time, last_sync = excluded.last_sync",
              {chat.id, chat.chat_type, opt(chat.topic), opt(chat.web_url), opt(chat.created_date_time),
               opt(chat.last_updated_date_time), now});
}

core::Status replace_chat_members(const store::Executor& db, const std::string& chat_id,
                                  const std::vector<graph_client::ChatMember>& members) {
  VELMOR_TRY(exec(db, "DELETE FROM teams_chat_members WHERE chat_id = ?", {chat_id}));
  for (const auto& m : members) {
    VELMOR_TRY(exec(db, "INSERT INTO teams_chat_members (chat_id, user_id, display_name, email) VALUES (?, ?, ?, ?)",
                    {chat_id, opt(m.user_id), m.display_name.value_or("Unknown"), opt(m.email)}));
  }
  return core::ok();
}

core::Status upsert_team_row(const store::Executor& db, const graph_client::Team& team, std::int64_t now) {
  return exec(db,
              "INSERT INTO teams_groups (id, display_name, description, web_url, created_date_time, last_sync) "
              "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
              "description = excluded.description, web_url = excluded.web_url, last_sync = excluded.last_sync",
              {team.id, team.display_name, opt(team.description), opt(team.web_url), opt(team.created_date_time),
               now});
}

core::Status upsert_channel_row(const store::Executor& db, const std::string& team_id,
                                const graph_client::Channel& channel, std::int64_t now) {
  return exec(db,
              "INSERT INTO teams_channels (id, team_id, display_name, description, web_url, last_sync, include_in_rag) "
              "VALUES (?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
              "description = excluded.description, web_url = excluded.web_url, last_sync = excluded.last_sync",
              {channel.id, team_id, channel.display_name, opt(channel.description), opt(channel.web_url), now});
}

}  // namespace velmor::sync_v2::teams
