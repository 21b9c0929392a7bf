// The Teams requests of the Graph client.

#include "core/encoding.h"
#include "core/text.h"
#include "graph_client/graph_client.h"
#include "graph_client/graph_url.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::graph_client {

// Sends one request and returns that page alone: with a limit of 50 and 80 chats, at most 50 come
// back. list_chats follows the pages to the end instead.
core::Result<std::vector<Chat>> GraphClient::fetch_user_chats(std::uint32_t limit) const {
  logger::info(kLogModule, fmt::format("Fetching user's chats (limited to {})", limit));
  VELMOR_ASSIGN_OR_RETURN(auto page, get_json<GraphResponse<Chat>>(fmt::format("{}/me/chats?$top={}", base(), limit)));
  logger::info(kLogModule, fmt::format("Found {} chats (limited)", page.value.size()));
  // The value is a member of a local, which a plain return would copy, so the move is spelled out.
  return std::move(page.value);
}

core::Result<std::vector<ChatMember>> GraphClient::list_chat_members(std::string_view chat_id) const {
  logger::info(kLogModule, fmt::format("Fetching members for chat: {}", chat_id));
  // id_path can fail, and the macro then returns its error before any request is sent.
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/chats", chat_id, "/members"));
  // There is no $top here, so the answer is a single page of the size Graph chooses.
  VELMOR_ASSIGN_OR_RETURN(auto page, get_json<GraphResponse<ChatMember>>(url));
  logger::info(kLogModule, fmt::format("Found {} members in chat {}", page.value.size(), chat_id));
  return std::move(page.value);
}

