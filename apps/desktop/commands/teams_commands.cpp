// The Teams commands of the window: the sidebar lists and figures, the
// update check and the clean-up, the searches, a message's content and
// link, the sync settings, profile photos, and the on-demand embeddings of
// a chat or channel.

#include "auth/settings.h"
#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "config/config_json.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings_v2/unified_index.h"
#include "graph_client/graph_client.h"
#include "graph_client/graph_url.h"
#include "indexer_v2/teams/storage.h"
#include "logger/logger.h"
#include "pipeline/embedding_columns.h"
#include "search/hybrid_search.h"
#include "search/teams_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_embeddings.h"
#include "sync_v2/teams/teams_sidebar.h"
#include "teams_processor/teams_text.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_set>

namespace velmor::commands {
namespace teams_cmds {

using store::text_at;
using store::int_at;

using sync_v2::teams::kTeamsModule;
using StrList = std::optional<std::vector<std::string>>;

constexpr std::int64_t kPhotoLifetimeSecs = 604800;
constexpr std::int64_t kChannelStaleSecs = 300;

using sync_v2::teams::kCountable;

core::Error no_store() { return core::Error("Database not available"); }

// The embedding columns of the Teams tables come with the pipeline's first
// set-up; the commands may run before it (a fresh database).
bool ready(const AppStatePtr& s) {
  if (!s->store) return false;
  if (s->store->fetch_rows("SELECT has_embeddings FROM teams_messages LIMIT 0", {}).ok()) return true;
  if (auto st = pipeline::ensure_item_tables(*s->store); !st.ok())
    logger::warn(kTeamsModule, "Failed to add the Teams embedding columns: " + st.error().message());
  return true;
}

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }


// A Graph client over the current access token, or the token error's own text.
core::Result<graph_client::GraphClient> graph_for(const AppStatePtr& s, const TokenStatePtr& t) {
  if (!t || !t->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
  auto token = t->manager->get_token();
  if (!token.ok()) return core::Error(token.error().display_text());
  return graph_client::GraphClient::from_token(token.value(), state::graph_base_of(s.get()));
}


// ---- searches ---------------------------------------------------------------

ordered_json search_results(const std::vector<search::TeamsMessageHit>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& h : hits) {
    ordered_json j;
    j["message_id"] = h.message_id;
    j["source_type"] = h.source_type;
    j["source_name"] = h.source_name;
    j["team_name"] = nullable(h.team_name);
    j["from_user_name"] = h.from_user_name;
    j["content_preview"] = h.content_preview;
    j["created_date_time"] = h.created_date_time.value_or("");
    j["score"] = h.score;
    j["web_url"] = nullable(h.web_url);
    j["matched_keywords"] = h.matched_keywords;
    out.push_back(std::move(j));
  }
  return out;
}

search::TeamsSearchService search_service(const AppStatePtr& s, std::size_t limit) {
  return search::TeamsSearchService(std::nullopt, limit, *s->store, s->hybrid_search);
}

// ---- embeddings ---------------------------------------------------------------

struct Candidate {
  std::int64_t rowid = 0;
  std::string id;
  std::optional<std::string> body;
};

core::Result<std::vector<Candidate>> candidates(const store::Store& db, const std::string& sql,
                                                const std::string& source_id) {
  auto rows = db.fetch_rows(sql, {source_id});
  if (!rows.ok()) return core::Error("Failed to fetch messages: " + rows.error().message());
  std::vector<Candidate> out;
  for (const auto& r : *rows) out.push_back({int_at(r.value(0)), text_at(r.value(1)).value_or(""), text_at(r.value(2))});
  return out;
}

// The chat and channel members of the embedding family differ in these texts.
struct Scope {
  std::string_view kind;         // "chat" / "channel"
  std::string_view table;        // "teams_chats" / "teams_channels"
};
constexpr Scope kChat{"chat", "teams_chats"};
constexpr Scope kChannel{"channel", "teams_channels"};

CommandResult generate(const AppStatePtr& s, const Scope& scope, const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Generating embeddings for {}: {}", scope.kind, source_id));
  if (!s->embeddings) return core::Error("Embeddings manager not available");
  std::string sql = fmt::format(
      "SELECT rowid, id, body_content FROM teams_messages m WHERE m.source_type = '{}' AND m.source_id = ? "
      "AND (m.has_embeddings IS NULL OR m.has_embeddings = 0) AND m.body_content IS NOT NULL AND m.body_content != ''",
      scope.kind);
  if (scope.kind == "channel") sql += " AND " + std::string(kCountable);
  VELMOR_ASSIGN_OR_RETURN(auto list, candidates(*s->store, sql, source_id));
  logger::info(kTeamsModule, fmt::format("Found {} messages without embeddings in {}", list.size(), scope.kind));
  std::uint64_t total = 0;
  for (const auto& c : list) {
    if (!c.body) continue;
    const std::string text = teams_processor::extract_teams_message_text(*c.body);
    if (text.empty()) continue;
    total += sync_v2::teams::embed_teams_message(*s->store, c.id, c.rowid, text, *s->embeddings);
  }
  (void)sync_v2::teams::rebuild_teams_fts(*s->store);
  logger::info(kTeamsModule,
               fmt::format("Generated {} embeddings for {} messages in {}", total, list.size(), scope.kind));
  return ordered_json(total);
}

CommandResult regenerate(const AppStatePtr& s, const Scope& scope, const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Regenerating all embeddings for {}: {}", scope.kind, source_id));
  if (!s->embeddings) return core::Error("Embeddings manager not available");
  VELMOR_ASSIGN_OR_RETURN(
      auto list, candidates(*s->store,
                            fmt::format("SELECT rowid, id, body_content FROM teams_messages WHERE source_type = '{}' "
                                        "AND source_id = ? AND body_content IS NOT NULL AND body_content != ''",
                                        scope.kind),
                            source_id));
  logger::info(kTeamsModule,
               fmt::format("Found {} messages to regenerate embeddings in {}", list.size(), scope.kind));
  std::uint64_t total = 0;
  for (const auto& c : list) {
    if (!c.body) continue;
    const std::string text = teams_processor::extract_teams_message_text(*c.body);
    if (text.empty()) continue;
    (void)sync_v2::teams::delete_teams_message_embeddings(*s->store, c.id);
    total += sync_v2::teams::embed_teams_message(*s->store, c.id, c.rowid, text, *s->embeddings);
  }
  (void)sync_v2::teams::rebuild_teams_fts(*s->store);
  logger::info(kTeamsModule,
               fmt::format("Regenerated {} embeddings for {} messages in {}", total, list.size(), scope.kind));
  return ordered_json(total);
}

CommandResult delete_all(const AppStatePtr& s, const Scope& scope, const std::string& source_id) {
  logger::info(kTeamsModule, fmt::format("Deleting all embeddings for {}: {}", scope.kind, source_id));
  auto rows = s->store->fetch_rows(
      fmt::format("SELECT id FROM teams_messages WHERE source_type = '{}' AND source_id = ?", scope.kind), {source_id});
  if (!rows.ok()) return core::Error("Failed to fetch messages: " + rows.error().message());
  std::uint64_t total = 0;
  for (const auto& r : *rows)
    total += sync_v2::teams::delete_teams_message_embeddings(*s->store, text_at(r.value(0)).value_or(""));
  (void)sync_v2::teams::rebuild_teams_fts(*s->store);
  if (scope.kind == "chat")
    logger::info(kTeamsModule, fmt::format("Deleted {} embeddings from chat {}", total, source_id));
  else
    logger::info(kTeamsModule, fmt::format("Deleted {} embeddings for channel {}", total, source_id));
  return ordered_json(total);
}

CommandResult set_rag(const AppStatePtr& s, const Scope& scope, const std::string& source_id, bool enabled) {
  logger::info(kTeamsModule, fmt::format("Setting {} {} RAG enabled: {}", scope.kind, source_id, enabled));
  std::optional<std::string> update_error;
  std::size_t cleaned = 0;
  // The flag and the removal of the index rows happen together or not at all.
  auto done = s->store->transaction(
      [&](const store::Executor& tx) -> core::Status {
        auto updated = tx.execute(fmt::format("UPDATE {} SET include_in_rag = ? WHERE id = ?", scope.table),
                                  {enabled ? 1 : 0, source_id});
        if (!updated.ok()) {
          update_error = updated.error().message();
          return std::move(updated).error();
        }
        if (enabled) return core::ok();
        auto rows = tx.fetch_rows(
            fmt::format("SELECT m.id FROM teams_messages m WHERE m.source_type = '{}' AND m.source_id = ? AND EXISTS "
                        "(SELECT 1 FROM unified_embeddings u WHERE u.source_type = 'TeamsMessage' AND "
                        "u.content_id = m.id)",
                        scope.kind),
            {source_id});
        if (!rows.ok() || rows->empty()) return core::ok();
        std::vector<std::string> ids;
        for (const auto& r : *rows) ids.push_back(text_at(r.value(0)).value_or(""));
        (void)embeddings_v2::clear_content_embeddings(tx, ids, "TeamsMessage");
        (void)tx.execute(
            fmt::format("UPDATE teams_messages SET has_embeddings = 0 WHERE source_type = '{}' AND source_id = ?",
                        scope.kind),
            {source_id});
        cleaned = ids.size();
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!done.ok()) {
    const std::string cause = update_error.value_or(done.error().message());
    return core::Error(fmt::format("Failed to update {} RAG status: {}", scope.kind, cause));
  }
  if (cleaned > 0)
    logger::info(kTeamsModule,
                 fmt::format("Cleaned up embeddings for {} messages in disabled {} {}", cleaned, scope.kind, source_id));
  return ordered_json(nullptr);
}

// ---- message content, link, photo ---------------------------------------------

std::string data_url(std::string_view type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", type, core::base64_encode(bytes));
}

CommandResult message_content(const AppStatePtr& s, const TokenStatePtr& t, const std::string& message_id) {
  logger::info(kTeamsModule, fmt::format("Getting content with images for message: {}", message_id));
  auto rows = s->store->fetch_rows(
      "SELECT body_content, source_type, source_id, team_id FROM teams_messages WHERE id = ?", {message_id}, 1);
  if (!rows.ok()) return core::Error("Failed to fetch message: " + rows.error().message());
  if (rows->empty()) return core::Error("Message not found");
  const store::Row& row = rows->front();
  const std::string body = text_at(row.value(0)).value_or("");
  if (body.empty()) return ordered_json("");
  const std::string source_type = text_at(row.value(1)).value_or("");
  const std::string source_id = text_at(row.value(2)).value_or("");
  const std::optional<std::string> team_id = text_at(row.value(3));

  static const core::Regex hosted(R"re(src="([^"]*hostedContents/([^"/]+)/\$value)")re");
  const auto matches = hosted.find_all(body);
  if (matches.empty()) {
    logger::debug(kTeamsModule, "No hostedContents found in message, returning original");
    return ordered_json(body);
  }
  auto client = graph_for(s, t);
  if (!client.ok()) {
    logger::warn(kTeamsModule, "Auth failed, returning content without images: " + client.error().message());
    return ordered_json(body);
  }
  std::string result = body;
  for (const auto& m : matches) {
    const std::string source_url(m.groups.at(0).value_or(""));
    const std::string content_id(m.groups.at(1).value_or(""));
    // The address comes from the stored ids, never from the captured URL.
    std::vector<std::string> ids;
    std::string pattern;
    if (source_type != "channel") {
      ids = {source_id, message_id, content_id};
      pattern = "/chats/{}/messages/{}/hostedContents/{}/$value";
    } else if (team_id) {
      ids = {*team_id, source_id, message_id, content_id};
      pattern = "/teams/{}/channels/{}/messages/{}/hostedContents/{}/$value";
    } else {
      continue;
    }
    std::vector<std::string> segments;
    bool bad = false;
    for (const auto& id : ids) {
      auto seg = graph_client::path_segment(id);
      if (!seg.ok()) {
        bad = true;
        break;
      }
      segments.push_back(*seg);
    }
    if (bad) continue;
    std::string url = client->base();
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.compare(i, 2, "{}") == 0) {
        url += segments[next++];
        ++i;
      } else {
        url += pattern[i];
      }
    }
    logger::debug(kTeamsModule, "Downloading image: " + url);
    auto image = client->download_hosted_content(url);
    if (!image.ok()) {
      logger::warn(kTeamsModule, fmt::format("Failed to download image {}: {}", content_id, image.error().message()));
      continue;
    }
    // Only pictures are inlined: another type could make the view run it.
    if (!image->content_type.starts_with("image/")) {
      logger::warn(kTeamsModule, fmt::format("Failed to download image {}: not an image ({})", content_id,
                                             image->content_type));
      continue;
    }
    const std::string from = "src=\"" + source_url + "\"";
    const std::string to = "src=\"" + data_url(image->content_type, image->bytes) + "\"";
    for (std::size_t at = result.find(from); at != std::string::npos; at = result.find(from, at + to.size()))
      result.replace(at, from.size(), to);
    logger::debug(kTeamsModule, fmt::format("Replaced image {} with base64 ({} bytes)", content_id, image->bytes.size()));
  }
  logger::info(kTeamsModule,
               fmt::format("Processed message content with images: {} -> {} bytes", body.size(), result.size()));
  return ordered_json(result);
}

