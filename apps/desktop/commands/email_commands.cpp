// The mail commands of the window: live browsing and search over Graph,
// the mail view's own sync, the sync settings and status, on-demand
// embeddings and the local searches.

#include "auth/settings.h"
#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/json_tables.h"
#include "core/json_record.h"
#include "core/text.h"
#include "logger/logger.h"
#include "pipeline_runner/pipeline_runner.h"
#include "search/hybrid_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "sync_v2/email/mail_service.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace velmor::commands {
namespace {

namespace mail = sync_v2::email;
using microsoft_search::MicrosoftSearchClient;

// Serves the mail views from two sources: live requests to Microsoft Graph and the mail kept in
// the local store. Live commands get their client from client_for and shape what it returns with
// the mail helpers; local ones work on the store alone. The sync commands join the two, bringing
// mail into the store with the token manager and an embedder from pipeline_embedder when one can
// be built. Pointers in the state may be null, so a command tests those it dereferences and
// answers with a plain text when one is missing.
constexpr std::string_view kEmailModule = mail::kMailLogModule;

// The `params` of the paginated search: the text and the filters.
struct EmailSearchArgs {
  // These five may be left out of the JSON and then stay nullopt. The two dates are kept as text
  // and handed on without being parsed here.
  std::optional<std::string> query;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> received_after;
  std::optional<std::string> received_before;
  // The table below marks both switches as required, so false is only the value before reading: a
  // page that leaves one out gets an error, not an unfiltered search.
  bool unread_only = false;
  bool has_attachments = false;

