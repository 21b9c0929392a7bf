/*
 * Manages the custom model entries in the app config and keeps the running client in step with
 * them. Adding, updating, deleting and switching each change and save the config inside one write
 * call. The last three swap the active client only after that save succeeded, update and delete
 * only if the entry was the selected one. Whatever is needed after a read or write call is copied
 * out of the config inside it. Provider names and keys pass through parse_provider_kind, so an
 * unknown provider is rejected before an entry is changed.
 */
#include "config/config_json.h"
#include "core/uuid.h"
#include "llm_client/model_service.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::llm_client {

namespace {

// Turns an empty key into "no key", for the providers whose key is optional.
std::optional<std::string> key_if_set(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// The key an entry holds, as the update command keeps it.
std::string stored_key(const config::ProviderConfig& provider) {
  // Flattens the provider variants to one string: a required key as it is, an unset optional key
  // as "", and "" too for kinds that fall to the last branch, such as Ollama and LM Studio.
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, config::AzureOpenAIProvider> || std::is_same_v<P, config::OpenAIProvider> ||
                      std::is_same_v<P, config::AnthropicProvider>) {
          return p.api_key;
        } else if constexpr (std::is_same_v<P, config::VLLMProvider> || std::is_same_v<P, config::CustomProvider>) {
          return p.api_key.value_or("");
        } else {
          return "";
        }
      },
      provider.kind);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pointer leads into the custom_models vector, so it holds only until that vector changes and
