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

// A message (table alias m) that counts in the figures: a body of at least
// 10 characters that is not a system event, a bare attachment or a bare emoji.
inline constexpr std::string_view kCountable =
    "m.body_content IS NOT NULL AND m.body_content != '' AND length(m.body_content) >= 10 "
    "AND m.body_content NOT LIKE '<systemEventMessage%' AND m.body_content NOT LIKE '<attachment %</attachment>' "
    "AND m.body_content NOT LIKE '<p><emoji %</emoji></p>'";
// A message (alias m) that the message list shows.
inline constexpr std::string_view kDisplayable =
    "((m.from_user_name IS NOT NULL AND m.from_user_name != 'Unknown') OR "
    "(m.body_preview IS NOT NULL AND TRIM(m.body_preview) != ''))";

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
