#pragma once
// The Teams view's lists and figures from the local mirror: teams with
// their channels, chats with members and counters, a page of messages, and
// the store's totals. Answers are the window's JSON records.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::teams {

core::Result<nlohmann::ordered_json> teams_stats(const store::Store& db);
core::Result<nlohmann::ordered_json> sidebar_teams(const store::Store& db);
// One statement: the chats, most recent first, with members, newest preview and counts.
core::Result<nlohmann::ordered_json> sidebar_chats(const store::Store& db);
core::Result<nlohmann::ordered_json> message_page(const store::Store& db,
                                                  const std::optional<std::vector<std::string>>& team_ids,
                                                  const std::optional<std::vector<std::string>>& channel_ids,
                                                  const std::optional<std::vector<std::string>>& chat_ids,
                                                  std::int64_t page, std::int64_t page_size);

}  // namespace velmor::sync_v2::teams