// must not outlive the config access it was obtained in.
config::AIModelEntry* find_custom(config::AppConfig& c, std::string_view id) {
  for (auto& e : c.ai_models.custom_models) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

namespace {

// Applies an update to the custom entry `id` of `c`; answers the entry.
core::Result<config::AIModelEntry*> apply_custom_update(config::AppConfig& c, std::string_view id,
                                                        const CustomModelInput& input) {
  config::AIModelEntry* entry = find_custom(c, id);
  if (!entry) return core::Error(fmt::format("Model not found: {}", id));
  // An absent key keeps the stored one, while a present but empty key replaces it. With "k1"
  // stored, no input key gives "k1" again and an input of "" gives "", which a vLLM or custom
  // provider then holds as no key at all.
  const std::string key = input.api_key ? *input.api_key : stored_key(entry->provider_config);
  // Parsing comes before the first assignment, so an unknown provider leaves the entry exactly as
  // it was. The id and creation time are not touched by an update.
  VELMOR_ASSIGN_OR_RETURN(config::ProviderConfig provider,
                          parse_provider_kind(input.provider, input.endpoint, key, input.model_id));
  entry->name = input.name;
  entry->model_id = input.model_id;
  entry->provider_config = std::move(provider);
  entry->capabilities.supports_reasoning = input.supports_reasoning;
  return entry;
}

}  // namespace

// Maps the provider name, matched exactly and in lower case, to its config type and cleans the
// endpoint in the way that type needs. The key is dropped for Ollama and LM Studio, which have no
// field for it here, and model_id is used by Azure alone, so other callers keep the model id in
// the entry itself.
core::Result<config::ProviderConfig> parse_provider_kind(std::string_view provider, std::string_view endpoint,
                                                         std::string_view api_key, std::string_view model_id) {
  config::ProviderConfig out;
  if (provider == "azure") {
    out.kind = config::AzureOpenAIProvider{config::strip_azure_deployments_suffix(endpoint), std::string(api_key),
                                           std::string(model_id), std::string(config::kAzureApiVersion)};
  } else if (provider == "openai") {
    out.kind = config::OpenAIProvider{config::normalize_endpoint_url(endpoint), std::string(api_key)};
  } else if (provider == "anthropic") {
    out.kind = config::AnthropicProvider{config::strip_messages_suffix(endpoint), std::string(api_key),
                                         std::string(config::kAnthropicVersion)};
  } else if (provider == "ollama") {
    out.kind = config::OllamaProvider{config::normalize_endpoint_url(endpoint)};
  } else if (provider == "lmstudio") {
    out.kind = config::LMStudioProvider{config::normalize_endpoint_url(endpoint)};
  } else if (provider == "vllm") {
    out.kind = config::VLLMProvider{config::normalize_endpoint_url(endpoint), key_if_set(api_key)};
  } else if (provider == "custom") {
    out.kind = config::CustomProvider{config::normalize_endpoint_url(endpoint), key_if_set(api_key), std::nullopt,
                                      std::nullopt};
  } else {
    return core::Error(fmt::format("Unknown provider: {}", provider), core::ErrorKind::InvalidInput);
  }
  return out;
}

// Answers a copy, so the caller can use the list after the read has ended.
std::vector<config::AIModelEntry> get_custom_ai_models(ModelCommandsContext& ctx) {
  std::vector<config::AIModelEntry> models;
  ctx.config.read([&](const config::AppConfig& c) { models = c.ai_models.custom_models; });
  return models;
}

core::Result<config::AIModelEntry> add_custom_ai_model(ModelCommandsContext& ctx, const CustomModelInput& input) {
  logger::info(kModelCommandsLogModule, fmt::format("Adding custom AI model: {}", input.name));
  VELMOR_ASSIGN_OR_RETURN(config::ProviderConfig provider,
                          parse_provider_kind(input.provider, input.endpoint, input.api_key.value_or(""), input.model_id));
  config::AIModelEntry entry;
  entry.id = core::uuid_v4();
  entry.name = input.name;
  entry.model_id = input.model_id;
  entry.provider_config = std::move(provider);
  entry.created_at = unix_now();
  entry.capabilities.supports_reasoning = input.supports_reasoning;

  // The secrets are prepared on a scratch copy that already contains the new entry, before the
  // write call. If that fails, the live config has not been changed. The copy is then discarded
  // and the entry is pushed again onto the live config, which may have changed in the meantime.
  config::AppConfig proposed;
  ctx.config.read([&](const config::AppConfig& c) { proposed = c; });
  proposed.ai_models.custom_models.push_back(entry);
  if (auto ready = ctx.config.prepare_secrets(proposed); !ready.ok()) {
    return ready.error().prefixed("Failed to save config");
  }

  core::Status saved;
  ctx.config.write([&](config::AppConfig& c) {
    c.ai_models.custom_models.push_back(entry);
    saved = ctx.config.save(c);
  });
  if (!saved.ok()) return saved.error().prefixed("Failed to save config");
  logger::info(kModelCommandsLogModule, fmt::format("Custom AI model added with id: {}", entry.id));
  return entry;
}

core::Result<config::AIModelEntry> update_custom_ai_model(ModelCommandsContext& ctx, std::string_view id,
                                                          const CustomModelInput& input) {
  logger::info(kModelCommandsLogModule, fmt::format("Updating custom AI model: {}", id));
  // A new key is stored ahead, without the lock (see prepare_secrets).
  if (input.api_key && !input.api_key->empty()) {
    config::AppConfig proposed;
    ctx.config.read([&](const config::AppConfig& c) { proposed = c; });
    // A failure to apply is passed over here because the write below makes the same call on the
    // live config and reports it.
    if (apply_custom_update(proposed, id, input).ok()) {
      if (auto ready = ctx.config.prepare_secrets(proposed); !ready.ok()) {
        return ready.error().prefixed("Failed to save config");
      }
    }
  }

  core::Status result;
  config::AIModelEntry updated;
  bool was_active = false;
  // The update is applied afresh instead of storing the copy from above, so changes made to the
  // config in between are not lost.
  ctx.config.write([&](config::AppConfig& c) {
    auto entry = apply_custom_update(c, id, input);
    if (!entry.ok()) {
      result = std::move(entry).error();
      return;
    }
    // Copied while the config is held: the result contains a pointer into it, hence the double
    // dereference.
    updated = **entry;
    const auto& selection = c.ai_models.active_selection;
    // Both parts must hold: a selection with the same id that is marked as a system model does not
    // count as this entry.
    was_active = selection.model_entry_id == id && !selection.is_system;
    if (auto saved = ctx.config.save(c); !saved.ok()) {
      result = saved.error().prefixed("Failed to save config");
    }
  });
  if (!result.ok()) return std::move(result).error();

  // The running client was built from the old endpoint, key and model id, so it is rebuilt from
  // the updated copy. An entry that is not active needs nothing, since a client is built when it
  // is switched to.
  if (was_active) {
    auto client = create_llm_client(updated);
    if (!client.ok()) {
      return client.error().prefixed("Failed to recreate client after update");
    }
    install_active_client(ctx, std::move(*client));
    logger::info(kModelCommandsLogModule, fmt::format("Recreated LLM client for updated active model: {}", id));
  }
  logger::info(kModelCommandsLogModule, fmt::format("Custom AI model updated: {}", id));
  return updated;
}

core::Status delete_custom_ai_model(ModelCommandsContext& ctx, std::string_view model_id,
                                    const BackendSignIn& sign_in) {
  logger::info(kModelCommandsLogModule, fmt::format("Deleting custom AI model: {}", model_id));
  core::Status result;
  bool was_selected = false;
  std::optional<config::AIModelEntry> fallback;
  std::string backend_url;
  ctx.config.write([&](config::AppConfig& c) {
    auto& list = c.ai_models.custom_models;
    // Erases by id and counts the hits; zero means an unknown id, and the call returns without
    // saving.
    const auto removed = std::erase_if(list, [&](const config::AIModelEntry& e) { return e.id == model_id; });
    if (removed == 0) {
      result = core::Error(fmt::format("Model not found: {}", model_id));
      return;
    }
    if (c.ai_models.active_selection.model_entry_id == model_id) {
      // The selection moves to the default system entry before the save, so the removal and the
      // new selection are written together and the saved config does not point at the deleted
      // entry.
      c.ai_models.active_selection = {std::string(kDefaultSystemEntryId), true};
      was_selected = true;
      // The default entry may not be found; fallback then stays empty and the placeholder client
      // is installed further down.
      if (const auto* entry = config::find_model_entry(c.ai_models, kDefaultSystemEntryId)) fallback = *entry;
      backend_url = c.backend_url;
    }
    if (auto saved = ctx.config.save(c); !saved.ok()) {
      result = saved.error().prefixed("Failed to save config");
    }
  });
  if (!result.ok()) return result;

  if (was_selected) {
    // The deleted model's client must not go on answering.
    LlmClientPtr replacement;
    // Routing through the backend needs a system entry, a backend URL and sign-in tokens. If one
    // is missing, or the client cannot be built, the deletion still succeeds, as it is already
    // saved, and PendingAuthClient takes the place.
    if (fallback && fallback->is_system && !backend_url.empty() && sign_in.has_tokens) {
      auto routed = create_backend_routed_client(*fallback, backend_url, sign_in.tokens);
      if (routed.ok()) replacement = std::move(*routed);
    }
    if (!replacement) replacement = std::make_shared<PendingAuthClient>();
    install_active_client(ctx, std::move(replacement));
  }
  logger::info(kModelCommandsLogModule, fmt::format("Custom AI model deleted: {}", model_id));
  return {};
}

// An unknown id answers nullopt, whereas a known entry without a key answers an empty string;
// callers can tell the two apart.
std::optional<std::string> stored_custom_model_key(ModelCommandsContext& ctx, std::string_view id) {
  std::optional<std::string> key;
  ctx.config.read([&](const config::AppConfig& c) {
    for (const auto& e : c.ai_models.custom_models) {
      if (e.id == id) key = stored_key(e.provider_config);
    }
  });
  return key;
}

std::optional<config::AIModelEntry> get_active_custom_model(ModelCommandsContext& ctx) {
  std::optional<config::AIModelEntry> entry;
  ctx.config.read([&](const config::AppConfig& c) {
    // With a system model selected the answer stays empty, as it does when the selected entry
    // cannot be found.
    if (c.ai_models.active_selection.is_system) return;
    if (const auto* found = config::find_ai_model_entry(c.ai_models)) entry = *found;
  });
  return entry;
}

core::Status switch_to_custom_model(ModelCommandsContext& ctx, std::string_view model_id,
                                    const BackendSignIn& sign_in) {
  logger::info(kModelCommandsLogModule, fmt::format("Switching to custom AI model: {}", model_id));
  std::optional<config::AIModelEntry> entry;
  std::string backend_url;
  ctx.config.read([&](const config::AppConfig& c) {
    if (const auto* found = config::find_model_entry(c.ai_models, model_id)) entry = *found;
    backend_url = c.backend_url;
  });
  if (!entry) return core::Error(fmt::format("Model not found: {}", model_id));

  // The client is built before the selection is saved, so a model that cannot be set up leaves
  // both the saved selection and the running client alone.
  LlmClientPtr client;
  // The id may also name a system entry. Without a backend URL or tokens such an entry takes the
  // direct path below, like a custom one.
  if (entry->is_system && !backend_url.empty() && sign_in.has_tokens) {
    auto built = create_backend_routed_client(*entry, backend_url, sign_in.tokens);
    if (!built.ok()) return built.error().prefixed("Failed to create backend client");
    client = std::move(*built);
  } else {
    auto built = create_llm_client(*entry);
    if (!built.ok()) return built.error().prefixed("Failed to create client");
    client = std::move(*built);
  }

  core::Status saved;
  ctx.config.write([&](config::AppConfig& c) {
    c.ai_models.active_selection = {std::string(model_id), entry->is_system};
    saved = ctx.config.save(c);
  });
  if (!saved.ok()) return saved.error().prefixed("Failed to save config");

  // Installed only once the selection is saved; a failed save returns above with the previous
  // client still in place.
  install_active_client(ctx, std::move(client));
  if (ctx.telemetry) ctx.telemetry("model_switched", nlohmann::json{{"to_model", std::string(model_id)}});
  logger::info(kModelCommandsLogModule, fmt::format("Switched to custom AI model: {}", model_id));
  return {};
}

core::Status set_default_custom_model(ModelCommandsContext& ctx, std::string_view model_id) {
  return set_default_model(ctx, "custom", model_id);
}

}  // namespace velmor::llm_client
