/*
 * Reads and changes the model selection in the configuration, brings the active client in line
 * with it, and prepares model entries for the user interface. Values are copied out inside the
 * config callbacks, so nothing returned points into the configuration. A change looks its entry up
 * first, then edits and saves within one write callback; failures leave through a captured
 * `result`, since a return there ends only the callback. switch_azure_model() also builds a client
 * and passes it to install_active_client(), while set_default_model() leaves the client slot
 * alone.
 */
#include "llm_client/model_service.h"

#include "config/config_json.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::llm_client {

std::string get_llm_provider(ModelCommandsContext& ctx) {
  ctx.config.read([](const config::AppConfig&) {});
  return std::string(to_string(LlmProviderType::AzureOpenAI));
}

// Answers from the client in the slot rather than from the configuration, so it fails while the
// slot is empty.
core::Result<std::string> get_active_llm_provider(ModelCommandsContext& ctx) {
  VELMOR_ASSIGN_OR_RETURN(LlmClientPtr client, ctx.clients.require());
  return std::string(to_string(client->provider_type()));
}

std::string get_azure_model(ModelCommandsContext& ctx) {
  std::string model;
  ctx.config.read([&](const config::AppConfig& c) { model = c.advanced.api_endpoints.azure_model; });
  return model;
}

std::vector<config::AIModelEntry> get_system_ai_models(ModelCommandsContext& ctx) {
  std::vector<config::AIModelEntry> models;
  ctx.config.read([&](const config::AppConfig& c) { models = c.ai_models.system_models; });
  return models;
}

std::optional<config::AIModelEntry> get_active_model_entry(ModelCommandsContext& ctx) {
  std::optional<config::AIModelEntry> entry;
  ctx.config.read([&](const config::AppConfig& c) {
    // The entry is copied while the callback runs, because `found` points into the configuration;
    // no match leaves the result empty.
    if (const auto* found = config::find_ai_model_entry(c.ai_models)) entry = *found;
  });
  return entry;
}

DefaultModel get_default_model(ModelCommandsContext& ctx) {
  DefaultModel out;
  ctx.config.read([&](const config::AppConfig& c) {
    out.model_type = c.ai_models.active_selection.is_system ? "system" : "custom";
    out.model_id = c.ai_models.active_selection.model_entry_id;
  });
  return out;
}

nlohmann::ordered_json to_json(const DefaultModel& model) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["model_type"] = model.model_type;
  out["model_id"] = model.model_id;
  return out;
}

// Both branches look the model up before they touch anything, so an unknown id or type returns
// with the configuration unchanged and unsaved.
core::Status set_default_model(ModelCommandsContext& ctx, std::string_view model_type, std::string_view model_id) {
  logger::info(kModelCommandsLogModule, fmt::format("Setting default model: type={}, id={}", model_type, model_id));
  core::Status result;
  ctx.config.write([&](config::AppConfig& c) {
    auto& models = c.ai_models;
    if (model_type == "system") {
      // The caller passes the bare name and the stored id has a prefix: "gpt-4o" is looked up and
      // selected as "system-gpt-4o".
      const std::string entry_id = fmt::format("system-{}", model_id);
      if (!config::find_model_entry(models, entry_id)) {
        result = core::Error(fmt::format("Invalid system model: {}", model_id));
        return;
      }
      // A system model is now the default, so no custom entry may keep its flag.
      for (auto& e : models.custom_models) e.is_default = false;
      models.active_selection = {entry_id, true};
    } else if (model_type == "custom") {
      // Only the custom list is searched, so the id of a system entry is refused when it comes
      // with type "custom".
      bool found = false;
      for (const auto& e : models.custom_models) found = found || e.id == model_id;
      if (!found) {
        result = core::Error(fmt::format("Custom model not found: {}", model_id));
        return;
      }
      // One pass sets the flag on the chosen entry and clears it on the others, so a former
      // default needs no separate step.
      for (auto& e : models.custom_models) e.is_default = e.id == model_id;
      models.active_selection = {std::string(model_id), false};
    } else {
      result = core::Error(fmt::format("Invalid model type: {}. Use 'system' or 'custom'", model_type));
      return;
    }
    if (auto saved = ctx.config.save(c); !saved.ok()) {
      result = saved.error().prefixed("Failed to save config");
    }
  });
  if (!result.ok()) return result;
  logger::info(kModelCommandsLogModule, fmt::format("Default model set to: {} ({})", model_id, model_type));
  return {};
}