// Hands back the whole response object rather than just its messages, unlike the chat and member
// lists above. The limit is the page size asked for, and no further page is fetched.
core::Result<GraphResponse<TeamsMessage>> GraphClient::fetch_chat_messages(std::string_view chat_id,
                                                                           std::uint32_t limit,
                                                                           std::optional<core::Instant> cutoff) const {
  logger::info(kLogModule, fmt::format("Fetching messages for chat: {}", chat_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/chats", chat_id, "/messages"));
  url += fmt::format("?$top={}", limit);
  // Graph accepts a filter on a chat message's lastModifiedDateTime only together with an ordering
  // on the same property, so the two are added as a pair. The comparison is "gt", so a message
  // modified exactly at the cutoff is left out. Without a cutoff neither is sent and Graph's
  // default order applies.
  if (cutoff) {
    // The filter takes an unquoted ISO 8601 time; the literal Z marks it as UTC, which is why the
    // instant is formatted as UTC.
    const std::string since = core::format_utc(*cutoff, "%Y-%m-%dT%H:%M:%SZ");
    logger::debug(kLogModule, fmt::format("Filtering chat messages since: {}", since));
    // Query values are encoded whole, spaces included.
    url += "&$orderby=" + core::percent_encode("lastModifiedDateTime desc") +
           "&$filter=" + core::percent_encode("lastModifiedDateTime gt " + since);
  }
  VELMOR_ASSIGN_OR_RETURN(auto page, get_json<GraphResponse<TeamsMessage>>(url));
  logger::info(kLogModule, fmt::format("Found {} messages in chat {}", page.value.size(), chat_id));
  return page;
}

core::Result<std::vector<Team>> GraphClient::list_joined_teams() const {
  logger::info(kLogModule, "Fetching user's joined teams");
  // Collects the teams of all pages into one vector. The callback ignores its argument and only
  // logs, so it has no influence on the paging.
  VELMOR_ASSIGN_OR_RETURN(auto teams, get_all_pages<Team>("joined teams", base() + "/me/joinedTeams", [](std::size_t) {
                            logger::debug(kLogModule, "Fetching next page of teams...");
                          }));
  logger::info(kLogModule, fmt::format("Found {} teams total", teams.size()));
  return teams;
}

core::Result<std::vector<Channel>> GraphClient::list_team_channels(std::string_view team_id) const {
  logger::info(kLogModule, fmt::format("Fetching channels for team: {}", team_id));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/teams", team_id, "/channels"));
  VELMOR_ASSIGN_OR_RETURN(auto channels, get_all_pages<Channel>("team channels", url));
  logger::info(kLogModule, fmt::format("Found {} channels in team {}", channels.size(), team_id));
  return channels;
}

core::Result<GraphResponse<TeamsMessage>> GraphClient::fetch_channel_messages(std::string_view team_id,
                                                                              std::string_view channel_id,
                                                                              std::uint32_t limit) const {
  logger::info(kLogModule, fmt::format("Fetching messages for channel: {}", channel_id));
  // The path is built in two steps so that both ids pass through id_path. Team T1 gives
  // ".../teams/T1/channels", which is the base for the second call; channel C1 then gives
  // ".../teams/T1/channels/C1/messages". An error in either step ends the method before the
  // request.
  VELMOR_ASSIGN_OR_RETURN(std::string team_path, id_path(base() + "/teams", team_id, "/channels"));
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(team_path, channel_id, "/messages"));
  // The query goes on after the path is complete, so its "?" and "$" are never handled as part of
  // an id.
  url += fmt::format("?$top={}", limit);
  VELMOR_ASSIGN_OR_RETURN(auto page, get_json<GraphResponse<TeamsMessage>>(url));
  logger::info(kLogModule, fmt::format("Found {} messages in channel {}", page.value.size(), channel_id));
  return page;
}

core::Result<std::vector<Chat>> GraphClient::list_chats() const {
  logger::info(kLogModule, "Fetching user's chats");
  // Starts from the same address as fetch_user_chats but without $top, leaving the size of each
  // page to Graph.
  VELMOR_ASSIGN_OR_RETURN(auto chats, get_all_pages<Chat>("chat list", base() + "/me/chats", [](std::size_t) {
                            logger::debug(kLogModule, "Fetching next page of chats...");
                          }));
  logger::info(kLogModule, fmt::format("Found {} chats total", chats.size()));
  return chats;
}

// page_size sets how many messages one request asks for, not how many ids come back. With 120
// messages and a page size of 50, Graph needs at least three pages, and the result holds the ids
// of all messages that are not deleted. An error on the way returns no partial list, so a caller
// cannot take a cut-off list for the full one.
core::Result<std::vector<std::string>> GraphClient::list_all_chat_message_ids(std::string_view chat_id,
                                                                              std::uint32_t page_size) const {
  // Only the ids are read, so a message Graph shapes oddly cannot fail the
  // list; a deleted message stays listed with `deletedDateTime` set (any
  // value but null) and is no longer there.
  struct IdOnly {
    std::string id;
    // Held as raw JSON because only its presence matters; its type and format are not looked at.
    std::optional<nlohmann::json> deleted;
    static const core::json::Record<IdOnly>& json_table() {
      static const auto table = core::json::Record<IdOnly>("ChatMessageId")
                                    .required("id", &IdOnly::id)
                                    .optional("deletedDateTime", &IdOnly::deleted);
      return table;
    }
  };
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/me/chats", chat_id, "/messages"));
  url += fmt::format("?$top={}", page_size);
  VELMOR_ASSIGN_OR_RETURN(auto messages, get_all_pages<IdOnly>("chat message ids", url));
  std::vector<std::string> ids;
  // An upper bound: deleted messages are counted here but skipped below.
  ids.reserve(messages.size());
  for (auto& m : messages)
    if (!m.deleted) ids.push_back(std::move(m.id));
  return ids;
}

// Has three outcomes: the photo, an empty optional when Graph answers 404, and an error for a
// failed request or any other unsuccessful status. Callers must test the Result first and the
// optional second.
core::Result<std::optional<HostedContent>> GraphClient::get_user_photo(std::string_view user_id) const {
  logger::debug(kLogModule, fmt::format("Fetching photo for user: {}", user_id));
  // In Graph, "$value" asks for the picture's bytes; without it the address returns the photo's
  // metadata as JSON.
  VELMOR_ASSIGN_OR_RETURN(std::string url, id_path(base() + "/users", user_id, "/photo/$value"));
  // Its errors are texts of their own, so the answer comes back whatever its status.
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, transport_.send(GraphCall{.url = url, .accept = ""}));
  // Must come before the general status test, which would turn a missing photo into an error.
  if (response.status == 404) {
    logger::debug(kLogModule, fmt::format("User {} has no profile photo", user_id));
    return std::optional<HostedContent>();
  }
  if (!response.is_success()) {
    const std::string text = response.body.empty() ? "Unknown error" : response.body;
    logger::error(kLogModule,
                  fmt::format("Failed to get user photo: {} - {}", core::http_status_text(response.status), text));
    // The HTTP status travels with the error, so callers can tell a refused request from other
    // failures without reading the text.
    return with_permission_hint(core::Error(text).with_http_status(response.status, std::nullopt), url);
  }
  HostedContent out;
  const auto type = response.headers.get("Content-Type");
  // A missing and an empty Content-Type both fall back to JPEG, so content_type is never empty.
  out.content_type = type && !type->empty() ? std::string(*type) : "image/jpeg";
  // Moved, not copied, since pictures can be large; the error branch above, which reads the body,
  // has already returned by now.
  out.bytes = std::move(response.body);
  logger::debug(kLogModule, fmt::format("Downloaded photo for user {}: {} bytes, type {}", user_id, out.bytes.size(),
                                        out.content_type));
  return std::optional<HostedContent>(std::move(out));
}

}  // namespace velmor::graph_client
