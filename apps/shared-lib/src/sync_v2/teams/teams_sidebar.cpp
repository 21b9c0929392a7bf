#include "sync_v2/teams/teams_sidebar.h"

#include "logger/logger.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_embeddings.h"

#include <fmt/format.h>

#include <limits>

namespace velmor::sync_v2::teams {
namespace {

using store::text_at;
using store::int_at;

using nlohmann::ordered_json;

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

core::Result<ordered_json> teams_stats(const store::Store& db) {
  logger::info(kTeamsModule, "Getting Teams statistics");
  const std::pair<std::string, std::string_view> counts[] = {
      {"SELECT COUNT(*) FROM teams_groups", "Failed to count teams"},
      {"SELECT COUNT(*) FROM teams_channels", "Failed to count channels"},
      {"SELECT COUNT(*) FROM teams_chats", "Failed to count chats"},
      {fmt::format("SELECT COUNT(*) FROM teams_messages m WHERE {}", kDisplayable), "Failed to count messages"},
      {"SELECT COUNT(*) FROM teams_messages WHERE has_embeddings = 1", "Failed to count messages with embeddings"},
  };
  std::int64_t values[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    auto n = db.fetch_scalar<std::int64_t>(counts[i].first, {});
    if (!n.ok()) return n.error().outermost().prefixed(counts[i].second);
    values[i] = *n;
  }
  auto last = db.fetch_rows("SELECT MAX(last_sync) FROM teams_groups", {}, 1);
  if (!last.ok()) return last.error().outermost().prefixed("Failed to get last sync time");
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
  auto teams = db.fetch_rows(
      "SELECT id, display_name, description, COALESCE(include_in_rag, 0) FROM teams_groups ORDER BY display_name ASC",
      {});
  if (!teams.ok()) {
    logger::error(kTeamsModule, "Failed to fetch teams: " + teams.error().message());
    return teams.error().outermost().prefixed("Database error");
  }
  const std::string channel_sql = fmt::format(
      "SELECT c.id, c.team_id, c.display_name, c.description, c.web_url, COALESCE(c.include_in_rag, 0), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'channel' AND m.source_id = c.id AND {}), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'channel' AND m.source_id = c.id "
      "AND m.has_embeddings = 1) "
      "FROM teams_channels c WHERE c.team_id = ? ORDER BY c.display_name ASC",
      kCountable);
  ordered_json out = ordered_json::array();
  for (const auto& t : *teams) {
    const std::string id = text_at(t.value(0)).value_or("");
    auto channels = db.fetch_rows(channel_sql, {id});
    if (!channels.ok()) return channels.error().outermost().prefixed("Failed to fetch channels");
    ordered_json list = ordered_json::array();
    for (const auto& c : *channels) {
      ordered_json ch;
      ch["id"] = text_at(c.value(0)).value_or("");
      ch["team_id"] = text_at(c.value(1)).value_or("");
      ch["display_name"] = text_at(c.value(2)).value_or("");
      ch["description"] = nullable(text_at(c.value(3)));
      ch["web_url"] = nullable(text_at(c.value(4)));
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
  const std::string sql = fmt::format(
      "SELECT c.id, c.chat_type, c.topic, c.web_url, COALESCE(c.include_in_rag, 0), "
      "(SELECT json_group_array(display_name) FROM (SELECT display_name FROM teams_chat_members "
      "WHERE chat_id = c.id ORDER BY id)), "
      "(SELECT body_preview FROM teams_messages WHERE source_type = 'chat' AND source_id = c.id AND body_preview IS "
      "NOT NULL AND body_preview != '' ORDER BY created_date_time DESC LIMIT 1), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND {}), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND "
      "m.has_embeddings = 1) "
      "FROM teams_chats c "
      // Graph's lastUpdatedDateTime moves on a rename or a member change, not on
      // a message: the newest stored message says which chat is most recent.
      "ORDER BY COALESCE((SELECT MAX(m.created_date_time) FROM teams_messages m "
      "WHERE m.source_type = 'chat' AND m.source_id = c.id), c.last_updated_date_time) DESC",
      kCountable);
  auto chats = db.fetch_rows(sql, {});
  if (!chats.ok()) {
    logger::error(kTeamsModule, "Failed to fetch chats: " + chats.error().message());
    return chats.error().outermost().prefixed("Database error");
  }
  ordered_json out = ordered_json::array();
  for (const auto& c : *chats) {
    ordered_json names = ordered_json::parse(text_at(c.value(5)).value_or("[]"), nullptr, false);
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
  std::string sql = fmt::format(
      "SELECT m.id, m.source_type, m.source_id, m.team_id, m.from_user_id, m.from_user_name, m.body_preview, "
      "m.body_content, m.created_date_time, m.web_url, COALESCE(m.has_embeddings, 0) AS has_embeddings, "
      "COALESCE(g.display_name, '') AS team_name, COALESCE(c.display_name, ch.topic, 'Chat') AS source_name "
      "FROM teams_messages m LEFT JOIN teams_groups g ON m.team_id = g.id "
      "LEFT JOIN teams_channels c ON m.source_type = 'channel' AND m.source_id = c.id "
      "LEFT JOIN teams_chats ch ON m.source_type = 'chat' AND m.source_id = ch.id "
      "WHERE {} AND ((m.source_type = 'channel' AND EXISTS (SELECT 1 FROM teams_channels x WHERE x.id = m.source_id)) "
      "OR (m.source_type = 'chat' AND EXISTS (SELECT 1 FROM teams_chats y WHERE y.id = m.source_id)))",
      kDisplayable);
  store::Params params;
  auto add = [&](const std::optional<std::vector<std::string>>& list, std::string_view condition) {
    if (!list || list->empty()) return;
    sql += fmt::format(fmt::runtime(condition), placeholders(list->size()));
    for (const auto& v : *list) params.push_back(v);
  };
  add(team_ids, " AND m.team_id IN ({})");
  add(channel_ids, " AND m.source_type = 'channel' AND m.source_id IN ({})");
  add(chat_ids, " AND m.source_type = 'chat' AND m.source_id IN ({})");
  sql += " ORDER BY m.created_date_time DESC LIMIT ? OFFSET ?";
  params.push_back(page_size);
  // page × pageSize as given; a product past the 64-bit range skips everything.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page, page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  params.push_back(offset);
  auto rows = db.fetch_rows(sql, params);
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
    m["source_name"] = text_at(r.value(12)).value_or("Chat");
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
