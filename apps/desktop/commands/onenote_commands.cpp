// The OneNote commands of the window: the syncs, the update check and the
// clean-up, the settings and figures, the browse lists, a page for display,
// the searches and the note-id lookups. Each reads its arguments, calls the
// OneNote services and shapes the answer.

#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "config/config_json.h"
#include "core/text.h"
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "logger/logger.h"
#include "onenote_processor/onenote_service.h"
#include "search/hybrid_search.h"
#include "search/onenote_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "task_manager/task_manager.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>

namespace velmor::commands {
namespace {

namespace op = onenote_processor;
using op::kOneNoteModule;
using StrList = std::optional<std::vector<std::string>>;

// Cuts the error down to what outermost() gives before it goes to the window. The two searches
// make the same cut themselves, because they add their own context to the result.
CommandResult note_plain(const core::Error& e) { return e.outermost(); }

// Turns a service result into a command answer: an error goes through note_plain, a value becomes
// ordered JSON. The result is taken by value so that a long page list can be moved out of it, and
// T has to be a type that ordered_json can be built from.
template <class T>
CommandResult note_answer(core::Result<T> r) {
  if (!r.ok()) return note_plain(r.error());
  return ordered_json(std::move(*r));
}

// The shared refusal of the handlers that need the store. onenote_sync_all also gives it when the
// store is there but the task manager is not.
core::Error note_no_store() { return core::Error("Database not available"); }

// A Graph client over the token manager: every request asks it for a token
// (a long run gets a refreshed one), and the first ask answers the token
// error's own text.
op::GraphConnector note_connector(const AppStatePtr& s, const TokenStatePtr& t) {
  // A missing token state is not an error yet. It becomes a null manager here, and the
  // NotAuthenticated error comes only when the connector is called, so building a connector always
  // succeeds.
  std::shared_ptr<auth::TokenManager> tokens = t ? t->manager : nullptr;
  std::string base = s->graph_base;
  // Holds the manager and the base address by value, so the connector keeps the manager alive and
  // does not depend on the state pointers it was built from.
  return [tokens, base]() -> core::Result<graph_client::GraphClient> {
    if (!tokens) return auth::TokenError(auth::TokenError::Kind::NotAuthenticated).to_error();
    // The token itself is dropped. This call is there to stop with the token error before a client
    // is built; the client then gets the manager, not this token, and can ask again during a long
    // run.
    auto token = tokens->get_token();
    if (!token.ok()) return token.error();
    return graph_client::GraphClient::with_token_provider(tokens, base);
  };
}

// The page embedder over the application's model, with the 120-second
// limit per page; none without a model.
op::PageEmbedder note_embedder(const AppStatePtr& s) {
  // An empty embedder means that there is no model. It is handed on in this form by
  // note_sync_context, so code that uses ctx.embed has to test it before calling.
  if (!s->embeddings) return {};
  embeddings::EmbeddingConfig config;
  config.manager = s->embeddings;
  auto generator = std::make_shared<embeddings::LocalEmbeddingGenerator>(config);
  // The processor takes its limit as a plain count of milliseconds, so the unit is converted here:
  // 120 seconds become 120000.
  const std::uint64_t limit_ms =
      static_cast<std::uint64_t>(std::chrono::milliseconds(op::kPageEmbeddingLimit).count());
  auto processor = std::make_shared<embeddings::EmbeddingProcessor>(
      s->store, generator, text_extractors_v2::load_cl100k_tokenizer(), limit_ms);
  // The lambda shares ownership of the store and the processor, because it is called after this
  // function has returned. It dereferences the store without a test, so the store must be present
  // when the embedder is built; both sync commands check that first.
  std::shared_ptr<store::Store> store = s->store;
  return [store, processor](const std::string& page_id, const std::string& text) {
    return op::embed_onenote_page(*store, *processor, page_id, text);
  };
}

// Gathers what a sync works with, for onenote_sync_all and onenote_sync_incremental. It is built
// anew for each command, so a model or token state that appears later is picked up by the next
// sync.
op::SyncContext note_sync_context(const AppStatePtr& s, const TokenStatePtr& t) {
  op::SyncContext ctx;
  ctx.store = s->store;
  ctx.tasks = s->tasks;
  ctx.connect = note_connector(s, t);
  ctx.embed = note_embedder(s);
  return ctx;
}

// Shapes the hits of both searches, in the order they came and with repeats kept. The keys differ
// from the field names in places: title goes out as page_title and content as content_preview.
// Without hits the answer is an empty array, not null, since the value starts as an array.
ordered_json note_search_results(const std::vector<search::OneNoteHit>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& h : hits) {
    ordered_json j;
    j["page_id"] = h.page_id;
    j["page_title"] = h.title;
    j["section_name"] = h.section_name;
    j["notebook_name"] = h.notebook_name;
    j["content_preview"] = h.content;
    j["score"] = h.score;
    j["matched_keywords"] = h.matched_keywords;
    out.push_back(std::move(j));
  }
  return out;
}

// Text for the log only. The doubled braces print as single ones, so 30 days of history starts as
// "OneNoteSyncConfig { history_days: 30, ". The values are matched to the text by position, so a
// new field needs its placeholder and its argument in the same place.
std::string note_config_debug(const config::OneNoteSyncConfig& c) {
  return fmt::format(
      "OneNoteSyncConfig {{ history_days: {}, sync_interval_minutes: {}, include_shared: {}, include_images: {}, "
      "include_attachments: {}, enabled_notebook_ids: {} }}",
      c.history_days, c.sync_interval_minutes, c.include_shared, c.include_images, c.include_attachments,
      core::debug_list(c.enabled_notebook_ids));
}

// "Invalid args `config` for command `…`: …" for a record that does not read.
core::Result<config::OneNoteSyncConfig> note_read_sync_config(const nlohmann::json& raw) {
  // The command name in the error text is written by hand and has to stay the same as the name
  // registered for the update command below. The full message is used here, so the cause of the
  // failed read stays in the answer.
  auto value = config::read_json<config::OneNoteSyncConfig>(raw);
  if (!value.ok())
    return value.error().reworded(
        ipc::invalid_args_text("config", "onenote_update_sync_config", value.error().full_message()));
  return value;
}

}  // namespace

