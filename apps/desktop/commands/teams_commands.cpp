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
#include "graph_client/graph_client.h"
#include "graph_client/graph_url.h"
#include "indexer_v2/teams/storage.h"
#include "logger/logger.h"
#include "search/hybrid_search.h"
#include "search/teams_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "sync_v2/teams/teams_embeddings.h"
#include "sync_v2/teams/teams_service.h"
#include "sync_v2/teams/teams_sidebar.h"

#include <fmt/format.h>

#include <unordered_set>

namespace velmor::commands {
namespace teams_cmds {

using sync_v2::teams::kTeamsModule;
using StrList = std::optional<std::vector<std::string>>;

constexpr std::int64_t kPhotoLifetimeSecs = 604800;
constexpr std::int64_t kChannelStaleSecs = 300;


core::Error no_store() { return core::Error("Database not available"); }

bool ready(const AppStatePtr& s) {
  if (!s->store) return false;
  sync_v2::teams::ensure_teams_columns(*s->store);
  return true;
}

ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }


// A Graph client that asks the token manager at each request (so a token
// Graph refuses before its expiry is renewed), or the token error's own text.
core::Result<graph_client::GraphClient> graph_for(const AppStatePtr& s, const TokenStatePtr& t) {
  if (!t || !t->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
  auto token = t->manager->get_token();
  if (!token.ok()) return core::Error(token.error().message());
  return graph_client::GraphClient::with_token_provider(t->manager, state::graph_base_of(s.get()));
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

using sync_v2::teams::Scope;
constexpr const Scope& kChat = sync_v2::teams::kChatScope;
constexpr const Scope& kChannel = sync_v2::teams::kChannelScope;

CommandResult count_answer(core::Result<std::uint64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return ordered_json(*n);
}

// ---- message content, link, photo ---------------------------------------------

std::string data_url(std::string_view type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", type, core::base64_encode(bytes));
}

CommandResult message_content(const AppStatePtr& s, const TokenStatePtr& t, const std::string& message_id) {
  logger::info(kTeamsModule, fmt::format("Getting content with images for message: {}", message_id));
  VELMOR_ASSIGN_OR_RETURN(auto stored, sync_v2::teams::stored_message(*s->store, message_id));
  const std::string& body = stored.body;
  if (body.empty()) return ordered_json("");
  const std::string& source_type = stored.source_type;
  const std::string& source_id = stored.source_id;
  const std::optional<std::string>& team_id = stored.team_id;
  const std::string graph_id(indexer_v2::teams::graph_message_id(message_id, source_id));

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
      ids = {source_id, graph_id, content_id};
      pattern = "/chats/{}/messages/{}/hostedContents/{}/$value";
    } else if (team_id) {
      ids = {*team_id, source_id, graph_id, content_id};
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
  VELMOR_ASSIGN_OR_RETURN(auto found, sync_v2::teams::message_link(*s->store, numeric_id));
  if (!found) {
    logger::error(kTeamsModule, fmt::format("Message not found with numeric_id: {}", numeric_id));
    return core::Error(fmt::format("Message not found with id: {}", numeric_id));
  }
  const std::optional<std::string>& url = found->web_url;
  const std::string& source_type = found->source_type;
  const std::string& source_id = found->source_id;
  if (url && !url->empty()) {
    logger::info(kTeamsModule, "Opening Teams message URL: " + *url);
    if (auto st = open_https(*url); !st.ok()) return st.error().outermost().context("Failed to open Teams message");
    return ordered_json(nullptr);
  }
  logger::info(kTeamsModule, fmt::format("Message has no web_url, trying {} web_url for: {}", source_type, source_id));
  const bool chat = source_type == "chat";
  VELMOR_ASSIGN_OR_RETURN(const std::optional<std::string> parent_url,
                          sync_v2::teams::source_link(*s->store, chat, source_id));
  if (parent_url && !parent_url->empty()) {
    logger::info(kTeamsModule, fmt::format("Opening {} URL: {}", source_type, *parent_url));
    if (auto st = open_https(*parent_url); !st.ok())
      return st.error().outermost().context(fmt::format("Failed to open Teams {}", source_type));
    return ordered_json(nullptr);
  }
  logger::warn(kTeamsModule, fmt::format("No web_url available for {} {}", source_type, source_id));
  return core::Error(fmt::format("No hay enlace disponible para este {}", chat ? "chat" : "canal"));
}

CommandResult user_photo(const AppStatePtr& s, const TokenStatePtr& t, core::Clock& clock, const std::string& user_id) {
  const std::int64_t now = core::Instant(clock.system_now()).unix_seconds();
  VELMOR_ASSIGN_OR_RETURN(auto cached, sync_v2::teams::cached_photo(*s->store, user_id, now));
  if (cached) {
    logger::debug(kTeamsModule, "User photo cache hit for " + user_id);
    return ordered_json(data_url(cached->content_type, cached->bytes));
  }
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(s, t));
  auto photo = client.get_user_photo(user_id);
  if (!photo.ok()) return photo.error().outermost().context("Graph API error");
  if (!*photo) {
    logger::debug(kTeamsModule, fmt::format("User {} has no profile photo", user_id));
    return ordered_json(nullptr);
  }
  const graph_client::HostedContent& p = **photo;
  sync_v2::teams::cache_photo(*s->store, user_id, {p.bytes, p.content_type}, now, kPhotoLifetimeSecs);
  logger::debug(kTeamsModule, "Cached photo for user " + user_id);
  return ordered_json(data_url(p.content_type, p.bytes));
}

// ---- maintenance --------------------------------------------------------------

CommandResult cleanup_deleted(const AppStatePtr& s, const TokenStatePtr& t, const StrList& chat_ids) {
  logger::info(kTeamsModule, "Starting cleanup of deleted messages");
  VELMOR_ASSIGN_OR_RETURN(auto client, graph_for(s, t));
  const std::vector<std::string> chats = chat_ids ? *chat_ids : sync_v2::teams::chat_ids(*s->store);
  if (chats.empty()) {
    logger::info(kTeamsModule, "No chats to check for deleted messages");
    return ordered_json(0);
  }
  logger::info(kTeamsModule, fmt::format("Checking {} chats for deleted messages", chats.size()));
  std::uint32_t deleted = 0;
  for (const auto& chat : chats) {
    const auto local = sync_v2::teams::chat_message_ids(*s->store, chat);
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
      if (sync_v2::teams::delete_message(*s->store, id)) ++deleted;
    }
  }
  if (deleted > 0) {
    if (auto rebuilt = sync_v2::teams::kTeamsIndex.rebuild_fts(*s->store); !rebuilt.ok())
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
  VELMOR_ASSIGN_OR_RETURN(auto figures, sync_v2::teams::update_figures(*s->store));
  const ordered_json last_sync = figures.last_chat_sync ? ordered_json(*figures.last_chat_sync) : ordered_json(nullptr);
  auto answer = [&](bool initial, ordered_json chats, ordered_json channels) {
    ordered_json out;
    out["needs_initial_sync"] = initial;
    out["chats_with_updates"] = std::move(chats);
    out["channels_with_updates"] = std::move(channels);
    out["last_sync_timestamp"] = last_sync;
    out["total_local_messages"] = figures.total_messages;
    return out;
  };
  if (figures.total_messages == 0) {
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
    VELMOR_ASSIGN_OR_RETURN(const auto local, sync_v2::teams::chat_update_times(*s->store));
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
  VELMOR_ASSIGN_OR_RETURN(const auto stale, sync_v2::teams::stale_channels(*s->store, bound));
  ordered_json channels = stale;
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
        if (!hits.ok()) return hits.error().outermost().context("FTS search failed");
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
        if (!hits.ok()) return hits.error().outermost().context("RAG search failed");
        logger::info(kTeamsModule, fmt::format("RAG search found {} results", hits->size()));
        return search_results(*hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"});
  registry.add(
      "teams_rebuild_fts_index", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!ready(s)) return no_store();
        logger::info(kTeamsModule, "Rebuilding Teams FTS index");
        VELMOR_ASSIGN_OR_RETURN(std::int64_t n, sync_v2::teams::kTeamsIndex.rebuild_fts(*s->store));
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
        VELMOR_ASSIGN_OR_RETURN(auto id, sync_v2::teams::message_id_of(*s->store, numeric_id));
        if (!id) return core::Error(fmt::format("Message not found with numeric id: {}", numeric_id));
        return ordered_json(*id);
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
        if (!saved.ok()) return saved.error().outermost().context("Failed to save config");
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
          if (!ready(s)) return no_store();
          return null_or_error(sync_v2::teams::set_source_rag_enabled(*s->store, scope, id, enabled));
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg}, Arg<bool>{"enabled"});
    registry.add(
        "teams_generate_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          if (!ready(s)) return no_store();
          return count_answer(sync_v2::teams::generate_source_embeddings(*s->store, s->embeddings.get(), scope, id));
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
    registry.add(
        "teams_delete_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          if (!ready(s)) return no_store();
          return count_answer(sync_v2::teams::delete_source_embeddings(*s->store, scope, id));
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
    registry.add(
        "teams_regenerate_" + kind + "_embeddings", CommandMode::Task,
        [scope](AppStatePtr s, std::string id) -> CommandResult {
          if (!ready(s)) return no_store();
          return count_answer(sync_v2::teams::regenerate_source_embeddings(*s->store, s->embeddings.get(), scope, id));
        },
        State<state::AppState>{"state"}, Arg<std::string>{arg});
  };
  family(kChat, "chatId");
  family(kChannel, "channelId");
}

}  // namespace velmor::commands