// Works in two steps: the choice is saved first, then the client is built and installed. A failure
// in the second step returns an error with the choice already stored and the previous client still
// in the slot.
core::Status switch_azure_model(ModelCommandsContext& ctx, std::string_view model, const BackendSignIn& sign_in) {
  logger::info(kModelCommandsLogModule, fmt::format("Switching Azure model to: {}", model));
  const std::string entry_id = fmt::format("system-{}", model);
  const std::string unavailable =
      fmt::format("Modelo '{}' no disponible. Los modelos se cargan después del inicio de sesión.", model);

  core::Status result;
  ctx.config.write([&](config::AppConfig& c) {
    // Checked before the edits, so an unknown model leaves both the Azure model name and the
    // selection as they were.
    if (!config::find_model_entry(c.ai_models, entry_id)) {
      result = core::Error(unavailable);
      return;
    }
    c.advanced.api_endpoints.azure_model = std::string(model);
    c.ai_models.active_selection = {entry_id, true};
    if (auto saved = ctx.config.save(c); !saved.ok())
      result = saved.error().prefixed("Error guardando config");
  });
  // A failed save stops here, before a client is built.
  VELMOR_TRY(result);

  LlmClientPtr client;
  ctx.config.read([&](const config::AppConfig& c) {
    // Looked up again because the write has ended: the entry may have gone in between, and a
    // pointer from the earlier callback must not be kept.
    const config::AIModelEntry* entry = config::find_model_entry(c.ai_models, entry_id);
    if (!entry) {
      result = core::Error(unavailable);
      return;
    }
    // All three are needed: a back-end address, the flag that tokens exist, and a provider to
    // fetch them from.
    if (c.backend_url.empty() || !sign_in.has_tokens || !sign_in.tokens) {
      result = core::Error("Backend routing no disponible. Inicia sesión para usar modelos del sistema.");
      return;
    }
    // Built inside the callback because `entry` and the address still belong to the configuration
    // here.
    auto built = create_backend_routed_client(*entry, c.backend_url, sign_in.tokens);
    if (!built.ok()) {
      result = built.error().prefixed("Failed to create backend client");
      return;
    }
    client = std::move(built).value();
  });
  VELMOR_TRY(result);

  install_active_client(ctx, std::move(client));
  logger::info(kModelCommandsLogModule, fmt::format("Azure model switched to: {}", model));
  return {};
}

void install_active_client(ModelCommandsContext& ctx, LlmClientPtr client) {
  // Asked before the move below empties `client`. A null client counts as not ready but is still
  // installed, which clears the slot.
  const bool ready = client && client->is_ready();
  ctx.clients.install(std::move(client));
  // Called after the install, so a task it wakes finds the new client in the slot. A client that
  // is not ready, such as the sign-in placeholder, wakes nobody through this hook.
  if (ready && ctx.client_ready) ctx.client_ready();
}

// Works on a fresh JSON copy, so the stored entry keeps its key. A key "abc" comes out as "" with
// `has_api_key` true; a null key stays null with false. A provider without an `api_key` field gets
// neither change.
nlohmann::ordered_json model_entry_for_ui(const config::AIModelEntry& entry) {
  nlohmann::ordered_json out = config::write_json(entry);
  auto provider = out.find("provider_config");
  if (provider != out.end() && provider->is_object()) {
    auto key = provider->find("api_key");
    if (key != provider->end()) {
      // Must be worked out before the next line blanks the text, or each key would count as
      // missing.
      const bool has_key = key->is_string() && !key->get<std::string>().empty();
      // The blanking also comes before `has_api_key` is added: ordered_json keeps its members in a
      // vector, so an insertion can invalidate `key`.
      if (key->is_string()) *key = "";
      (*provider)["has_api_key"] = has_key;
    }
  }
  return out;
}

nlohmann::ordered_json model_entries_for_ui(const std::vector<config::AIModelEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(model_entry_for_ui(e));
  return out;
}

}  // namespace velmor::llm_client