  // The reading rules for the params argument. Its keys are written with underscores, such as
  // received_after, while the arguments beside it use forms like maxResults; a new filter needs a
  // field and a row here.
  static const core::json::Record<EmailSearchArgs>& json_table() {
    // Built once, at the first call, and shared from then on; the language makes that first build
    // safe across threads, and the returned reference stays valid for the rest of the run.
    static const auto table = core::json::Record<EmailSearchArgs>("EmailSearchParams")
                                  .optional("query", &EmailSearchArgs::query)
                                  .optional("from", &EmailSearchArgs::from)
                                  .optional("to", &EmailSearchArgs::to)
                                  .optional("received_after", &EmailSearchArgs::received_after)
                                  .optional("received_before", &EmailSearchArgs::received_before)
                                  .required("unread_only", &EmailSearchArgs::unread_only)
                                  .required("has_attachments", &EmailSearchArgs::has_attachments);
    return table;
  }
};

// A client that asks the token manager at each request, so a token Graph
// refuses before its expiry is renewed; the token's failure text is the answer.
core::Result<MicrosoftSearchClient> client_for(const TokenStatePtr& tokens, const std::string& graph_base) {
  // No manager is answered with the text of a missing login, the same one the sync commands give,
  // so the page has a single case to handle.
  if (!tokens->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
  // The token itself is dropped. Asking for it now makes a missing or failed login end the command
  // here, with the token's own error, before a Graph request is tried.
  VELMOR_TRY(tokens->manager->get_token());
  return MicrosoftSearchClient::with_token_provider(tokens->manager, graph_base);
}

// One wording for a missing store. Callers test the pointer and return this before they
// dereference it.
core::Error no_store() { return core::Error("Database not available"); }

// The text query handed on: trimmed, neither empty nor "*".
std::optional<std::string> text_query(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const std::string_view t = core::trim(*query);
  if (t.empty() || t == "*") return std::nullopt;
  // Trimming serves only the tests above; the text goes on as it was typed. So " * " counts as no
  // query, while " invoice " keeps its spaces.
  return *query;
}

// An absent value and zero both pass. The live commands convert these numbers to unsigned
// afterwards, where -1 would turn into 4294967295, so the test has to come before the conversion.
core::Status not_negative(std::string_view key, std::optional<std::int32_t> value) {
  if (value && *value < 0) return core::Error(fmt::format("{} must not be negative: {}", key, *value));
  return core::ok();
}

// Shared by email_get_mailbox_info and email_refresh_folders, which differ only in what they log.
// It asks Graph each time and writes nothing to the store.
CommandResult mailbox_info(const TokenStatePtr& tokens, const std::string& graph_base) {
  logger::info(kEmailModule, "Getting mailbox info");
  VELMOR_ASSIGN_OR_RETURN(auto client, client_for(tokens, graph_base));
  auto info = client.get_mailbox_info();
  if (!info.ok()) {
    logger::error(kEmailModule, "Failed to get mailbox info: " + info.error().full_message());
    // The log line has the bare error, while the page gets it with a context for the user in
    // front.
    return info.error().context("Error al cargar información del buzón");
  }
  logger::info(kEmailModule, fmt::format("Mailbox info loaded: {} ({} messages, {} unread)", info->email,
                                         info->total_messages, info->unread_messages));
  return mail::mailbox_stats_json(*info);
}

// Only an absolute https address is handed to the opener.
bool is_https_link(std::string_view link) {
  return core::to_ascii_lower(link.substr(0, 8)) == "https://" && link.size() > 8 && shell::is_openable_link(link);
}

// The pipeline's embedder of one pending record, built as a pipeline run
// builds it, so the view's sync indexes its mail as the pipeline does; none
// while the pipeline cannot be built (no model yet): the mail then waits,
// pending, for the next run.
std::optional<pipeline::EmbedJob> pipeline_embedder(ipc::AppHandle& app, const state::AppState& s) {
  auto pipeline_state = app.states().get<state::PipelineState>();
  if (!pipeline_state) return std::nullopt;
  // The builder runs only when the cell has nothing yet. A sync that comes before the first
  // pipeline run therefore builds the components, and the run finds them in the same cell.
  auto built = pipeline_state->cell.get_or_try_init(
      [&] { return pipeline_runner::init_pipeline_components(s, *pipeline_state); });
  // Logged as information and not as an error, because the sync goes on without an embedder.
  if (!built.ok()) {
    logger::info(kEmailModule, "Synced mail left for the pipeline to index: " + built.error().full_message());
    return std::nullopt;
  }
  return pipeline::processor_embed_job((*built)->processor);
}

// Copies the switches out inside the configuration's read call, so a sync works with one fixed set
// even if the settings change meanwhile. Without a configuration the defaults of EmailSyncConfig
// apply.
config::EmailSyncConfig email_switches(const state::AppState& s) {
  config::EmailSyncConfig c;
  if (s.config) s.config->read([&](const config::AppConfig& app) { c = app.integrations.email_sync; });
  return c;
}

}  // namespace

// Markers fill the lambda's parameters by position, so AppParam, State and Arg may be mixed freely
// as long as both lists agree; email_search, for one, takes the token manager last.
void register_email_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "email_search", CommandMode::Task,
      [](AppStatePtr s, std::string query, std::optional<std::int32_t> max, TokenStatePtr t) -> CommandResult {
        // Logged before the checks, so a refused call leaves a trace too. The limit is widened to
        // 64 bits only for the log.
        logger::info(kEmailModule, fmt::format("Searching emails: query='{}', max_results={}", query,
                                               core::debug_optional(max ? std::optional<std::int64_t>(*max)
                                                                        : std::optional<std::int64_t>())));
        // The checks that cost nothing come first; building the client may have to obtain a token.
        VELMOR_TRY(not_negative("maxResults", max));
        if (!s->store) return no_store();
        VELMOR_ASSIGN_OR_RETURN(auto client, client_for(t, state::graph_base_of(s.get())));
        // A blank query or "*" becomes nullopt, which asks for messages without a search text. A
        // missing limit stays missing, so the page size is left to the client.
        auto found = client.search_messages(text_query(query), std::nullopt,
                                            max ? std::optional<std::uint32_t>(*max) : std::nullopt, std::nullopt);
        if (!found.ok()) {
          logger::error(kEmailModule, "Search failed: " + found.error().full_message());
          return found.error().context("Error de búsqueda");
        }
        logger::info(kEmailModule, fmt::format("Search complete: {} emails found", found->messages.size()));
        // No next offset is given even when there is more: this command takes no skip, so paging
        // belongs to email_search_paginated. The store is needed here because the summaries are
        // built with it.
        return mail::search_result_json(mail::build_email_summaries(*s->store, found->messages), found->total,
                                        found->has_more, std::nullopt);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"}, Arg<std::optional<std::int32_t>>{"maxResults"},
      State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_search_paginated", CommandMode::Task,
      [](AppStatePtr s, EmailSearchArgs params, std::int32_t skip, std::optional<std::int32_t> max,
         TokenStatePtr t) -> CommandResult {
        logger::info(kEmailModule,
                     fmt::format("Paginated search: query={}, skip={}, max={}", core::debug_optional(params.query),
                                 skip,
                                 core::debug_optional(max ? std::optional<std::int64_t>(*max)
                                                          : std::optional<std::int64_t>())));
        VELMOR_TRY(not_negative("skip", skip));
        // Both numbers have to pass before the casts to unsigned further down.
        VELMOR_TRY(not_negative("maxResults", max));
        if (!s->store) return no_store();
        VELMOR_ASSIGN_OR_RETURN(auto client, client_for(t, state::graph_base_of(s.get())));
        std::optional<microsoft_search::EmailSearchParams> filters;
        // Filters are passed only when at least one is set; otherwise the client gets nullopt. The
        // values below go in by position, so their order has to follow the fields of
        // EmailSearchParams, and the lone nullopt fills the one this command does not offer.
        if (params.from || params.to || params.received_after || params.received_before || params.unread_only ||
            params.has_attachments)
          filters = microsoft_search::EmailSearchParams{params.from,           params.to,
                                                        params.received_after, params.received_before,
                                                        std::nullopt,          params.unread_only,
                                                        params.has_attachments};
        // A missing limit means 50 here, a fixed value, because the next offset is worked out from
        // it.
        const std::int32_t page = max.value_or(50);
        auto found = client.search_messages(text_query(params.query), filters, static_cast<std::uint32_t>(page),
                                            static_cast<std::uint32_t>(skip));
        if (!found.ok()) {
          logger::error(kEmailModule, "Paginated search failed: " + found.error().full_message());
          return found.error().context("Error de búsqueda");
        }
        std::optional<std::int64_t> next;
        // The step is the page size, but at most 50: skip 100 with max 20 gives 120, with max 200
        // it gives 150. Widening skip first keeps a sum near the 32-bit limit from overflowing.
        // Without more mail next stays empty, which tells the page to stop.
        if (found->has_more) next = static_cast<std::int64_t>(skip) + std::min<std::int32_t>(page, 50);
        logger::info(kEmailModule, fmt::format("Paginated search complete: {} emails (total: {}, has_more: {})",
                                               found->messages.size(), found->total, found->has_more));
        return mail::search_result_json(mail::build_email_summaries(*s->store, found->messages), found->total,
                                        found->has_more, next);
      },
      State<state::AppState>{"state"}, Arg<EmailSearchArgs>{"params"}, Arg<std::int32_t>{"skip"},
      Arg<std::optional<std::int32_t>>{"maxResults"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_get_content", CommandMode::Task,
      [](ipc::AppHandle& app, std::string message_id, TokenStatePtr t) -> CommandResult {
        logger::info(kEmailModule, "Getting email content: " + message_id);
        // The application state is looked up for the Graph address alone; the message is read live
        // and no store is needed.
        VELMOR_ASSIGN_OR_RETURN(auto client,
                                client_for(t, state::graph_base_of(app.states().get<state::AppState>().get())));
        auto message = client.get_message(message_id);
        if (!message.ok()) {
          logger::error(kEmailModule, "Failed to get email: " + message.error().full_message());
          return message.error().context("Error al cargar correo");
        }
        // Converted once from Graph's form, so the log line and the answer are taken from the same
        // record.
        const auto full = microsoft_search::graph_message_into_email(*message);
        logger::info(kEmailModule, "Email loaded: " + full.subject);
        return mail::email_full_json(full);
      },
      AppParam{}, Arg<std::string>{"messageId"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_get_mailbox_info", CommandMode::Task,
      [](ipc::AppHandle& app, TokenStatePtr t) -> CommandResult {
        return mailbox_info(t, state::graph_base_of(app.states().get<state::AppState>().get()));
      },
      AppParam{}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_get_folder_messages", CommandMode::Task,
      [](AppStatePtr s, std::string folder_id, std::optional<std::int32_t> skip_arg, std::optional<std::int32_t> max_arg,
         TokenStatePtr t) -> CommandResult {
        // Absent values pass this check and get their defaults just below.
        VELMOR_TRY(not_negative("skip", skip_arg));
        VELMOR_TRY(not_negative("maxResults", max_arg));
        const std::int32_t skip = skip_arg.value_or(0);
        // At most 50 messages are asked for: 20 stays 20, while 80 and a missing limit both become
        // 50.
        const std::int32_t max = max_arg && *max_arg < 50 ? *max_arg : 50;
        logger::info(kEmailModule, fmt::format("Getting messages from folder: {}, skip={}, max={}", folder_id, skip, max));
        if (!s->store) return no_store();
        VELMOR_ASSIGN_OR_RETURN(auto client, client_for(t, state::graph_base_of(s.get())));
        auto page = client.get_folder_messages(folder_id, static_cast<std::uint32_t>(skip),
                                               static_cast<std::uint32_t>(max));
        if (!page.ok()) {
          logger::error(kEmailModule, "Failed to get folder messages: " + page.error().full_message());
          return page.error().context("Error al cargar mensajes");
        }
        logger::info(kEmailModule, fmt::format("Loaded {} messages from folder (total: {}, has_more: {})",
                                               page->messages.size(), page->total, page->has_more));
        std::optional<std::int64_t> next;
        // max is already capped, so it can be added as it is: skip 50 with max 20 gives 70. The
        // sum is made in 64 bits.
        if (page->has_more) next = static_cast<std::int64_t>(skip) + max;
        return mail::search_result_json(mail::build_email_summaries(*s->store, page->messages), page->total,
                                        page->has_more, next);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderId"}, Arg<std::optional<std::int32_t>>{"skip"},
      Arg<std::optional<std::int32_t>>{"maxResults"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_refresh_folders", CommandMode::Task,
      [](ipc::AppHandle& app, TokenStatePtr t) -> CommandResult {
        logger::info(kEmailModule, "Refreshing mailbox folders (auto-sync)");
        return mailbox_info(t, state::graph_base_of(app.states().get<state::AppState>().get()));
      },
      AppParam{}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_get_web_link", CommandMode::Task,
      [](ipc::AppHandle& app, TokenStatePtr t, std::string message_id) -> CommandResult {
        // The id is cut to 20 characters for the log alone; the request uses all of it.
        logger::info(kEmailModule,
                     fmt::format("Getting web link for email: {}", core::truncate_chars(message_id, 20)));
        VELMOR_ASSIGN_OR_RETURN(auto client,
                                client_for(t, state::graph_base_of(app.states().get<state::AppState>().get())));
        auto message = client.get_message(message_id);
        if (!message.ok()) return message.error().context("Error fetching email");
        // A message without a link is answered as an error, so the page never has to handle a null
        // link.
        if (!message->web_link) return core::Error("Email does not have a web link");
        return ordered_json(*message->web_link);
      },
      AppParam{}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"messageId"});

  registry.add(
      "email_open_message", CommandMode::Task,
      [](AppStatePtr s, std::int64_t numeric_id) -> CommandResult {
        logger::info(kEmailModule, fmt::format("Opening email by numeric_id: {}", numeric_id));
        if (!s->store) return no_store();
        // There are two ways to fail: a failed lookup returns from this line, while a lookup that
        // finds nothing gives an empty link, handled next. The id is the store's number, not
        // Graph's message id.
        VELMOR_ASSIGN_OR_RETURN(auto link, mail::stored_web_link(*s->store, numeric_id));
        if (!link) {
          logger::warn(kEmailModule, fmt::format("Email not found with numeric_id: {}", numeric_id));
          return core::Error("Email not found");
        }
        // Only a stored absolute https address reaches the opener.
        if (!is_https_link(*link)) {
          logger::warn(kEmailModule, "Email found but has no web_link");
          return core::Error("Email does not have a web link");
        }
        logger::info(kEmailModule, "Opening email URL: " + *link);
        // The same text goes to the log and to the page, so a report from a user can be matched to
        // its log line.
        if (auto opened = shell::open_link(*link); !opened.ok()) {
          const std::string text = "Failed to open browser: " + opened.error().message();
          logger::error(kEmailModule, text);
          return core::Error(text);
        }
        // Null tells that the link was handed to the opener, not that a page has loaded.
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"numericId"});

  registry.add(
      "email_get_sync_status", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr t) -> CommandResult {
        if (!s->store) return no_store();
        // A missing token manager is no reason to refuse here: it is passed on as a null pointer,
        // and the status service answers for that case too.
        return mail::sync_status(*s->store, t->manager.get(), state::graph_base_of(s.get()));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "email_get_sync_status_local", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        // Takes only the store, so this status can be had without a login or a request to Graph.
        return mail::sync_status_local(*s->store);
      },
      State<state::AppState>{"state"});

  registry.add(
      "email_get_sync_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // Either one missing is answered with the text for the store, since both are needed to put
        // the settings together.
        if (!s->store || !s->config) return no_store();
        return mail::sync_config(*s->config, *s->store);
      },
      State<state::AppState>{"state"});

  registry.add(
      "email_update_sync_config", CommandMode::Task,
      [](AppStatePtr s, config::EmailSyncConfig values) -> CommandResult {
        // The switches are written to the configuration alone, so the store is not tested.
        if (!s->config) return core::Error("Configuration not available");
        return null_or_error(mail::update_sync_config(*s->config, values));
      },
      State<state::AppState>{"state"}, Arg<config::EmailSyncConfig>{"config"});

  registry.add(
      "email_set_folder_sync", CommandMode::Task,
      [](AppStatePtr s, std::string folder_id, bool sync_enabled, bool include_in_rag) -> CommandResult {
        if (!s->store) return no_store();
        // Without a configuration the choice is written to the store only; with one, the service
        // gets both so that it can record the choice in each.
        if (!s->config) return null_or_error(mail::set_folder_sync(*s->store, folder_id, sync_enabled, include_in_rag));
        return null_or_error(mail::choose_folder_sync(*s->config, *s->store, folder_id, sync_enabled, include_in_rag));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderId"}, Arg<bool>{"syncEnabled"},
      Arg<bool>{"includeInRag"});

  registry.add(
      "email_sync_folder", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, TokenStatePtr t, std::string folder_id,
         std::optional<std::int32_t> max) -> CommandResult {
        if (!s->store) return no_store();
        // Tested here because the sync takes the manager itself, dereferenced below, and does not
        // go through client_for.
        if (!t->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
        // Kept in a local since the sync gets a plain pointer to it, which must stay valid for the
        // whole call. Null stands for no embedder.
        const auto index = pipeline_embedder(app, *s);
        VELMOR_ASSIGN_OR_RETURN(std::uint64_t n,
                                mail::sync_mail_folder(s->store, *t->manager, state::graph_base_of(s.get()),
                                                       folder_id, max, core::system_clock(),
                                                       index ? &*index : nullptr));
        return ordered_json(n);
      },
      AppParam{}, State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"},
      Arg<std::string>{"folderId"}, Arg<std::optional<std::int32_t>>{"maxEmails"});

  registry.add(
      "email_sync_all", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, TokenStatePtr t) -> CommandResult {
        if (!s->store) return no_store();
        // The full sync also needs the task manager, which the sync of one folder does not take.
        // Each missing part has its own text, and the dereferences below rely on these tests.
        if (!s->tasks) return core::Error("Task manager not available");
        if (!t->manager) return core::Error(auth::TokenError(auth::TokenError::Kind::NotAuthenticated).display_text());
        const auto index = pipeline_embedder(app, *s);
        // The switches are read once, as the sync starts; a change made while it runs counts from
        // the next one.
        VELMOR_ASSIGN_OR_RETURN(std::uint64_t n,
                                mail::sync_all_mail(s->store, *t->manager, state::graph_base_of(s.get()), *s->tasks,
                                                    email_switches(*s), core::system_clock(),
                                                    index ? &*index : nullptr));
        return ordered_json(n);
      },
      AppParam{}, State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});
  // A full sync lasts as long as all its folders.
  registry.run_on_own_thread("email_sync_all");

