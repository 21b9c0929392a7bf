/*
 * Looks up language-model entries, brings provider addresses into a common form and converts the
 * legacy user models into the current entries. The conversion uses the address helpers, one per
 * style of API, so that a full request address typed by the user becomes the base address stored
 * in the provider settings. The look-ups work on ids alone, and the active selection is resolved
 * through the same search.
 */
#include "config/models.h"

#include <array>

namespace velmor::config {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Models is deduced as const or non-const, so one body serves both public overloads and the
// returned pointer has the matching constness.
template <class Models>
auto* find_in(Models& models, std::string_view id) {
  for (auto& entry : models.system_models) {
    if (entry.id == id) return &entry;
  }
  for (auto& entry : models.custom_models) {
    if (entry.id == id) return &entry;
  }
  // The cast gives the null the same pointer type as the returns above, which the deduced return
  // type requires. front() is only named inside decltype and not called, so empty lists are fine.
  return static_cast<decltype(&models.system_models.front())>(nullptr);
}

}  // namespace

std::string_view ProviderConfig::type_name() const {
  // Indexed by the variant's position, so the order must match ProviderConfig::Kind.
  static constexpr std::array<std::string_view, 7> kNames = {
      "azure_open_a_i", "open_a_i", "anthropic", "ollama", "lm_studio", "vllm", "custom"};
  return kNames[kind.index()];
}

std::string_view to_string(DefaultModelType value) {
  return value == DefaultModelType::Custom ? "custom" : "system";
}

std::string_view to_string(CustomModelProvider value) {
  switch (value) {
    case CustomModelProvider::OpenAI: return "openai";
    case CustomModelProvider::Azure: return "azure";
    case CustomModelProvider::Anthropic: return "anthropic";
    case CustomModelProvider::Custom: return "custom";
  }
  return "custom";
}

const AIModelEntry* find_model_entry(const AIModelsConfig& models, std::string_view id) {
  return find_in(models, id);
}

AIModelEntry* find_model_entry(AIModelsConfig& models, std::string_view id) {
  return find_in(models, id);
}

const AIModelEntry* find_ai_model_entry(const AIModelsConfig& models) {
  return find_model_entry(models, models.active_selection.model_entry_id);
}

std::string normalize_endpoint_url(std::string_view url) {
  std::string_view text = without_trailing_slashes(url);
  // "/chat/completions" has to come before "/completions": otherwise "host/v1/chat/completions"
  // would be cut to "host/v1/chat" instead of "host/v1". The first marker found ends the search.
  for (std::string_view marker : {"/chat/completions", "/completions", "/models", "/embeddings"}) {
    if (auto pos = text.find(marker); pos != std::string_view::npos) {
      text = text.substr(0, pos);
      break;
    }
  }
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos && rest.size() - slash >= 2) {
    return std::string(text);
  }
  return std::string(text) + "/v1";
}

std::string strip_azure_deployments_suffix(std::string_view url) {
  // Cuts everything from the marker on, including the deployment name and a query; trailing
  // slashes are trimmed only when the marker is absent.
  if (auto pos = url.find("/openai/deployments"); pos != std::string_view::npos) {
    return std::string(url.substr(0, pos));
  }
  return std::string(without_trailing_slashes(url));
}

std::string strip_messages_suffix(std::string_view url) {
  std::string_view text = without_trailing_slashes(url);
  // "host/v1/messages" becomes "host/v1"; unlike normalize_endpoint_url, no version path is added.
  if (auto pos = text.find("/messages"); pos != std::string_view::npos) text = text.substr(0, pos);
  return std::string(text);
}

void migrate_ai_models_v2(AIModelsConfig& models, const CustomModelsConfig& legacy) {
  // Both lists are rebuilt from nothing, so entries already in them are lost. A caller must
  // consult v2_migrated before running this on a section in use.
  models.system_models.clear();
  models.custom_models.clear();
  for (const CustomAIModel& old : legacy.models) {
    AIModelEntry entry;
    entry.id = old.id;
    entry.name = old.name;
    entry.model_id = old.model_id;
    entry.is_system = false;
    entry.is_default = old.is_default;
    entry.created_at = old.created_at;
    entry.capabilities = ModelCapabilities{};
    switch (old.provider) {
      case CustomModelProvider::OpenAI:
        entry.provider_config.kind =
            ProviderConfig::OpenAI{normalize_endpoint_url(old.endpoint), old.api_key};
        break;
      case CustomModelProvider::Azure:
        // The legacy record has no deployment field; its model id serves as the deployment name.
        entry.provider_config.kind = ProviderConfig::AzureOpenAI{
            strip_azure_deployments_suffix(old.endpoint), old.api_key, old.model_id,
            std::string(kAzureApiVersion)};
        break;
      case CustomModelProvider::Anthropic:
        entry.provider_config.kind = ProviderConfig::Anthropic{
            strip_messages_suffix(old.endpoint), old.api_key, std::string(kAnthropicVersion)};
        break;
      case CustomModelProvider::Custom: {
        ProviderConfig::Custom custom;
        custom.base_url = normalize_endpoint_url(old.endpoint);
        // An empty legacy key becomes an absent one, so "no key" has a single form here.
        if (!old.api_key.empty()) custom.api_key = old.api_key;
        entry.provider_config.kind = std::move(custom);
        break;
      }
    }
    models.custom_models.push_back(std::move(entry));
  }
  if (legacy.default_model_type == DefaultModelType::Custom) {
    models.active_selection = {legacy.default_model_id, false};
  } else {
    // Legacy "gpt-4o" becomes "system-gpt-4o". The system list was emptied above, so
    // find_ai_model_entry finds no system entry for it until that list is filled again.
    models.active_selection = {"system-" + legacy.default_model_id, true};
  }
  models.v2_migrated = true;
}

}  // namespace velmor::config