// Each entry gives a name, a mode, a handler and then one descriptor for each handler parameter,
// in the same order; a parameter added to a handler needs its descriptor at the same place. Except
// for the two sync-config commands, every handler returns early without a store, because the
// services take it by reference and the pointer is dereferenced for them.
void register_onenote_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "onenote_get_all_pages", CommandMode::Task,
      [](AppStatePtr s, StrList notebook_ids, StrList section_ids) -> CommandResult {
        if (!s->store) return note_no_store();
        // Logs the filters as the caller sent them, before the configured ones are filled in. A
        // call without notebookIds logs 0 even if the configuration then supplies three notebooks,
        // and an empty list logs 0 as well.
        logger::write_log_entry(logger::kInfo, kOneNoteModule, "Fetching indexed OneNote pages with filters",
                                nlohmann::json{{"notebook_filter_count", notebook_ids ? notebook_ids->size() : 0},
                                               {"section_filter_count", section_ids ? section_ids->size() : 0}});
        std::vector<std::string> notebooks;
        // A list from the caller wins, even an empty one; only an absent argument falls back to
        // the enabled notebooks of the configuration. With neither, the vector stays empty.
        // Sections have no such fallback and are passed on as received.
        if (notebook_ids) {
          notebooks = *notebook_ids;
        } else if (s->config) {
          // The ids are copied inside the callback, so nothing refers to the configuration after
          // read has returned.
          s->config->read([&](const config::AppConfig& c) {
            notebooks = c.integrations.onenote_sync.enabled_notebook_ids;
          });
        }
        return note_answer(op::list_pages(*s->store, notebooks, section_ids));
      },
      State<state::AppState>{"state"}, Arg<StrList>{"notebookIds"}, Arg<StrList>{"sectionIds"});

  registry.add(
      "onenote_get_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return note_no_store();
        // Returned without note_answer, so nothing here trims or reshapes what the service gives.
        return op::stats(*s->store);
      },
      State<state::AppState>{"state"});

  registry.add(
      "onenote_sync_all", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, StrList notebook_ids, StrList section_ids) -> CommandResult {
        // A sync also needs the task manager, since the sync context carries it next to the store.
        if (!s->store || !s->tasks) return note_no_store();
        // The filters go on exactly as received: unlike onenote_get_all_pages, this handler does
        // not put the configured notebooks in place of an absent list.
        return note_answer(op::sync_all(note_sync_context(s, t), op::PageFilters{notebook_ids, section_ids}));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<StrList>{"notebookIds"},
      Arg<StrList>{"sectionIds"});
  // A run lasts as long as the whole sync.
  registry.run_on_own_thread("onenote_sync_all");

  registry.add(
      "onenote_get_page_content", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::string page_id) -> CommandResult {
        if (!s->store) return note_no_store();
        // The connector is passed uncalled, so no token is asked for unless page_for_display calls
        // it.
        return note_answer(op::page_for_display(*s->store, page_id, s->graph_base, note_connector(s, t)));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"pageId"});

  registry.add(
      "onenote_open_page", CommandMode::Task,
      [](AppStatePtr s, std::string page_id) -> CommandResult {
        if (!s->store) return note_no_store();
        logger::info(kOneNoteModule, "Opening OneNote page in browser: " + page_id);
        // An error from the lookup leaves the handler here, before anything is handed to the
        // desktop.
        VELMOR_ASSIGN_OR_RETURN(const std::string url, op::page_web_url(*s->store, page_id));
        // Only an absolute https address goes to the browser.
        if (!url.starts_with("https://")) {
          logger::error(kOneNoteModule, "Failed to open browser: not an https address");
          return core::Error("Failed to open browser: not an https address");
        }
        if (auto opened = shell::open_link(url); !opened.ok()) {
          logger::error(kOneNoteModule, "Failed to open browser: " + opened.error().message());
          return opened.error().outermost().context("Failed to open browser");
        }
        logger::info(kOneNoteModule, "Opened page in browser: " + url);
        // The command has no value to give, so success is a JSON null.
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"pageId"});

  registry.add(
      "onenote_list_notebooks", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return note_no_store();
        return note_answer(op::list_notebooks(*s->store));
      },
      State<state::AppState>{"state"});

  registry.add(
      "onenote_fetch_notebooks", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t) -> CommandResult {
        if (!s->store) return note_no_store();
        // The connector is called at once here, because fetch_notebooks takes a ready client and
        // not a connector. A missing sign-in is therefore answered before the service is entered.
        auto client = note_connector(s, t)();
        if (!client.ok()) {
          logger::error(kOneNoteModule, "Failed to get access token: " + client.error().message());
          return note_plain(client.error());
        }
        // The current time is passed in as whole Unix seconds.
        return note_answer(op::fetch_notebooks(*s->store, *client, core::Instant::now().unix_seconds()));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "onenote_get_sections", CommandMode::Task,
      [](AppStatePtr s, std::string notebook_id) -> CommandResult {
        if (!s->store) return note_no_store();
        return note_answer(op::list_sections(*s->store, notebook_id));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"notebookId"});

  registry.add(
      "onenote_rag_search", CommandMode::Task,
      [](AppStatePtr s, std::string query) -> CommandResult {
        if (!s->store) return note_no_store();
        logger::info("onenote_rag_search", fmt::format("Query: '{}' (using OneNoteSearchService)", query));
        // The hybrid search is handed over as the state holds it. onenote_fts_search passes a null
        // pointer in its place and calls search_fts_only, so the text search does not depend on
        // it.
        search::OneNoteSearchService service(20, *s->store, s->hybrid_search);
        auto found = service.search(query);
        if (!found.ok()) return found.error().outermost().context("RAG search failed");
        logger::info("onenote_rag_search", fmt::format("Returning {} search results", found->hits.size()));
        return note_search_results(found->hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"});

  registry.add(
      "onenote_fts_search", CommandMode::Task,
      [](AppStatePtr s, std::string query) -> CommandResult {
        if (!s->store) return note_no_store();
        logger::info("onenote_fts_search", fmt::format("Query: '{}' (using OneNoteSearchService)", query));
        search::OneNoteSearchService service(100, *s->store, nullptr);
        // Gives the list of hits itself, while search() in the command above gives a record with
        // the list in its hits field.
        auto found = service.search_fts_only(query);
        if (!found.ok()) return found.error().outermost().context("FTS search failed");
        logger::info("onenote_fts_search", fmt::format("Returning {} unique pages", found->size()));
        return note_search_results(*found);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"});

  registry.add(
      "onenote_rebuild_fts_index", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return note_no_store();
        logger::info("onenote_rebuild_fts_index", "Rebuilding FTS index for existing embeddings");
        return note_answer(op::rebuild_onenote_fts(*s->store));
      },
      State<state::AppState>{"state"});

  registry.add(
      "onenote_check_for_updates", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t) -> CommandResult {
        if (!s->store) return note_no_store();
        return note_answer(op::check_for_updates(*s->store, note_connector(s, t)));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "onenote_sync_incremental", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, std::vector<std::string> page_ids, StrList notebook_ids,
         StrList section_ids) -> CommandResult {
        if (!s->store) return note_no_store();
        // The page ids are a required argument, unlike the two filters, which may be absent and
        // then reach the service as empty optionals.
        return note_answer(op::sync_incremental(note_sync_context(s, t), page_ids, op::PageFilters{notebook_ids, section_ids}));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"},
      Arg<std::vector<std::string>>{"pageIdsToUpdate"}, Arg<StrList>{"notebookIds"}, Arg<StrList>{"sectionIds"});

  registry.add(
      "onenote_cleanup_deleted_pages", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t, StrList section_ids) -> CommandResult {
        if (!s->store) return note_no_store();
        // An absent sectionIds stays an empty optional, so the service can tell "no filter" from
        // an empty list.
        return note_answer(op::cleanup_deleted_pages(*s->store, note_connector(s, t), section_ids));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<StrList>{"sectionIds"});

  registry.add(
      "onenote_validate_citations", CommandMode::Task,
      [](AppStatePtr s, std::vector<std::string> page_ids) -> CommandResult {
        if (!s->store) return note_no_store();
        return op::validate_citations(*s->store, page_ids);
      },
      State<state::AppState>{"state"}, Arg<std::vector<std::string>>{"pageIds"});

  registry.add(
      "onenote_get_page_id", CommandMode::Task,
      [](AppStatePtr s, std::int64_t note_id) -> CommandResult {
        if (!s->store) return note_no_store();
        return op::page_id_of(*s->store, note_id);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"noteId"});

  registry.add(
      "onenote_get_sync_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // The record is copied inside the callback and written as JSON after read has returned, so
        // the callback stays short and no reference to the configuration leaves it.
        config::OneNoteSyncConfig copy;
        s->config->read([&](const config::AppConfig& c) { copy = c.integrations.onenote_sync; });
        return config::write_json(copy);
      },
      State<state::AppState>{"state"});

  registry.add(
      "onenote_update_sync_config", CommandMode::Task,
      [](AppStatePtr s, nlohmann::json raw) -> CommandResult {
        // The argument arrives as raw JSON and is read here, so a record that does not fit is
        // answered with the text from note_read_sync_config. Nothing has been changed at that
        // point.
        VELMOR_ASSIGN_OR_RETURN(config::OneNoteSyncConfig incoming, note_read_sync_config(raw));
        logger::info(kOneNoteModule, "Updating onenote sync config: " + note_config_debug(incoming));
        // Worked out from the incoming list before the save, but used only after it. Without a
        // store the list is empty, and the settings are still saved.
        const std::vector<std::string> disabled =
            s->store ? op::disabled_notebooks(*s->store, incoming.enabled_notebook_ids) : std::vector<std::string>{};
        // Carries the outcome of the save out of the callback below.
        core::Status saved = core::ok();
        s->config->write([&](config::AppConfig& c) {
          c.integrations.onenote_sync = incoming;
          saved = s->config->save(c);
        });
        if (!saved.ok()) return note_plain(saved.error());
        // Has to come after the check of the save. If the data were removed first and the save
        // then failed, notebooks still enabled in the saved settings would have lost their pages.
        if (s->store) op::remove_notebook_data(*s->store, disabled);
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<nlohmann::json>{"config"});
}

}  // namespace velmor::commands