  registry.add(
      "email_get_local_emails", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::string> folder_id, std::optional<std::int32_t> skip,
         std::optional<std::int32_t> limit) -> CommandResult {
        if (!s->store) return no_store();
        // Folder, skip and limit are handed on as optionals, so what a missing one means is
        // settled by the service.
        return mail::local_emails(*s->store, folder_id, skip, limit);
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::string>>{"folderId"},
      Arg<std::optional<std::int32_t>>{"skip"}, Arg<std::optional<std::int32_t>>{"limit"});

  registry.add(
      "email_set_history_days", CommandMode::Task,
      [](AppStatePtr s, std::int32_t days) -> CommandResult {
        if (!s->store) return no_store();
        return null_or_error(mail::set_history_days(*s->store, days));
      },
      State<state::AppState>{"state"}, Arg<std::int32_t>{"days"});

  registry.add(
      "email_generate_folder_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::string folder_id) -> CommandResult {
        if (!s->store) return no_store();
        // The embedding service may be missing: its pointer is then null and is passed on without
        // a test here, as in the other commands that make embeddings. Any error of the service
        // ends the command.
        VELMOR_ASSIGN_OR_RETURN(auto n, mail::generate_folder_email_embeddings(*s->store, s->embeddings.get(), folder_id));
        return ordered_json(n);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderId"});

  registry.add(
      "email_generate_all_embeddings", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        VELMOR_ASSIGN_OR_RETURN(auto n, mail::generate_all_email_embeddings(*s->store, s->embeddings.get()));
        return ordered_json(n);
      },
      State<state::AppState>{"state"});

