// The model selection and custom model commands. Thin: the services live in
// the model-client library. Entries go to the page with their keys masked.

#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "llm_client/model_service.h"
#include "state/app_state.h"
#include "telemetry/telemetry_client.h"

#include <memory>
#include <optional>
#include <string>

namespace velmor::commands {
namespace {

// The services' view of the application state.
struct Context {
  // Dereferences config and client_slot without a check, so both must be set before a model
  // command runs. The two hooks may be empty. It is cheap enough to build for each call, which
  // also picks up the state's current telemetry and ready objects.
  explicit Context(const state::AppState& s)
      : ctx{*s.config, *s.client_slot, telemetry_hook(s), ready_hook(s)} {}

  // Without telemetry the hook is empty, not a function that does nothing, so whoever calls it has
  // to test it first.
  static llm_client::TelemetryHook telemetry_hook(const state::AppState& s) {
    if (!s.telemetry) return {};
    // The lambda holds its own copy of the client pointer, so a hook kept longer than this Context
    // still has a live client. The properties are moved on to avoid copying the JSON.
    return [client = s.telemetry](std::string_view event, nlohmann::json properties) {
      telemetry::telemetry_enqueue(*client, event, std::move(properties));
    };
  }
  // Follows the same pattern as the telemetry hook: empty when there is nothing to notify,
  // otherwise sharing ownership of the object it calls.
  static std::function<void()> ready_hook(const state::AppState& s) {
    if (!s.model_ready) return {};
    return [ready = s.model_ready] { ready->notify_ready(); };
  }

  // For a temporary Context: valid until the end of the full expression.
  llm_client::ModelCommandsContext& get() { return ctx; }

