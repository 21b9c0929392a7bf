// search_messages and get_message_content over the stored Teams messages.

#include "mcp_servers/internal/integrations/tools.h"
#include "search/teams_search.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <charconv>

namespace velmor::mcp_servers::integrations {

namespace {

using nlohmann::json;

constexpr std::size_t kTeamsServiceLimit = 20;

// Empty exactly when there is no store, so both handlers must test it before use. Each call builds
// a new service, because the source filter belongs to the request.
std::optional<search::TeamsSearchService> teams_service(const IntegrationsServer& s,
                                                        std::optional<std::string> source_filter) {
  if (!s.store) return std::nullopt;
  return search::TeamsSearchService(std::move(source_filter), kTeamsServiceLimit, *s.store, s.hybrid_search);
}

// Accepts a whole decimal int64 and nothing else: "42" gives 42 and "-7" gives -7, while "42a", "
// 42", "+42" and a number too large for the type give nothing.
std::optional<std::int64_t> parse_message_id(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // compared as well; for "42a" it reports success with the "a" left over.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The message's own address as the service gave it; a chat message without
// one links to its chat. A channel id makes no chat link, so a channel
// message without its address leaves the link to the citation's resolver.
json message_link(const search::TeamsMessageHit& h, std::string_view teams_web_base) {
  // An empty address counts as absent and falls through to the link built below.
  if (h.web_url && !h.web_url->empty()) return *h.web_url;
  if (h.source_type == "channel") return nullptr;
  return fmt::format("{}/l/chat/{}/conversations", teams_web_base, h.source_id);
}

}  // namespace

// For a channel message source_name fills both chat_title and channel_name; for other sources
// channel_name is null. A missing sent time becomes an empty string rather than null.
nlohmann::json teams_message_row(const search::TeamsMessageHit& h, std::string_view teams_web_base) {
  return {{"message_id", h.numeric_id},
          {"chat_title", h.source_name},
          {"content", h.content_preview},
          {"sender", h.from_user_name},
          {"channel_name", h.source_type == "channel" ? json(h.source_name) : json(nullptr)},
          {"team_name", text_or_null(h.team_name)},
          {"sent_at", h.created_date_time.value_or("")},
          {"has_attachments", false},
          {"reply_count", nullptr},
          {"web_url", message_link(h, teams_web_base)}};
}

std::string search_messages(const IntegrationsServer& s, const SearchMessagesRequest& r) {
  // The requested chat id becomes the service's source filter; without one the service is built
  // with no filter.
  auto service = teams_service(s, r.chat_id);
  if (!service) return integrations_error_json("Teams search failed: the Teams store is not available");
  auto hits = search::run_search_messages(*service, r.query);
  if (!hits.ok()) return integrations_error_json(fmt::format("Teams search failed: {}", hits.error().message()));
  // Taking the smaller of the limit and the number of hits keeps the index in range: a row limit
  // of 10 with 3 hits gives 3 rows.
  const std::size_t keep = std::min(search_row_limit(r.limit), hits->size());
  json rows = json::array();
  for (std::size_t i = 0; i < keep; ++i) {
    rows.push_back(teams_message_row((*hits)[i], s.teams_web_base));
  }
  // The count comes before the move of rows, and braced initialisers run in that order.
  return result_text({{"count", rows.size()}, {"messages", std::move(rows)}, {"type", "teams_messages"}});
}

std::string get_message_content(const IntegrationsServer& s, const GetMessageContentRequest& r) {
  // The id is parsed before the store is looked at, so a malformed id gets its own message even
  // when there is no store.
  const auto id = parse_message_id(r.message_id);
  if (!id) return integrations_error_json("Invalid message ID. Use numeric ID from search_messages results.");
  // No source filter is given here, since the request names a message and no chat.
  auto service = teams_service(s, std::nullopt);
  if (!service) return integrations_error_json(fmt::format("Message with ID {} not found", *id));
  auto found = search::run_get_message_content(*service, *id);
  if (!found.ok())
    return integrations_error_json(fmt::format("Failed to get message content: {}", found.error().message()));
  // A successful lookup can still hold no message, which is reported as not found rather than as a
  // failure.
  if (!*found) return integrations_error_json(fmt::format("Message with ID {} not found", *id));
  const search::TeamsMessageContent& c = **found;
  // The citation joins the numeric id and the chat title, for example "[TEAMS:42|Design]".
  return result_text({{"type", "teams_message_content"},
                      {"message_id", c.numeric_id},
                      {"chat_title", c.chat_title},
                      {"team_name", text_or_null(c.team_name)},
                      {"source_type", c.source_type},
                      {"from", c.from_user_name},
                      {"sent_at", c.created_date_time},
                      {"content", c.content},
                      {"context_messages_count", c.context_messages_count},
                      {"citation", fmt::format("[TEAMS:{}|{}]", c.numeric_id, c.chat_title)}});
}

}  // namespace velmor::mcp_servers::integrations
