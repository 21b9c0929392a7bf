/*
 * Turns rows from the store's Teams queries into the JSON records the window shows, and keeps no
 * state between calls. The functions are independent and follow one path: log the request, run the
 * query, answer with a prefixed error if it failed, then copy columns into an ordered object.
 * Columns are read by position, so the indexes here must match the select order of the row
 * queries. Missing text becomes either a default or an explicit null, which keeps the same keys in
 * every record of a list.
 */
#include "sync_v2/teams/teams_sidebar.h"

#include "logger/logger.h"
#include "store/rows/teams_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_embeddings.h"

#include <fmt/format.h>

#include <limits>

namespace velmor::sync_v2::teams {
namespace {

using store::text_at;
using store::int_at;

using nlohmann::ordered_json;

// Absent text becomes JSON null instead of a left-out key, so the reader finds the field in each
// record.
ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

core::Result<ordered_json> teams_stats(const store::Store& db) {
  logger::info(kTeamsModule, "Getting Teams statistics");
  using Count = core::Result<std::int64_t> (*)(const store::Executor&);
  // The row order is also the index into values: entry 0 is read back as total_teams and entry 4
  // as messages_with_embeddings. A new or moved row needs the size of values, the loop bound and
  // the reads below changed with it.
  const std::pair<Count, std::string_view> counts[] = {
      {store::teams::count_teams, "Failed to count teams"},
      {store::teams::count_channels, "Failed to count channels"},
      {store::teams::count_chats, "Failed to count chats"},
      {store::teams::count_displayable_messages, "Failed to count messages"},
      {store::teams::count_indexed_messages, "Failed to count messages with embeddings"},
  };
  std::int64_t values[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    // The first count that fails ends the call with its own prefix, so figures already gathered
    // are dropped and no partial totals go out.
    auto n = counts[i].first(db);
    if (!n.ok()) return n.error().outermost().prefixed(counts[i].second);
    values[i] = *n;
  }
  auto last = store::teams::last_team_sync(db);
  if (!last.ok()) return last.error().outermost().prefixed("Failed to get last sync time");
  // Stays null when the query gives no row or when its first column holds something other than an
  // integer, such as NULL. Testing the storage class first keeps "no sync time" apart from a real
  // time of 0.
  ordered_json last_sync = nullptr;
  if (!last->empty() && last->front().value(0).storage_class() == store::StorageClass::Integer)
    last_sync = last->front().value(0).integer();
  logger::info(kTeamsModule,
               fmt::format("Stats: {} teams, {} channels, {} chats, {} messages", values[0], values[1], values[2],
                           values[3]));
  ordered_json out;
  out["total_teams"] = values[0];
  out["total_channels"] = values[1];
  out["total_chats"] = values[2];
  out["total_messages"] = values[3];
  out["messages_with_embeddings"] = values[4];
  out["last_sync"] = last_sync;
  return out;
}

core::Result<ordered_json> sidebar_teams(const store::Store& db) {
  logger::info(kTeamsModule, "Listing Teams for sidebar");
  auto teams = store::teams::team_rows(db);
  if (!teams.ok()) {
    logger::error(kTeamsModule, "Failed to fetch teams: " + teams.error().message());
    return teams.error().outermost().prefixed("Database error");
  }
  ordered_json out = ordered_json::array();
  for (const auto& t : *teams) {
    const std::string id = text_at(t.value(0)).value_or("");
    // One channel query runs per team, so 10 teams cost 11 queries in all. If one of them fails,
    // the whole answer is given up, including the teams already built.
    auto channels = store::teams::channel_rows(db, id);
    if (!channels.ok()) return channels.error().outermost().prefixed("Failed to fetch channels");
    ordered_json list = ordered_json::array();
    for (const auto& c : *channels) {
      ordered_json ch;
      ch["id"] = text_at(c.value(0)).value_or("");
      ch["team_id"] = text_at(c.value(1)).value_or("");
      ch["display_name"] = text_at(c.value(2)).value_or("");
      ch["description"] = nullable(text_at(c.value(3)));
      ch["web_url"] = nullable(text_at(c.value(4)));
      // The flag is stored as an integer and any non-zero value counts as true.
      ch["include_in_rag"] = int_at(c.value(5)) != 0;
      ch["message_count"] = int_at(c.value(6));
      ch["messages_with_embeddings"] = int_at(c.value(7));
      list.push_back(std::move(ch));
    }
    ordered_json team;
    team["id"] = id;
    team["display_name"] = text_at(t.value(1)).value_or("");
    team["description"] = nullable(text_at(t.value(2)));
    team["include_in_rag"] = int_at(t.value(3)) != 0;
    team["channels"] = std::move(list);
    out.push_back(std::move(team));
  }
  logger::info(kTeamsModule, fmt::format("Retrieved {} teams", out.size()));
  return out;
}

core::Result<ordered_json> sidebar_chats(const store::Store& db) {
  logger::info(kTeamsModule, "Listing chats for sidebar");
  // One statement: each chat's members (in the order they were stored), its
  // newest preview and its two counts come as columns of its row.
  auto chats = store::teams::chat_rows(db);
  if (!chats.ok()) {
    logger::error(kTeamsModule, "Failed to fetch chats: " + chats.error().message());
    return chats.error().outermost().prefixed("Database error");
  }
  ordered_json out = ordered_json::array();
  for (const auto& c : *chats) {
    // The members column holds JSON text. Parsing runs with exceptions off, so malformed text
    // gives a discarded value instead of a throw; a missing column is read as an empty list.
    ordered_json names = ordered_json::parse(text_at(c.value(5)).value_or("[]"), nullptr, false);
    // Catches both the discarded value and valid JSON of another kind, such as an object or null,
    // so members is an array in each record and one bad row cannot fail the list.
    if (!names.is_array()) names = ordered_json::array();
    ordered_json chat;
    chat["id"] = text_at(c.value(0)).value_or("");
    chat["chat_type"] = text_at(c.value(1)).value_or("");
    chat["topic"] = nullable(text_at(c.value(2)));
    chat["members"] = std::move(names);
    chat["web_url"] = nullable(text_at(c.value(3)));
    chat["include_in_rag"] = int_at(c.value(4)) != 0;
    chat["last_message_preview"] = nullable(text_at(c.value(6)));
    chat["message_count"] = int_at(c.value(7));
    chat["messages_with_embeddings"] = int_at(c.value(8));
    out.push_back(std::move(chat));
  }
  logger::info(kTeamsModule, fmt::format("Retrieved {} chats", out.size()));
  return out;
}

core::Result<ordered_json> message_page(const store::Store& db, const std::optional<std::vector<std::string>>& team_ids, const std::optional<std::vector<std::string>>& channel_ids,
                           const std::optional<std::vector<std::string>>& chat_ids, std::int64_t page, std::int64_t page_size) {
  logger::info(kTeamsModule, fmt::format("Getting messages page {} (size {})", page, page_size));
  // page × pageSize as given; a product past the 64-bit range skips everything.
  std::int64_t offset = 0;
  // Pages count from zero: page 0 starts at row 0, and page 3 with size 50 at row 150. The builtin
  // reports overflow and leaves a wrapped product in offset, which must be replaced before the
  // query sees it.
  if (__builtin_mul_overflow(page, page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  auto rows = store::teams::message_rows(db, team_ids, channel_ids, chat_ids, page_size, offset);
  if (!rows.ok()) {
    logger::error(kTeamsModule, "Failed to fetch messages: " + rows.error().message());
    return rows.error().outermost().prefixed("Database error");
  }
  ordered_json out = ordered_json::array();
  for (const auto& r : *rows) {
    ordered_json m;
    m["id"] = text_at(r.value(0)).value_or("");
    m["source_type"] = text_at(r.value(1)).value_or("");
    m["source_id"] = text_at(r.value(2)).value_or("");
    // The default applies only when the column has no text; an empty stored name is passed on as
    // it is.
    m["source_name"] = text_at(r.value(12)).value_or("Chat");
    // Missing and empty team names are folded together here, so both come out as null, unlike the
    // nullable fields, which keep an empty string.
    const std::string team = text_at(r.value(11)).value_or("");
    m["team_name"] = team.empty() ? ordered_json(nullptr) : ordered_json(team);
    m["from_user_id"] = nullable(text_at(r.value(4)));
    m["from_user_name"] = text_at(r.value(5)).value_or("Unknown");
    m["body_preview"] = text_at(r.value(6)).value_or("");
    m["body_content"] = nullable(text_at(r.value(7)));
    m["created_date_time"] = text_at(r.value(8)).value_or("");
    m["has_embeddings"] = int_at(r.value(10)) != 0;
    m["web_url"] = nullable(text_at(r.value(9)));
    out.push_back(std::move(m));
  }
  logger::info(kTeamsModule, fmt::format("Retrieved {} messages", out.size()));
  return out;
}

}  // namespace velmor::sync_v2::teams