  // Commands with a named Context pass this member directly. On a temporary the member would be an
  // rvalue, which cannot bind to a non-const reference; get() returns an lvalue and so makes the
  // one-line calls possible.
  llm_client::ModelCommandsContext ctx;
};

// Accepts a null state or a state without a manager and then returns the struct with its defaults.
// When a manager exists it is always handed over, and has_tokens says whether it has an auth
// client. No token is requested here, so a positive flag does not prove that one can be obtained.
llm_client::BackendSignIn sign_in_of(const std::shared_ptr<state::TokenManagerState>& tokens) {
  llm_client::BackendSignIn out;
  if (tokens && tokens->manager) {
    out.tokens = tokens->manager;
    out.has_tokens = tokens->manager->has_auth_client();
  }
  return out;
}

// Turns a missing entry into JSON null. A present one goes through model_entry_for_ui, never
// straight to JSON, since that is the step that masks the key.
ordered_json entry_answer(const std::optional<config::AIModelEntry>& entry) {
  return entry ? llm_client::model_entry_for_ui(*entry) : ordered_json(nullptr);
}

}  // namespace

// Plain reads use a temporary Context inside one expression, while commands that change something
// keep a named one for the length of the call. The sign-in is passed only where a client may have
// to be built for a routed model: the two switches and the delete.
void register_model_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_llm_provider", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ordered_json(llm_client::get_llm_provider(Context(*s).get())); },
      State<state::AppState>{"state"});

  registry.add(
      "get_active_llm_provider", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // The temporary Context is gone after this line; from here on only the returned result is
        // used.
        auto provider = llm_client::get_active_llm_provider(Context(*s).get());
        if (!provider.ok()) return provider.error();
        return ordered_json(*provider);
      },
      State<state::AppState>{"state"});

  registry.add(
      "switch_azure_model", CommandMode::Task,
      [](std::string model, AppStatePtr s, TokenStatePtr tokens) -> CommandResult {
        Context c(*s);
        return null_or_error(llm_client::switch_azure_model(c.ctx, model, sign_in_of(tokens)));
      },
      Arg<std::string>{"model"}, State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "get_azure_model", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return ordered_json(llm_client::get_azure_model(Context(*s).get())); },
      State<state::AppState>{"state"});

  registry.add(
      "get_system_ai_models", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        return llm_client::model_entries_for_ui(llm_client::get_system_ai_models(Context(*s).get()));
      },
      State<state::AppState>{"state"});

  registry.add(
      "get_custom_ai_models", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        return llm_client::model_entries_for_ui(llm_client::get_custom_ai_models(Context(*s).get()));
      },
      State<state::AppState>{"state"});

  registry.add(
      "add_custom_ai_model", CommandMode::Task,
      [](std::string name, std::string provider, std::string endpoint, std::string api_key, std::string model_id,
         std::optional<bool> reasoning, AppStatePtr s) -> CommandResult {
        Context c(*s);
        // The braces fill the fields by position, and five of them are strings, so a swapped pair
        // would still compile. Keep the order name, provider, endpoint, key, model id, reasoning.
        // A missing supportsReasoning counts as false.
        auto entry = llm_client::add_custom_ai_model(
            c.ctx, {std::move(name), std::move(provider), std::move(endpoint), std::move(api_key),
                    std::move(model_id), reasoning.value_or(false)});
        if (!entry.ok()) return entry.error();
        // The new entry goes back to the page, so it too must pass through the masking function
        // although the page has just sent the key.
        return llm_client::model_entry_for_ui(*entry);
      },
      Arg<std::string>{"name"}, Arg<std::string>{"provider"}, Arg<std::string>{"endpoint"},
      Arg<std::string>{"apiKey"}, Arg<std::string>{"modelId"}, Arg<std::optional<bool>>{"supportsReasoning"},
      State<state::AppState>{"state"});

  registry.add(
      "update_custom_ai_model", CommandMode::Task,
      [](std::string id, std::string name, std::string provider, std::string endpoint,
         std::optional<std::string> api_key, std::string model_id, std::optional<bool> reasoning,
         AppStatePtr s) -> CommandResult {
        Context c(*s);
        // The key stays optional on its way to the service, which can then tell an omitted key
        // from a supplied one. Reasoning has no such third state: leaving it out sends false, not
        // the stored value.
        auto entry = llm_client::update_custom_ai_model(
            c.ctx, id,
            {std::move(name), std::move(provider), std::move(endpoint), std::move(api_key), std::move(model_id),
             reasoning.value_or(false)});
        if (!entry.ok()) return entry.error();
        return llm_client::model_entry_for_ui(*entry);
      },
      Arg<std::string>{"id"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"}, Arg<std::string>{"endpoint"},
      Arg<std::optional<std::string>>{"apiKey"}, Arg<std::string>{"modelId"},
      Arg<std::optional<bool>>{"supportsReasoning"}, State<state::AppState>{"state"});

  // The row takes no token manager; deleting the selected model rebuilds the
  // default's client, which needs the sign-in when it is routed.
  registry.add(
      "delete_custom_ai_model", CommandMode::Task,
      [](std::string model_id, AppStatePtr s, ipc::AppHandle& app) -> CommandResult {
        Context c(*s);
        // The token state is looked up by hand and may be null when none is registered; sign_in_of
        // accepts that, so the delete still goes ahead without a sign-in.
        return null_or_error(
            llm_client::delete_custom_ai_model(c.ctx, model_id, sign_in_of(app.states().get<state::TokenManagerState>())));
      },
      Arg<std::string>{"modelId"}, State<state::AppState>{"state"}, AppParam{});

  registry.add(
      "set_default_custom_model", CommandMode::Task,
      [](std::string model_id, AppStatePtr s) -> CommandResult {
        Context c(*s);
        return null_or_error(llm_client::set_default_custom_model(c.ctx, model_id));
      },
      Arg<std::string>{"modelId"}, State<state::AppState>{"state"});

  registry.add(
      "set_default_model", CommandMode::Task,
      [](std::string model_type, std::string model_id, AppStatePtr s) -> CommandResult {
        Context c(*s);
        return null_or_error(llm_client::set_default_model(c.ctx, model_type, model_id));
      },
      Arg<std::string>{"modelType"}, Arg<std::string>{"modelId"}, State<state::AppState>{"state"});

  registry.add(
      "get_default_model", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return llm_client::to_json(llm_client::get_default_model(Context(*s).get())); },
      State<state::AppState>{"state"});

  registry.add(
      "test_custom_model_connection", CommandMode::Task,
      [](std::string endpoint, std::string api_key, std::string model_id, std::string provider,
         std::optional<std::string> entry_id, AppStatePtr s) -> CommandResult {
        // The page never holds a stored key: an edited entry's untouched key
        // field arrives empty with the entry's id.
        if (api_key.empty() && entry_id) {
          // A typed key wins, because the lookup runs only for an empty one. If the id has no
          // stored key, api_key stays empty and the test goes on with it. The key found is used
          // for this call and is not part of the answer.
          if (auto stored = llm_client::stored_custom_model_key(Context(*s).get(), *entry_id)) api_key = *stored;
        }
        // Takes the values themselves and no Context, so the test is given neither the
        // configuration nor the client slot. An error means that the test failed to give a result;
        // otherwise its value is the answer.
        auto ok = llm_client::test_custom_model_connection(endpoint, api_key, model_id, provider);
        if (!ok.ok()) return ok.error();
        return ordered_json(*ok);
      },
      Arg<std::string>{"endpoint"}, Arg<std::string>{"apiKey"}, Arg<std::string>{"modelId"},
      Arg<std::string>{"provider"}, Arg<std::optional<std::string>>{"modelEntryId"}, State<state::AppState>{"state"});

  registry.add(
      "switch_to_custom_model", CommandMode::Task,
      [](std::string model_id, AppStatePtr s, TokenStatePtr tokens) -> CommandResult {
        Context c(*s);
        return null_or_error(llm_client::switch_to_custom_model(c.ctx, model_id, sign_in_of(tokens)));
      },
      Arg<std::string>{"modelId"}, State<state::AppState>{"state"}, State<state::TokenManagerState>{"tokenManager"});

  registry.add(
      "get_active_custom_model", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return entry_answer(llm_client::get_active_custom_model(Context(*s).get())); },
      State<state::AppState>{"state"});

  registry.add(
      "get_active_model_entry", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return entry_answer(llm_client::get_active_model_entry(Context(*s).get())); },
      State<state::AppState>{"state"});
}

}  // namespace velmor::commands