core::Status open_https(const std::string& url) {
  // Only an absolute https address goes to the browser.
  if (!url.starts_with("https://")) return core::Error("not an https address");
  return shell::open_link(url);
}

CommandResult open_message(const AppStatePtr& s, std::int64_t numeric_id) {
  logger::info(kTeamsModule, fmt::format("Opening Teams message with numeric_id: {}", numeric_id));
  auto rows =
      s->store->fetch_rows("SELECT web_url, source_type, source_id FROM teams_messages WHERE rowid = ?", {numeric_id}, 1);
  if (!rows.ok()) return core::Error("Failed to fetch message: " + rows.error().message());
  if (rows->empty()) {
    logger::error(kTeamsModule, fmt::format("Message not found with numeric_id: {}", numeric_id));
    return core::Error(fmt::format("Message not found with id: {}", numeric_id));
  }
  const std::optional<std::string> url = text_at(rows->front().value(0));
  const std::string source_type = text_at(rows->front().value(1)).value_or("");
  const std::string source_id = text_at(rows->front().value(2)).value_or("");
  if (url && !url->empty()) {
    logger::info(kTeamsModule, "Opening Teams message URL: " + *url);
    if (auto st = open_https(*url); !st.ok()) return core::Error("Failed to open Teams message: " + st.error().message());
    return ordered_json(nullptr);
  }
  logger::info(kTeamsModule, fmt::format("Message has no web_url, trying {} web_url for: {}", source_type, source_id));
  const bool chat = source_type == "chat";
  auto parent = s->store->fetch_rows(
      chat ? "SELECT web_url FROM teams_chats WHERE id = ?" : "SELECT web_url FROM teams_channels WHERE id = ?",
      {source_id}, 1);
  if (!parent.ok())
    return core::Error(fmt::format("Failed to fetch {}: {}", chat ? "chat" : "channel", parent.error().message()));
  const std::optional<std::string> parent_url =
      parent->empty() ? std::nullopt : text_at(parent->front().value(0));
  if (parent_url && !parent_url->empty()) {
    logger::info(kTeamsModule, fmt::format("Opening {} URL: {}", source_type, *parent_url));
    if (auto st = open_https(*parent_url); !st.ok())
      return core::Error(fmt::format("Failed to open Teams {}: {}", source_type, st.error().message()));
    return ordered_json(nullptr);
  }
  logger::warn(kTeamsModule, fmt::format("No web_url available for {} {}", source_type, source_id));
  return core::Error(fmt::format("No hay enlace disponible para este {}", chat ? "chat" : "canal"));
}

