// The Teams commands of the window: the sidebar lists and figures, the
// update check and the clean-up, the searches, a message's content and
// link, the sync settings, profile photos, and the on-demand embeddings of
// a chat or channel. The work is the Teams services'; a command reads its
// arguments, calls one and shapes the answer.

#include "auth/settings.h"
#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "config/config_json.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/time.h"
#include "graph_client/graph_client.h"
#include "logger/logger.h"
#include "search/hybrid_search.h"
#include "search/teams_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "sync_v2/teams/teams_actions.h"
#include "sync_v2/teams/teams_embeddings.h"
#include "sync_v2/teams/teams_service.h"
#include "sync_v2/teams/teams_sidebar.h"

#include <fmt/format.h>


namespace velmor::commands {
namespace teams_cmds {

using sync_v2::teams::kTeamsModule;
using StrList = std::optional<std::vector<std::string>>;



// Shared by the handlers that need the store, so they all answer a missing one with the same text.
core::Error no_store() { return core::Error("Database not available"); }

// Gate for each command that touches the store: false means there is none, true means *s->store
// may be dereferenced. It also runs ensure_teams_columns on every call, before the command's own
// queries, so these do not depend on an earlier command having done it. The two sync-config
// commands skip this gate because they work on the configuration alone.
bool ready(const AppStatePtr& s) {
  if (!s->store) return false;
  sync_v2::teams::ensure_teams_columns(*s->store);
  return true;
}

// Keeps the key in the answer with an explicit null, so a reader can tell a missing value from an
// empty string.
ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }


// A Graph client that asks the token manager at each request (so a token
// Graph refuses before its expiry is renewed), or the token error's own text.
core::Result<graph_client::GraphClient> graph_for(const AppStatePtr& s, const TokenStatePtr& t) {
  // Both the state pointer and the manager inside it may be null; either case is reported as not
  // being signed in.
  if (!t || !t->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
  // The token's value is not used here. Asking for it first makes a sign-in problem surface now,
  // with the token error's own message, instead of at the first Graph request.
  auto token = t->manager->get_token();
  if (!token.ok()) return core::Error(token.error().message());
  return graph_client::GraphClient::with_token_provider(t->manager, state::graph_base_of(s.get()));
}

// Wraps graph_for in a callable so that no token is asked for until the service calls it. Both
// pointers are captured by value, so the callable does not depend on the caller's local variables.
sync_v2::teams::GraphConnector connector(const AppStatePtr& s, const TokenStatePtr& t) {
  return [s, t] { return graph_for(s, t); };
}


// ---- searches ---------------------------------------------------------------

ordered_json search_results(const std::vector<search::TeamsMessageHit>& hits) {
  // An explicit array, so a search without hits answers [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& h : hits) {
    ordered_json j;
    j["message_id"] = h.message_id;
    j["source_type"] = h.source_type;
    j["source_name"] = h.source_name;
    j["team_name"] = nullable(h.team_name);
    j["from_user_name"] = h.from_user_name;
    j["content_preview"] = h.content_preview;
    // A missing date becomes an empty string, unlike team_name and web_url, which become null; the
    // window has to expect both forms.
    j["created_date_time"] = h.created_date_time.value_or("");
    j["score"] = h.score;
    j["web_url"] = nullable(h.web_url);
    j["matched_keywords"] = h.matched_keywords;
    out.push_back(std::move(j));
  }
  return out;
}

// Dereferences the store, so ready() must have returned true first. The limit is the caller's
// choice: 100 for the full-text command and 20 for the RAG command.
search::TeamsSearchService search_service(const AppStatePtr& s, std::size_t limit) {
  return search::TeamsSearchService(std::nullopt, limit, *s->store, s->hybrid_search);
}

// ---- embeddings ---------------------------------------------------------------

using sync_v2::teams::Scope;
// References to the scopes the service defines, not copies; register_teams_commands passes them to
// its family helper.
constexpr const Scope& kChat = sync_v2::teams::kChatScope;
constexpr const Scope& kChannel = sync_v2::teams::kChannelScope;

// Turns a service's count into a plain JSON number. The result is taken by value so that its error
// can be moved out.
CommandResult count_answer(core::Result<std::uint64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return ordered_json(*n);
}

// ---- message content, link, photo ---------------------------------------------

core::Status open_https(const std::string& url) {
  // Only an absolute https address goes to the browser.
  if (!url.starts_with("https://")) return core::Error("not an https address");
  return shell::open_link(url);
}

// Tries the message's own link first, then the link of the chat or channel it belongs to, and
// fails when neither has one. Success answers null. It dereferences the store without a check, so
// the caller must have passed ready().
CommandResult open_message(const AppStatePtr& s, std::int64_t numeric_id) {
  logger::info(kTeamsModule, fmt::format("Opening Teams message with numeric_id: {}", numeric_id));
  VELMOR_ASSIGN_OR_RETURN(auto found, sync_v2::teams::message_link(*s->store, numeric_id));
  // There are two separate failures: a failed query has already returned through the macro above,
  // while an empty optional means the query worked but no message has this number.
  if (!found) {
    logger::error(kTeamsModule, fmt::format("Message not found with numeric_id: {}", numeric_id));
    return core::Error(fmt::format("Message not found with id: {}", numeric_id));
  }
  const std::optional<std::string>& url = found->web_url;
  const std::string& source_type = found->source_type;
  const std::string& source_id = found->source_id;
  // An empty string counts as no link, just like an absent one, and leads on to the parent's link.
  if (url && !url->empty()) {
    logger::info(kTeamsModule, "Opening Teams message URL: " + *url);
    if (auto st = open_https(*url); !st.ok()) return st.error().outermost().context("Failed to open Teams message");
    return ordered_json(nullptr);
  }
  logger::info(kTeamsModule, fmt::format("Message has no web_url, trying {} web_url for: {}", source_type, source_id));
  // Any source type other than "chat" is handled as a channel, both in the lookup and in the final
  // message.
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
  // The user reads this text, so the noun is chosen in Spanish: a source type of "chat" ends the
  // sentence with "chat", and "channel" ends it with "canal".
  return core::Error(fmt::format("No hay enlace disponible para este {}", chat ? "chat" : "canal"));
}

// ---- maintenance --------------------------------------------------------------

}  // namespace teams_cmds

