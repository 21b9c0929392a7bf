#pragma once
// The services behind the model commands: listing and selecting models,
// the user's own model entries and the connection test. They know nothing
// of IPC; the command layer reads the arguments and shapes the answers.

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/result.h"
#include "llm_client/llm_client.h"
#include "llm_client/token_provider.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::llm_client {

// Queues one telemetry event; empty when telemetry is disabled.
using TelemetryHook = std::function<void(std::string_view event, nlohmann::json properties)>;

struct ModelCommandsContext {
  velmor::config::ConfigAccess& config;
  ActiveClientSlot& clients;
  TelemetryHook telemetry;
  // Wakes the tasks that wait for a ready model; may be empty.
  std::function<void()> client_ready;
};

// Puts the client into the slot and, when it can answer, wakes the waiters.
void install_active_client(ModelCommandsContext& ctx, LlmClientPtr client);

// What a command that may build a back-end routed client needs of sign-in.
struct BackendSignIn {
  std::shared_ptr<TokenProvider> tokens;
  bool has_tokens = false;
};

// ---- selection ------------------------------------------------------------

// The log module of the model commands (listing, custom models, connection tests).
inline constexpr std::string_view kModelCommandsLogModule = "llm_commands";
inline constexpr std::string_view kDefaultSystemEntryId = "system-gpt-4o";

struct DefaultModel {
  std::string model_type;  // "system" or "custom"
  std::string model_id;
};
// {"model_type": ..., "model_id": ...}
nlohmann::ordered_json to_json(const DefaultModel& model);

std::string get_llm_provider(ModelCommandsContext& ctx);
core::Result<std::string> get_active_llm_provider(ModelCommandsContext& ctx);
std::string get_azure_model(ModelCommandsContext& ctx);
std::vector<config::AIModelEntry> get_system_ai_models(ModelCommandsContext& ctx);
std::optional<config::AIModelEntry> get_active_model_entry(ModelCommandsContext& ctx);
DefaultModel get_default_model(ModelCommandsContext& ctx);
core::Status set_default_model(ModelCommandsContext& ctx, std::string_view model_type, std::string_view model_id);
// Selects the system model "system-{model}" and saves that choice, then
// installs its client routed through the back end (which needs a back-end
// address and a sign-in).
core::Status switch_azure_model(ModelCommandsContext& ctx, std::string_view model, const BackendSignIn& sign_in);

// ---- the user's models ------------------------------------------------------

struct CustomModelInput {
  std::string name;
  std::string provider;  // azure, openai, anthropic, ollama, lmstudio, vllm, custom
  std::string endpoint;
  std::optional<std::string> api_key;  // update: none keeps the stored key
  std::string model_id;
  bool supports_reasoning = false;
};

// The provider settings that a provider text and an endpoint give.
core::Result<config::ProviderConfig> parse_provider_kind(std::string_view provider, std::string_view endpoint,
                                                         std::string_view api_key, std::string_view model_id);

std::vector<config::AIModelEntry> get_custom_ai_models(ModelCommandsContext& ctx);
core::Result<config::AIModelEntry> add_custom_ai_model(ModelCommandsContext& ctx, const CustomModelInput& input);
core::Result<config::AIModelEntry> update_custom_ai_model(ModelCommandsContext& ctx, std::string_view id,
                                                          const CustomModelInput& input);
// Deleting the selected entry selects the built-in default again and
// installs its client (the placeholder when it cannot be built).
core::Status delete_custom_ai_model(ModelCommandsContext& ctx, std::string_view model_id,
                                    const BackendSignIn& sign_in);
std::optional<config::AIModelEntry> get_active_custom_model(ModelCommandsContext& ctx);
core::Status switch_to_custom_model(ModelCommandsContext& ctx, std::string_view model_id,
                                    const BackendSignIn& sign_in);
core::Status set_default_custom_model(ModelCommandsContext& ctx, std::string_view model_id);

// Sends one tiny request; true only for a successful answer. Nothing is
// saved or installed.
core::Result<bool> test_custom_model_connection(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view provider);

// The key stored for custom entry `id`, for testing an edited entry whose key
// field was left as it was; none when no custom entry has that id.
std::optional<std::string> stored_custom_model_key(ModelCommandsContext& ctx, std::string_view id);

// ---- answers ----------------------------------------------------------------

// An entry in its configuration JSON form for the user interface: every
// `api_key` is blanked ("" when a key is set, null when none) and
// `has_api_key` tells whether one is stored. Keys never leave the back end.
nlohmann::ordered_json model_entry_for_ui(const config::AIModelEntry& entry);
nlohmann::ordered_json model_entries_for_ui(const std::vector<config::AIModelEntry>& entries);

}  // namespace velmor::llm_client