CommandResult user_photo(const AppStatePtr& s, const TokenStatePtr& t, core::Clock& clock, const std::string& user_id) {
  const std::int64_t now = core::Instant(clock.system_now()).unix_seconds();
  auto cached = s->store->fetch_rows(
      "SELECT photo_data, content_type FROM user_photos WHERE user_id = ? AND (expires_at IS NULL OR expires_at > ?)",
      {user_id, now}, 1);
  if (!cached.ok()) return core::Error("Database error: " + cached.error().message());
  if (!cached->empty()) {
    logger::debug(kTeamsModule, "User photo cache hit for " + user_id);
    const store::Value& data = cached->front().value(0);
    std::string bytes;
    if (data.storage_class() == store::StorageClass::Blob) {
      const auto& blob = data.blob();
      bytes.assign(blob.begin(), blob.end());
    } else if (data.storage_class() == store::StorageClass::Text) {
      bytes = data.text();
    }
    return ordered_json(data_url(text_at(cached->front().value(1)).value_or("image/jpeg"), bytes));
  }
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(s, t));
  auto photo = client.get_user_photo(user_id);
  if (!photo.ok()) return core::Error("Graph API error: " + photo.error().message());
  if (!*photo) {
    logger::debug(kTeamsModule, fmt::format("User {} has no profile photo", user_id));
    return ordered_json(nullptr);
  }
  const graph_client::HostedContent& p = **photo;
  store::Bytes bytes(p.bytes.begin(), p.bytes.end());
  (void)s->store->execute(
      "INSERT OR REPLACE INTO user_photos (user_id, photo_data, content_type, downloaded_at, expires_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {user_id, store::Value(std::move(bytes)), p.content_type, now, now + kPhotoLifetimeSecs});
  logger::debug(kTeamsModule, "Cached photo for user " + user_id);
  return ordered_json(data_url(p.content_type, p.bytes));
}