// The clock is kept by address in the handlers that need it, so it must outlive the registry's use
// of them.
void register_teams_commands(ipc::CommandRegistry& registry, core::Clock& clock) {
  using namespace teams_cmds;
  // A pointer lets the lambdas capture the clock by value without copying the clock itself or
  // referring to this function's parameter.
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
  // The three id lists are optionals, which keeps an absent list distinct from an empty one down
  // to message_page. That function receives the page values unchanged.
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
        // The explicit CommandResult gives both branches of the conditional one common type, as
        // no_store() yields a core::Error. The same wrapping appears wherever a service's result
        // is paired with no_store() this way.
        return ready(s) ? CommandResult(sync_v2::teams::check_for_updates(*s->store, connector(s, t), *c)) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});
  // The chat ids are optional and go to the service as they came. The connector goes with them, so
  // the service can reach Graph if it needs to.
  registry.add(
      "teams_cleanup_deleted_messages", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, StrList chat_ids) -> CommandResult {
        return ready(s) ? CommandResult(sync_v2::teams::cleanup_deleted(*s->store, connector(s, t), chat_ids)) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<StrList>{"chatIds"});
  registry.add(
      "teams_fts_search", CommandMode::Task,
      [](AppStatePtr s, std::string query) -> CommandResult {
        if (!ready(s)) return no_store();
        logger::info(kTeamsModule, fmt::format("FTS search for: {} (using TeamsSearchService)", query));
        // fts_search is the full-text path alone; teams_rag_search calls search() on the same kind
        // of service. Each command builds a new service object, so no search state is kept between
        // calls.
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
        // At most 20 hits are asked for, against 100 for the full-text search. Both share
        // search_results, so the window can read either answer with the same code.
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
        // The answer is the number that rebuild_fts returns; on failure the macro returns its
        // error instead.
        VELMOR_ASSIGN_OR_RETURN(std::int64_t n, sync_v2::teams::kTeamsIndex.rebuild_fts(*s->store));
        return ordered_json(n);
      },
      State<state::AppState>{"state"});
  registry.add(
      "teams_get_message_content", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string message_id) -> CommandResult {
        return ready(s) ? CommandResult(sync_v2::teams::message_content(*s->store, connector(s, t), message_id)) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"messageId"});
  registry.add(
      "teams_open_message", CommandMode::Task,
      [](AppStatePtr s, std::int64_t numeric_id) -> CommandResult {
        return ready(s) ? open_message(s, numeric_id) : no_store();
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"numericId"});
  // Maps the numeric id to the message's string id, the form teams_get_message_content takes as
  // messageId.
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
        // The settings are copied inside the read callback and turned into JSON after it, so the
        // configuration is accessed only for the length of the copy.
        s->config->read([&](const config::AppConfig& app) { copy = app.integrations.teams_sync; });
        return config::write_json(copy);
      },
      State<state::AppState>{"state"});
  // Takes the config as raw JSON and decodes it here, so a malformed value is reported in the
  // invalid-arguments wording with the argument and command named. The order is decode, check the
  // range, then change and save.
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
        // Checked before the write, so a refused request leaves the configuration untouched: 7
        // days is accepted, 6 is not.
        if (v.history_days < 7) return core::Error("Minimum history days is 7");
        // Carries the outcome of the save out of the callback, which has no other way here to hand
        // it to the code below.
        core::Status saved = core::ok();
        s->config->write([&](config::AppConfig& app) {
          // The assignment has to come before the save, since save() is given the whole
          // configuration and would otherwise be handed the previous Teams settings.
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
        return ready(s) ? CommandResult(sync_v2::teams::user_photo(*s->store, connector(s, t), *c, user_id)) : no_store();
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"userId"});

  // Registers the same four commands for one scope, so the two calls below add eight in all. The
  // registry is captured by reference, which is enough because the helper is called only inside
  // this function.
  const auto family = [&registry](const Scope& scope, const char* arg) {
    // The kind becomes part of the command name: "chat" would give teams_set_chat_rag_enabled and
    // teams_generate_chat_embeddings. Changing a scope's kind therefore renames the commands the
    // window calls.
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
          // The embeddings service is lent as a raw pointer and stays owned by the state. Deleting
          // needs no such pointer, while regenerating takes it as well.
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
  // The second argument is the key under which the id arrives, chatId or channelId, and it is the
  // same for all four commands of a scope.
  family(kChat, "chatId");
  family(kChannel, "channelId");
}

}  // namespace velmor::commands
