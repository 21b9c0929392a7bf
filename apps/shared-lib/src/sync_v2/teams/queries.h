#pragma once
// The statements the Teams discovery writes directly: chats, their members,
// teams and channels.

#include "core/result.h"
#include "graph_client/teams_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::store {
class Executor;
}

namespace velmor::sync_v2::teams {

core::Status upsert_chat_row(const store::Executor& db, const graph_client::Chat& chat, std::int64_t now);
// Deletes the chat's members and inserts the given ones, statement by statement.
core::Status replace_chat_members(const store::Executor& db, const std::string& chat_id,
                                  const std::vector<graph_client::ChatMember>& members);
core::Status upsert_team_row(const store::Executor& db, const graph_client::Team& team, std::int64_t now);
core::Status upsert_channel_row(const store::Executor& db, const std::string& team_id,
                                const graph_client::Channel& channel, std::int64_t now);

}  // namespace velmor::sync_v2::teams