// ---- maintenance --------------------------------------------------------------

std::vector<std::string> ids_of(const store::Store& db, const std::string& sql, const store::Params& params) {
  std::vector<std::string> out;
  auto rows = db.fetch_rows(sql, params);
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.push_back(text_at(r.value(0)).value_or(""));
  return out;
}

CommandResult cleanup_deleted(const AppStatePtr& s, const TokenStatePtr& t, const StrList& chat_ids) {
  logger::info(kTeamsModule, "Starting cleanup of deleted messages");
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(s, t));
  const std::vector<std::string> chats = chat_ids ? *chat_ids : ids_of(*s->store, "SELECT id FROM teams_chats", {});
  if (chats.empty()) {
    logger::info(kTeamsModule, "No chats to check for deleted messages");
    return ordered_json(0);
  }
  logger::info(kTeamsModule, fmt::format("Checking {} chats for deleted messages", chats.size()));
  std::uint32_t deleted = 0;
  for (const auto& chat : chats) {
    const auto local =
        ids_of(*s->store, "SELECT id FROM teams_messages WHERE source_id = ? AND source_type = 'chat'", {chat});
    if (local.empty()) continue;
    // Graph refuses pages above 50 chat messages; every page is read, or nothing is judged.
    auto remote = client.list_all_chat_message_ids(chat, 50);
    if (!remote.ok()) {
      logger::debug(kTeamsModule,
                    fmt::format("Could not fetch remote messages for chat {}: {}", chat, remote.error().message()));
      continue;
    }
    // Stored messages are keyed by chat and id.
    std::unordered_set<std::string> present;
    for (const auto& id : *remote) present.insert(indexer_v2::teams::message_key(chat, id));
    for (const auto& id : local) {
      if (present.contains(id)) continue;
      logger::debug(kTeamsModule, fmt::format("Deleting message {} (no longer exists remotely)", id));
      (void)sync_v2::teams::delete_teams_message_embeddings(*s->store, id);
      if (s->store->execute("DELETE FROM teams_messages WHERE id = ?", {id}).ok()) ++deleted;
    }
  }
  if (deleted > 0) {
    if (auto rebuilt = sync_v2::teams::rebuild_teams_fts(*s->store); !rebuilt.ok())
      logger::warn(kTeamsModule, "Failed to rebuild FTS index after cleanup: " + rebuilt.error().message());
  }
  logger::info(kTeamsModule, fmt::format("Cleanup completed: {} messages deleted", deleted));
  return ordered_json(deleted);
}

