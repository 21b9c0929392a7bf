#pragma once
// The Teams commands' work with Graph over the local mirror. Each asks
// `connect` for a client only when it needs the service; answers are the
// window's JSON records and error texts the commands' answers.

#include "core/clock.h"
#include "core/result.h"
#include "graph_client/graph_client.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::teams {

// A Graph client for the signed-in user, or the token error's own text.
using GraphConnector = std::function<core::Result<graph_client::GraphClient>()>;

// The stored message's body with its hosted pictures inlined as data
// addresses; the body as stored when it has none or Graph cannot be reached.
core::Result<nlohmann::ordered_json> message_content(const store::Store& db, const GraphConnector& connect,
                                                     const std::string& message_id);
// The user's photo as a data address (null without one), cached for a week.
core::Result<nlohmann::ordered_json> user_photo(const store::Store& db, const GraphConnector& connect,
                                                core::Clock& clock, const std::string& user_id);
// Removes the stored messages of the chats (all stored chats when none
// given) that the service no longer lists; answers how many went.
core::Result<nlohmann::ordered_json> cleanup_deleted(const store::Store& db, const GraphConnector& connect,
                                                     const std::optional<std::vector<std::string>>& chat_ids);
// Which chats changed on the service and which channels are due a sync.
core::Result<nlohmann::ordered_json> check_for_updates(const store::Store& db, const GraphConnector& connect,
                                                       core::Clock& clock);

}  // namespace velmor::sync_v2::teams
