#pragma once
// Language-model entries of the configuration (`ai_models`), their provider
// settings, the legacy user-model record of the advanced settings, and the
// look-ups and endpoint normalisations over them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::config {

inline constexpr std::string_view kAzureApiVersion = "2025-01-01-preview";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Default base addresses of the provider kinds.
std::string_view default_openai_base_url();
std::string_view default_anthropic_base_url();
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kLMStudioBaseUrl = "http://localhost:1234/v1";
inline constexpr std::string_view kVLLMBaseUrl = "http://localhost:8000/v1";

// The provider kinds; ProviderConfig names them AzureOpenAI, OpenAI, ...
struct AzureOpenAIProvider {
  std::string base_url;
  std::string api_key;
  std::string deployment_name;
  std::string api_version{kAzureApiVersion};
  bool operator==(const AzureOpenAIProvider&) const = default;
};

struct OpenAIProvider {
  std::string base_url{default_openai_base_url()};
  std::string api_key;
  bool operator==(const OpenAIProvider&) const = default;
};

struct AnthropicProvider {
  std::string base_url{default_anthropic_base_url()};
  std::string api_key;
  std::string anthropic_version{kAnthropicVersion};
  bool operator==(const AnthropicProvider&) const = default;
};

struct OllamaProvider {
  std::string base_url{kOllamaBaseUrl};
  bool operator==(const OllamaProvider&) const = default;
};

struct LMStudioProvider {
  std::string base_url{kLMStudioBaseUrl};
  bool operator==(const LMStudioProvider&) const = default;
};

struct VLLMProvider {
  std::string base_url{kVLLMBaseUrl};
  std::optional<std::string> api_key;
  bool operator==(const VLLMProvider&) const = default;
};

struct CustomProvider {
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> auth_header;  // header that carries the key
  std::optional<std::string> auth_prefix;  // text put before the key in it
  bool operator==(const CustomProvider&) const = default;
};

struct ProviderConfig {
  using AzureOpenAI = AzureOpenAIProvider;
  using OpenAI = OpenAIProvider;
  using Anthropic = AnthropicProvider;
  using Ollama = OllamaProvider;
  using LMStudio = LMStudioProvider;
  using VLLM = VLLMProvider;
  using Custom = CustomProvider;

  using Kind = std::variant<AzureOpenAI, OpenAI, Anthropic, Ollama, LMStudio, VLLM, Custom>;
  Kind kind;

  // The "type" member of the JSON form ("azure_open_a_i", "lm_studio", ...).
  std::string_view type_name() const;

  bool operator==(const ProviderConfig&) const = default;
};

struct ModelCapabilities {
  bool supports_reasoning = false;
  std::optional<uint32_t> max_context_window;
  std::optional<uint32_t> max_output_tokens;

  bool operator==(const ModelCapabilities&) const = default;
};

struct AIModelEntry {
  std::string id;        // system entries: "system-" + the back end's model id
  std::string name;
  std::string model_id;  // for Azure the deployment name
  ProviderConfig provider_config;
  bool is_system = false;
  bool is_default = false;
  int64_t created_at = 0;
  ModelCapabilities capabilities;

  bool operator==(const AIModelEntry&) const = default;
};

struct ActiveModelSelection {
  std::string model_entry_id;
  bool is_system = false;

  bool operator==(const ActiveModelSelection&) const = default;
};

// Kept for compatibility; carries nothing and is written as {}.
struct LocalLLMConfig {
  bool operator==(const LocalLLMConfig&) const = default;
};

struct AIModelsConfig {
  std::vector<AIModelEntry> system_models;
  std::vector<AIModelEntry> custom_models;
  ActiveModelSelection active_selection{"system-gpt-4o", true};
  LocalLLMConfig local_llm;
  bool v2_migrated = false;

  bool operator==(const AIModelsConfig&) const = default;
};

// The value of a configuration without `ai_models`: already migrated.
AIModelsConfig default_ai_models_config();

// Legacy user models, kept in `advanced.custom_models` by older releases.
enum class DefaultModelType { System, Custom };
enum class CustomModelProvider { OpenAI, Azure, Anthropic, Custom };

std::string_view to_string(DefaultModelType value);
std::string_view to_string(CustomModelProvider value);

struct CustomAIModel {
  std::string id;
  std::string name;
  CustomModelProvider provider = CustomModelProvider::OpenAI;
  std::string endpoint;
  std::string api_key;
  std::string model_id;
  bool is_default = false;
  int64_t created_at = 0;

  bool operator==(const CustomAIModel&) const = default;
};

struct CustomModelsConfig {
  std::vector<CustomAIModel> models;
  std::optional<std::string> active_model_id;
  DefaultModelType default_model_type = DefaultModelType::System;
  std::string default_model_id;

  bool operator==(const CustomModelsConfig&) const = default;
};

// The entry with this id: system models first, then the user's; the first
// match wins. Exact byte comparison. The pointer is into `models`.
const AIModelEntry* find_model_entry(const AIModelsConfig& models, std::string_view id);
AIModelEntry* find_model_entry(AIModelsConfig& models, std::string_view id);

// The entry of the active selection (its is_system flag is not consulted).
const AIModelEntry* find_ai_model_entry(const AIModelsConfig& models);

// OpenAI-style endpoint: drops trailing "/" and an API path such as
// "/chat/completions"; an address without a path gains "/v1".
std::string normalize_endpoint_url(std::string_view url);
// Azure endpoint: the resource address before "/openai/deployments".
std::string strip_azure_deployments_suffix(std::string_view url);
// Anthropic endpoint: the address before "/messages".
std::string strip_messages_suffix(std::string_view url);

// Converts the legacy user models into entries and sets the selection from
// the legacy default; marks the section migrated.
void migrate_ai_models_v2(AIModelsConfig& models, const CustomModelsConfig& legacy);

}  // namespace velmor::config