// A Graph time; one written without its zone is read as UTC.
std::optional<core::Instant> parse_graph_datetime(std::string_view text) {
  if (auto t = core::parse_rfc3339(text); t.ok()) return *t;
  if (!text.ends_with("Z")) {
    if (auto t = core::parse_rfc3339(std::string(text) + "Z"); t.ok()) return *t;
  }
  return std::nullopt;
}

CommandResult check_for_updates(const AppStatePtr& s, const TokenStatePtr& t, core::Clock& clock) {
  logger::info(kTeamsModule, "Checking for Teams updates...");
  auto total = s->store->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_messages", {});
  if (!total.ok()) return core::Error("Failed to count messages: " + total.error().message());
  auto last = s->store->fetch_rows("SELECT MAX(last_sync) FROM teams_chats", {}, 1);
  if (!last.ok()) return core::Error("Failed to get last sync: " + last.error().message());
  ordered_json last_sync = nullptr;
  if (!last->empty() && last->front().value(0).storage_class() == store::StorageClass::Integer)
    last_sync = last->front().value(0).integer();
  auto answer = [&](bool initial, ordered_json chats, ordered_json channels) {
    ordered_json out;
    out["needs_initial_sync"] = initial;
    out["chats_with_updates"] = std::move(chats);
    out["channels_with_updates"] = std::move(channels);
    out["last_sync_timestamp"] = last_sync;
    out["total_local_messages"] = *total;
    return out;
  };
  if (*total == 0) {
    logger::info(kTeamsModule, "No local data, initial sync needed");
    return answer(true, ordered_json::array(), ordered_json::array());
  }
  auto client = graph_for(s, t);
  if (!client.ok()) {
    logger::warn(kTeamsModule, "Could not get access token for update check: " + client.error().message());
    return answer(false, ordered_json::array(), ordered_json::array());
  }
  std::vector<graph_client::Chat> remote;
  if (auto listed = client->list_chats(); listed.ok())
    remote = std::move(listed).value();
  else
    logger::warn(kTeamsModule, "Could not fetch remote chats: " + listed.error().message());

  ordered_json changed = ordered_json::array();
  if (!remote.empty()) {
    auto rows = s->store->fetch_rows("SELECT id, last_updated_date_time FROM teams_chats", {});
    if (!rows.ok()) return core::Error("Failed to fetch local chats: " + rows.error().message());
    std::map<std::string, std::optional<std::string>> local;
    for (const auto& r : *rows) local[text_at(r.value(0)).value_or("")] = text_at(r.value(1));
    for (const auto& chat : remote) {
      auto found = local.find(chat.id);
      bool updated = false;
      if (found == local.end()) {
        updated = true;
      } else if (!found->second) {
        updated = chat.last_updated_date_time.has_value();
      } else if (chat.last_updated_date_time) {
        const auto a = parse_graph_datetime(*found->second);
        const auto b = parse_graph_datetime(*chat.last_updated_date_time);
        if (a && b) {
          updated = std::llabs(a->unix_seconds() - b->unix_seconds()) >= 2;
        } else {
          logger::debug(kTeamsModule, fmt::format("Timestamp parse failed, using string comparison: local={}, remote={}",
                                                  *found->second, *chat.last_updated_date_time));
          updated = *found->second != *chat.last_updated_date_time;
        }
      }
      if (updated) changed.push_back(chat.id);
    }
  }
  const std::int64_t bound = core::Instant(clock.system_now()).unix_seconds() - kChannelStaleSecs;
  auto stale = s->store->fetch_rows("SELECT id FROM teams_channels WHERE last_sync IS NULL OR last_sync < ?", {bound});
  if (!stale.ok()) return core::Error("Failed to check channels: " + stale.error().message());
  ordered_json channels = ordered_json::array();
  for (const auto& r : *stale) channels.push_back(text_at(r.value(0)).value_or(""));
  logger::info(kTeamsModule, fmt::format("Update check complete: {} chats have updates, {} channels need sync",
                                         changed.size(), channels.size()));
  return answer(false, std::move(changed), std::move(channels));
}

}  // namespace teams_cmds