  registry.add(
      "email_regenerate_all_embeddings", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        // Separate from email_generate_all_embeddings so that the page has to ask for a rebuild by
        // name; the store and the embedding service are passed the same way.
        VELMOR_ASSIGN_OR_RETURN(auto n, mail::regenerate_all_email_embeddings(*s->store, s->embeddings.get()));
        return ordered_json(n);
      },
      State<state::AppState>{"state"});

  registry.add(
      "email_delete_folder_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::string folder_id) -> CommandResult {
        if (!s->store) return no_store();
        // What the service returns is the answer as it stands, with no error branch; the same
        // holds for deleting the embeddings of one message.
        return ordered_json(mail::delete_folder_email_embeddings(*s->store, folder_id));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"folderId"});

  registry.add(
      "email_rebuild_fts", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        logger::info(kEmailModule, "Rebuilding email FTS index");
        if (!s->store) return no_store();
        // Works on the stored mail alone, so the index can be rebuilt without a login.
        VELMOR_ASSIGN_OR_RETURN(auto n, mail::kEmailIndex.rebuild_fts(*s->store));
        return ordered_json(n);
      },
      State<state::AppState>{"state"});

  registry.add(
      "email_set_rag_enabled", CommandMode::Task,
      [](AppStatePtr s, std::string message_id, bool enabled) -> CommandResult {
        if (!s->store) return no_store();
        return null_or_error(mail::set_email_rag_enabled(*s->store, message_id, enabled));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"messageId"}, Arg<bool>{"enabled"});

  registry.add(
      "email_generate_single_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::string message_id) -> CommandResult {
        if (!s->store) return no_store();
        // Here mail is named by its message id, not by the number email_open_message takes.
        VELMOR_ASSIGN_OR_RETURN(auto n,
                                mail::generate_single_email_embeddings(*s->store, s->embeddings.get(), message_id));
        return ordered_json(n);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"messageId"});

  registry.add(
      "email_delete_single_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::string message_id) -> CommandResult {
        if (!s->store) return no_store();
        return ordered_json(mail::delete_single_email_embeddings(*s->store, message_id));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"messageId"});

  registry.add(
      "email_has_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::string message_id) -> CommandResult {
        if (!s->store) return no_store();
        // A failed lookup is an error and never a false, so the page can tell "none yet" from
        // "unknown".
        VELMOR_ASSIGN_OR_RETURN(bool has, mail::email_has_embeddings(*s->store, message_id));
        return ordered_json(has);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"messageId"});

  registry.add(
      "email_fts_search", CommandMode::Task,
      [](AppStatePtr s, std::string query, std::optional<std::int32_t> limit) -> CommandResult {
        if (!s->store) return no_store();
        // Text search needs the store alone and no embedding service, so it also finds mail that
        // has no embeddings.
        VELMOR_ASSIGN_OR_RETURN(auto hits, mail::email_fts_query(*s->store, query, limit));
        return mail::to_json(hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"}, Arg<std::optional<std::int32_t>>{"limit"});

  registry.add(
      "email_rag_search", CommandMode::Task,
      [](AppStatePtr s, std::string query, std::optional<std::int32_t> limit) -> CommandResult {
        if (!s->store) return no_store();
        // Null when there is no hybrid search or when it keeps no vectors in memory; the search
        // below accepts either case. The pointer is only borrowed for this call and must not be
        // kept.
        search::InMemoryVectors* memory = s->hybrid_search ? s->hybrid_search->vectors().memory().get() : nullptr;
        VELMOR_ASSIGN_OR_RETURN(auto hits,
                                mail::email_rag_search(*s->store, s->embeddings.get(), query, limit, memory));
        return mail::to_json(hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"}, Arg<std::optional<std::int32_t>>{"limit"});
}

}  // namespace velmor::commands
