/*
 * Turns Graph records into the field order the store's row functions take and passes their status
 * straight back. Nothing is checked, caught or grouped into a transaction here, so a caller that
 * needs several writes to stand together must pass an executor that already runs inside one.
 */
#include "sync_v2/teams/queries.h"

#include "store/rows/teams_rows.h"

namespace velmor::sync_v2::teams {

core::Status upsert_chat_row(const store::Executor& db, const graph_client::Chat& chat, std::int64_t now) {
  return store::teams::upsert_chat(
      db, {chat.id, chat.chat_type, chat.topic, chat.web_url, chat.created_date_time, chat.last_updated_date_time}, now);
}

core::Status replace_chat_members(const store::Executor& db, const std::string& chat_id,
                                  const std::vector<graph_client::ChatMember>& members) {
  // The members are collected first because the store call takes the chat's whole list at once. A
  // missing display name is stored as "Unknown"; the e-mail is passed on as it came, even when
  // absent.
  std::vector<store::teams::MemberListing> listed;
  listed.reserve(members.size());
  for (const auto& m : members) listed.push_back({m.user_id, m.display_name.value_or("Unknown"), m.email});
  return store::teams::replace_members(db, chat_id, listed);
}

core::Status upsert_team_row(const store::Executor& db, const graph_client::Team& team, std::int64_t now) {
  return store::teams::upsert_team(db, {team.id, team.display_name, team.description, team.web_url, team.created_date_time},
                                   now);
}

core::Status upsert_channel_row(const store::Executor& db, const std::string& team_id,
                                const graph_client::Channel& channel, std::int64_t now) {
  return store::teams::upsert_channel(db, team_id,
                                      {channel.id, channel.display_name, channel.description, channel.web_url}, now);
}

}  // namespace velmor::sync_v2::teams