void register_teams_commands(ipc::CommandRegistry& registry, core::Clock& clock) {
  using namespace teams_cmds;
  core::Clock* c = &clock;
  registry.add(
      "teams_get_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ready(s) ? sync_v2::teams::teams_stats(*s->store) : no_store(); },
      State<state::AppState>{"state"});
  registry.add(
      "teams_get_teams", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ready(s) ? sync_v2::teams::sidebar_teams(*s->store) : no_store(); },
      State<state::AppState>{"state"});
  registry.add(
      "teams_get_chats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ready(s) ? sync_v2::teams::sidebar_chats(*s->store) : no_store(); },
      State<state::AppState>{"state"});
  registry.add(
      "teams_get_messages", CommandMode::Task,
      [](AppStatePtr s, StrList team_ids, StrList channel_ids, StrList chat_ids, std::int64_t page,
         std::int64_t page_size) -> CommandResult {
        if (!ready(s)) return no_store();
        return sync_v2::teams::message_page(*s->store, team_ids, channel_ids, chat_ids, page, page_size);
      },
      State<state::AppState>{"state"}, Arg<StrList>{"teamIds"}, Arg<StrList>{"channelIds"}, Arg<StrList>{"chatIds"},
      Arg<std::int64_t>{"page"}, Arg<std::int64_t>{"pageSize"});
  registry.add(
      "teams_check_for_updates", CommandMode::Task,
      [c](AppStatePtr s, TokenStatePtr t) -> CommandResult {
        return ready(s) ? check_for_updates(s, t, *c) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});
  registry.add(
      "teams_cleanup_deleted_messages", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, StrList chat_ids) -> CommandResult {
        return ready(s) ? cleanup_deleted(s, t, chat_ids) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<StrList>{"chatIds"});
  registry.add(
      "teams_fts_search", CommandMode::Task,
      [](AppStatePtr s, std::string query) -> CommandResult {
        if (!ready(s)) return no_store();
        logger::info(kTeamsModule, fmt::format("FTS search for: {} (using TeamsSearchService)", query));
        auto hits = search_service(s, 100).fts_search(query);
        if (!hits.ok()) return core::Error("FTS search failed: " + hits.error().message());
        logger::info(kTeamsModule, fmt::format("FTS search found {} results", hits->size()));
        return search_results(*hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"});
  registry.add(
      "teams_rag_search", CommandMode::Task,
      [](AppStatePtr s, std::string query) -> CommandResult {
        if (!ready(s)) return no_store();
        logger::info(kTeamsModule, fmt::format("RAG search for: {} (using TeamsSearchService)", query));
        auto hits = search_service(s, 20).search(query);
        if (!hits.ok()) return core::Error("RAG search failed: " + hits.error().message());
        logger::info(kTeamsModule, fmt::format("RAG search found {} results", hits->size()));
        return search_results(*hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"});
  registry.add(
      "teams_rebuild_fts_index", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!ready(s)) return no_store();
        logger::info(kTeamsModule, "Rebuilding Teams FTS index");
        VELMOR_ASSIGN_OR_RETURN(std::int64_t n, sync_v2::teams::rebuild_teams_fts(*s->store));
        return ordered_json(n);
      },
      State<state::AppState>{"state"});
  registry.add(
      "teams_get_message_content", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string message_id) -> CommandResult {
        return ready(s) ? message_content(s, t, message_id) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"messageId"});
  registry.add(
      "teams_open_message", CommandMode::Task,
      [](AppStatePtr s, std::int64_t numeric_id) -> CommandResult {
        return ready(s) ? open_message(s, numeric_id) : no_store();
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"numericId"});
  registry.add(
      "teams_get_message_id", CommandMode::Task,
      [](AppStatePtr s, std::int64_t numeric_id) -> CommandResult {
        if (!ready(s)) return no_store();
        auto rows = s->store->fetch_rows("SELECT id FROM teams_messages WHERE rowid = ?", {numeric_id}, 1);
        if (!rows.ok()) return core::Error("Failed to fetch message: " + rows.error().message());
        if (rows->empty()) return core::Error(fmt::format("Message not found with numeric id: {}", numeric_id));
        return ordered_json(text_at(rows->front().value(0)).value_or(""));
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"numericId"});
  registry.add(
      "teams_get_sync_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        config::TeamsSyncConfig copy;
        s->config->read([&](const config::AppConfig& app) { copy = app.integrations.teams_sync; });
        return config::write_json(copy);
      },
      State<state::AppState>{"state"});
  registry.add(
      "teams_update_sync_config", CommandMode::Task,
      [](AppStatePtr s, nlohmann::json raw) -> CommandResult {
        auto incoming = config::read_json<config::TeamsSyncConfig>(raw);
        if (!incoming.ok())
          return core::Error(
              ipc::invalid_args_text("config", "teams_update_sync_config", incoming.error().full_message()));
        const config::TeamsSyncConfig& v = *incoming;
        logger::info(kTeamsModule,
                     fmt::format("Updating teams sync config: chats={}, channels={}, files={}, history={}d, "
                                 "interval={}min",
                                 v.include_chats, v.include_channels, v.include_files, v.history_days,
                                 v.sync_interval_minutes));
        if (v.history_days < 7) return core::Error("Minimum history days is 7");
        core::Status saved = core::ok();
        s->config->write([&](config::AppConfig& app) {
          app.integrations.teams_sync = v;
          saved = s->config->save(app);
        });
        if (!saved.ok()) return core::Error("Failed to save config: " + saved.error().message());
        logger::info(kTeamsModule, "Teams sync config updated successfully");
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<nlohmann::json>{"config"});
  registry.add(
      "teams_get_user_photo", CommandMode::Task,
      [c](AppStatePtr s, TokenStatePtr t, std::string user_id) -> CommandResult {
        return ready(s) ? user_photo(s, t, *c, user_id) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"userId"});

  const auto family = [&registry](const Scope& scope, const char* arg) {
    const std::string kind(scope.kind);
    registry.add(
        "teams_set_" + kind + "_rag_enabled", CommandMode::Task,
        [scope](AppStatePtr s, std::string id, bool enabled) -> CommandResult {
          return ready(s) ? set_rag(s, scope, id, enabled) : no_store();
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg}, Arg<bool>{"enabled"});
    registry.add(
        "teams_generate_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          return ready(s) ? generate(s, scope, id) : no_store();
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
    registry.add(
        "teams_delete_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          return ready(s) ? delete_all(s, scope, id) : no_store();
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
    registry.add(
        "teams_regenerate_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          return ready(s) ? regenerate(s, scope, id) : no_store();
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
  };
  family(kChat, "chatId");
  family(kChannel, "channelId");
}

}  // namespace velmor::commands
