// The chat commands: threads and messages, sending a message, cancelling a
// turn, answering a tool approval, context items, citation links and the
// slash commands. Thin: the services live in the shared library.

#include "commands/chat_commands.h"
#include "commands/commands.h"

#include "chat/cancellation_map.h"
#include "chat/citation_url.h"
#include "chat/context_items.h"
#include "chat/send_chat.h"
#include "chat/threads.h"
#include "chat/user_commands.h"
#include "chat_kestrun/approvals.h"
#include "commands/command_kit.h"
#include "commands/remote_handles.h"
#include "core/event_sink.h"
#include "remote_config/remote_config.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "telemetry/telemetry_client.h"

namespace velmor::commands {
namespace {

using nlohmann::json;

// Connects the window's chat actions to the chat services: each registration pairs a command name
// and mode with a lambda and the markers that fill the lambda's parameters. The thread and message
// lambdas pass the shared store to a service and turn its value or error into the answer, with
// rows_json shaping lists of rows. Sending takes a wider path: turn_services gathers from the
// application state what a turn may use, and the chat service runs the turn with that bundle and
// the event sink. Cancelling and approving reach a running turn through the same objects that the
// bundle holds.
template <class T>
ordered_json rows_json(const std::vector<T>& rows) {
  // Starts as an explicit array so that no rows answer [] and not null, which is what a
  // default-built ordered_json would give.
  ordered_json out = ordered_json::array();
  // The call is qualified, so the store::to_json overload for T has to be declared by the includes
  // above; one declared later is not found when the template is used.
  for (const T& row : rows) out.push_back(store::to_json(row));
  return out;
}

// What a turn reaches of the running application.
chat::SendChatServices turn_services(const AppStatePtr& s, ipc::AppHandle& app) {
  chat::SendChatServices services;
  services.store = s->store;
  services.config = s->config;
  services.clients = s->client_slot;
  services.tools = s->tools;
  services.approvals = s->approvals;
  services.cancellations = s->chat_cancellations;
  // The callback is set only when there is a telemetry client. It keeps its own handle on the
  // client, so the client lives as long as the turn's services do.
  if (auto client = s->telemetry) {
    services.telemetry = [client](const std::string& type, const json& properties) {
      telemetry::telemetry_enqueue(*client, type, properties);
    };
  }
  auto tokens = app.states().get<state::TokenManagerState>();
  auto remote = app.states().get<state::RemoteConfigStateHandle>();
  // Fetching the models again needs both the tokens and the remote configuration; with either
  // absent, refetch_models stays unset and the turn goes on without it.
  if (tokens && remote) {
    // The handles are built once, while the bundle is made, and not at each refetch; the closure
    // itself captures neither s, tokens nor remote.
    services.refetch_models = [handles = remote_handles(*s, *tokens, *remote)] {
      return remote_config::fetch_remote_config(handles);
    };
  }
  return services;
}

}  // namespace

// Markers and lambda parameters pair up by position, so both lists must change together. The text
// in an Arg is the key of the argument, such as threadId, and has no link to the parameter name
// thread_id but its place.
void register_chat_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "create_chat_thread", CommandMode::Task,
      [](AppStatePtr s, std::string title) -> CommandResult {
        // The new id is answered as a bare number, the form in which the other commands take it
        // back as threadId.
        VELMOR_ASSIGN_OR_RETURN(std::int64_t id, chat::create_chat_thread(*s->store, title));
        return ordered_json(id);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"title"});

  registry.add(
      "get_chat_threads", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto threads, chat::get_chat_threads(*s->store));
        return rows_json(threads);
      },
      State<state::AppState>{"state"});

  registry.add(
      "get_thread_messages", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto messages, chat::get_thread_messages(*s->store, thread_id));
        return rows_json(messages);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"});

  registry.add(
      "get_thread_trace_status", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id) -> CommandResult {
        // There is no error branch here: what the service returns is turned straight into the
        // answer.
        return ordered_json(chat::get_thread_trace_status(*s->store, thread_id));
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"});

  registry.add(
      "send_chat", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id, std::string message, std::optional<std::string> pinned_context,
         std::optional<std::vector<std::string>> attached_files, std::optional<json> context_items_meta,
         std::optional<json> generation_config, std::optional<bool> voice_mode, ipc::AppHandle& app) -> CommandResult {
        chat::SendChatRequest request;
        request.thread_id = thread_id;
        request.message = std::move(message);
        request.pinned_context = std::move(pinned_context);
        // No attachments become an empty list, and a missing voiceMode below becomes false. Pinned
        // context, item metadata and generation config stay optional, so the service can still
        // tell absent from given.
        request.attached_files = attached_files.value_or(std::vector<std::string>{});
        request.context_items_meta = std::move(context_items_meta);
        request.generation_config = std::move(generation_config);
        request.voice_mode = voice_mode.value_or(false);
        // The services are gathered anew for each call, so a turn works with the handles the state
        // holds at its start.
        return chat::send_chat(turn_services(s, app), std::move(request), app.events());
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"}, Arg<std::string>{"message"},
      Arg<std::optional<std::string>>{"pinnedContext"}, Arg<std::optional<std::vector<std::string>>>{"attachedFiles"},
      Arg<std::optional<json>>{"contextItemsMeta"}, Arg<std::optional<json>>{"generationConfig"},
      Arg<std::optional<bool>>{"voiceMode"}, AppParam{});
  // A turn streams for as long as the model answers.
  registry.run_on_own_thread("send_chat");

  registry.add(
      "cancel_chat", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id) -> CommandResult {
        // Cancelling goes by thread id, so the page needs no id of the turn, and the answer is
        // null whatever the map finds. Since send_chat has a thread of its own, this command can
        // run while the turn still streams.
        s->chat_cancellations->cancel(thread_id);
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"});

  registry.add(
      "respond_to_tool_approval", CommandMode::Task,
      [](AppStatePtr s, std::string approval_id, std::string decision) -> CommandResult {
        // Parsing comes first: a decision the parser refuses returns its error before the
        // approvals are touched.
        VELMOR_ASSIGN_OR_RETURN(chat_kestrun::ApprovalDecision parsed, chat_kestrun::parse_approval_decision(decision));
        // The approvals get both the parsed decision and the text as the page sent it.
        s->approvals->respond(approval_id, parsed, decision);
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"approvalId"}, Arg<std::string>{"decision"});

  registry.add(
      "fetch_context_items", CommandMode::Task,
      [](AppStatePtr s, TokenStatePtr, json items) -> CommandResult {
        return chat::to_json(chat::fetch_context_items(*s->store, items));
      },
      State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"}, Arg<json>{"items"});

  registry.add(
      "resolve_citation_url", CommandMode::Task,
      [](AppStatePtr s, std::string citation_type, std::string citation_id) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(std::string url, chat::resolve_citation_url(*s->store, citation_type, citation_id));
        return ordered_json(url);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"citationType"}, Arg<std::string>{"citationId"});

  register_embedding_commands(registry);  // 19 to 24 sit between the chat commands

  registry.add(
      "rename_chat_thread", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id, std::string new_title) -> CommandResult {
        // The service has no value to give, so null_or_error answers null on success and the error
        // otherwise.
        return null_or_error(chat::rename_chat_thread(*s->store, thread_id, new_title));
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"}, Arg<std::string>{"newTitle"});

  registry.add(
      "delete_chat_thread", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id) -> CommandResult {
        return null_or_error(chat::delete_chat_thread(*s->store, thread_id));
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"});

  registry.add(
      "export_chat_thread", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(std::string doc, chat::export_chat_thread(*s->store, thread_id));
        // The export goes back as one JSON string, to be used as text and not as a nested record.
        return ordered_json(doc);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"});

  registry.add(
      "execute_user_command", CommandMode::Task,
      [](AppStatePtr s, std::int64_t thread_id, std::string command_text) -> CommandResult {
        // chat::CommandResult is what a slash command yields, not the ipc type this lambda
        // returns; the prefix keeps the two apart, so it must stay.
        VELMOR_ASSIGN_OR_RETURN(chat::CommandResult result,
                                chat::execute_user_command(*s->store, thread_id, command_text));
        return chat::to_json(result);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"threadId"}, Arg<std::string>{"commandText"});

  registry.add(
      "get_available_user_commands", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::int64_t> thread_id) -> CommandResult {
        // The thread id may be missing, so the commands can be listed without a thread; the
        // optional is passed on as it came.
        return chat::to_json(chat::get_available_user_commands(*s->store, thread_id));
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::int64_t>>{"threadId"});
}

}  // namespace velmor::commands
