// Field tables of the model entries, provider settings, legacy user models,
// advanced settings and response styles.

#include "config/json_tables.h"

namespace velmor::config {

namespace cj = core::json;

using P = ProviderConfig;

// The unnamed Tag argument carries no data and serves to select the overload for a type. The table
// is a function-local static: it is built on the first call, and the returned reference stays
// valid afterwards. The other tables here follow the same pattern. Of these members, `api_version`
// alone may be missing, since an Azure resource address and deployment name have no general
// default.
const cj::Record<P::AzureOpenAI>& json_table(cj::Tag<P::AzureOpenAI>) {
  using T = P::AzureOpenAI;
  static const auto table = cj::Record<T>("AzureOpenAI")
                                .required("base_url", &T::base_url)
                                .required("api_key", &T::api_key)
                                .required("deployment_name", &T::deployment_name)
                                .defaulted("api_version", &T::api_version);
  return table;
}

// The address may be left out, so an object that holds just `api_key` reads and takes the struct's
// initial `base_url`.
const cj::Record<P::OpenAI>& json_table(cj::Tag<P::OpenAI>) {
  using T = P::OpenAI;
  static const auto table = cj::Record<T>("OpenAI")
                                .defaulted("base_url", &T::base_url)
                                .required("api_key", &T::api_key);
  return table;
}

// As with OpenAI, the key is the one member that has to be given; the address and the version
// header value have defaults.
const cj::Record<P::Anthropic>& json_table(cj::Tag<P::Anthropic>) {
  using T = P::Anthropic;
  static const auto table = cj::Record<T>("Anthropic")
                                .defaulted("base_url", &T::base_url)
                                .required("api_key", &T::api_key)
                                .defaulted("anthropic_version", &T::anthropic_version);
  return table;
}

// An empty object reads. There is no `api_key` row, so a key given here is skipped as an unknown
// member and is gone once the record is written again.
const cj::Record<P::Ollama>& json_table(cj::Tag<P::Ollama>) {
  using T = P::Ollama;
  static const auto table = cj::Record<T>("Ollama").defaulted("base_url", &T::base_url);
  return table;
}

// Has the same shape as Ollama but is a type of its own, so the two can carry different initial
// addresses.
const cj::Record<P::LMStudio>& json_table(cj::Tag<P::LMStudio>) {
  using T = P::LMStudio;
  static const auto table = cj::Record<T>("LMStudio").defaulted("base_url", &T::base_url);
  return table;
}

// Here the key is optional, unlike OpenAI's, so a server that asks for none can be described
// without a dummy value. An unset key also stays distinct from an empty one.
const cj::Record<P::VLLM>& json_table(cj::Tag<P::VLLM>) {
  using T = P::VLLM;
  static const auto table = cj::Record<T>("VLLM")
                                .defaulted("base_url", &T::base_url)
                                .optional("api_key", &T::api_key);
  return table;
}

// The address is required because a custom server has no sensible default. The other three members
// are independent of one another as far as reading goes: a prefix without a header, for instance,
// is accepted.
const cj::Record<P::Custom>& json_table(cj::Tag<P::Custom>) {
  using T = P::Custom;
  static const auto table = cj::Record<T>("Custom")
                                .required("base_url", &T::base_url)
                                .optional("api_key", &T::api_key)
                                .optional("auth_header", &T::auth_header)
                                .optional("auth_prefix", &T::auth_prefix);
  return table;
}

// Has no rows: the alternatives are not listed here, so supporting another provider takes more
// than adding its record table above.
const cj::Tagged<ProviderConfig>& json_table(cj::Tag<ProviderConfig>) {
  static const cj::Tagged<ProviderConfig> table;
  return table;
}

// The two limits are optional, which keeps an unknown limit apart from a limit of 0.
const cj::Record<ModelCapabilities>& json_table(cj::Tag<ModelCapabilities>) {
  using T = ModelCapabilities;
  static const auto table = cj::Record<T>("ModelCapabilities")
                                .defaulted("supports_reasoning", &T::supports_reasoning)
                                .optional("max_context_window", &T::max_context_window)
                                .optional("max_output_tokens", &T::max_output_tokens);
  return table;
}

// One unreadable member, such as a bad `provider_config`, makes the whole entry unreadable. The
// lenient reader does not look inside list elements, so it drops such an entry entirely and
// reports a path like "ai_models.custom_models[2]", while its neighbours are kept.
const cj::Record<AIModelEntry>& json_table(cj::Tag<AIModelEntry>) {
  using T = AIModelEntry;
  static const auto table = cj::Record<T>("AIModelEntry")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .required("model_id", &T::model_id)
                                .required("provider_config", &T::provider_config)
                                .defaulted("is_system", &T::is_system)
                                .defaulted("is_default", &T::is_default)
                                .defaulted("created_at", &T::created_at)
                                .defaulted("capabilities", &T::capabilities);
  return table;
}

// The id is read as a plain value. Whether a model entry with that id exists is not decided here,
// so a selection can outlive the entry it names.
const cj::Record<ActiveModelSelection>& json_table(cj::Tag<ActiveModelSelection>) {
  using T = ActiveModelSelection;
  static const auto table = cj::Record<T>("ActiveModelSelection")
                                .required("model_entry_id", &T::model_entry_id)
                                .defaulted("is_system", &T::is_system);
  return table;
}

// Any object (its members ignored) or an empty list.
const cj::Record<LocalLLMConfig>& json_table(cj::Tag<LocalLLMConfig>) {
  // Without rows, whatever members the file holds here are skipped and do not come back on
  // writing. Both AIModelsConfig and AdvancedConfig use this record for their `local_llm` member.
  static const auto table = cj::Record<LocalLLMConfig>("LocalLLMConfig").accept_array();
  return table;
}

// No key is required, so an empty object reads. A record without `v2_migrated` takes the initial
// value of the struct, not the `true` that default_ai_models_config sets.
const cj::Record<AIModelsConfig>& json_table(cj::Tag<AIModelsConfig>) {
  using T = AIModelsConfig;
  static const auto table = cj::Record<T>("AIModelsConfig")
                                .defaulted("system_models", &T::system_models)
                                .defaulted("custom_models", &T::custom_models)
                                .defaulted("active_selection", &T::active_selection)
                                .defaulted("local_llm", &T::local_llm)
                                .defaulted("v2_migrated", &T::v2_migrated);
  return table;
}

// The words are part of the file format. Renaming one makes files that hold the old word
// unreadable, because an unknown word is an error.
const cj::Enum<DefaultModelType>& json_table(cj::Tag<DefaultModelType>) {
  static const cj::Enum<DefaultModelType> table{{DefaultModelType::System, "system"},
                                                {DefaultModelType::Custom, "custom"}};
  return table;
}

// A shorter list than the alternatives of ProviderConfig: "ollama", for instance, is not a word
// here, and a legacy entry that holds it does not read.
const cj::Enum<CustomModelProvider>& json_table(cj::Tag<CustomModelProvider>) {
  static const cj::Enum<CustomModelProvider> table{{CustomModelProvider::OpenAI, "openai"},
                                                   {CustomModelProvider::Azure, "azure"},
                                                   {CustomModelProvider::Anthropic, "anthropic"},
                                                   {CustomModelProvider::Custom, "custom"}};
  return table;
}

// Nothing is defaulted, unlike in AIModelEntry: an entry that lacks even `created_at` or
// `is_default` does not read, and the lenient reader drops it as a whole.
const cj::Record<CustomAIModel>& json_table(cj::Tag<CustomAIModel>) {
  using T = CustomAIModel;
  static const auto table = cj::Record<T>("CustomAIModel")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .required("provider", &T::provider)
                                .required("endpoint", &T::endpoint)
                                .required("api_key", &T::api_key)
                                .required("model_id", &T::model_id)
                                .required("is_default", &T::is_default)
                                .required("created_at", &T::created_at);
  return table;
}

// A present record that lacks `default_model_id` reads "gpt-4o"; a missing
// record (the struct's default) has the empty id.
const cj::Record<CustomModelsConfig>& json_table(cj::Tag<CustomModelsConfig>) {
  using T = CustomModelsConfig;
  // The third argument of `defaulted` is what a present record reads when the key is missing; the
  // rows without one fall back to the struct's initial value.
  static const auto table = cj::Record<T>("CustomModelsConfig")
                                .defaulted("models", &T::models)
                                .optional("active_model_id", &T::active_model_id)
                                .defaulted("default_model_type", &T::default_model_type)
                                .defaulted("default_model_id", &T::default_model_id, "gpt-4o");
  return table;
}

// Each tool is a separate switch with a default, so a file that names some of the tools still
// reads and the rest take their initial values. The keys match the member names, so renaming a
// member here without its key, or the reverse, is possible but changes the file format in the
// second case.
const cj::Record<MCPToolsConfig>& json_table(cj::Tag<MCPToolsConfig>) {
  using T = MCPToolsConfig;
  static const auto table = cj::Record<T>("MCPToolsConfig")
                                .defaulted("mcp_localdb_files", &T::mcp_localdb_files)
                                .defaulted("mcp_ragops_main", &T::mcp_ragops_main)
                                .defaulted("mcp_ragnotes_main", &T::mcp_ragnotes_main)
                                .defaulted("mcp_ragteams_main", &T::mcp_ragteams_main)
                                .defaulted("mcp_ragteams_teams", &T::mcp_ragteams_teams)
                                .defaulted("mcp_ragcalendar_main", &T::mcp_ragcalendar_main)
                                .defaulted("mcp_ragcalendar_calendar", &T::mcp_ragcalendar_calendar)
                                .defaulted("mcp_ragemail_main", &T::mcp_ragemail_main)
                                .defaulted("mcp_ragemail_email", &T::mcp_ragemail_email);
  return table;
}

// The two speech members are read but never written (see config_json.cpp).
const cj::Record<ApiEndpointsConfig>& json_table(cj::Tag<ApiEndpointsConfig>) {
  using T = ApiEndpointsConfig;
  // An object with some of the required members missing does not read strictly, whereas leaving
  // out `api_endpoints` altogether gives the full defaults. The lenient reader lays a partial
  // object over the written defaults, so there a file that sets just `azure_model` keeps that
  // model and takes the default for the rest.
  static const auto table = cj::Record<T>("ApiEndpointsConfig")
                                .required("azure_base_url", &T::azure_base_url)
                                .required("azure_model", &T::azure_model)
                                .required("azure_embedding_model", &T::azure_embedding_model)
                                .required("huggingface_base_url", &T::huggingface_base_url)
                                .required("fastembed_repo_id", &T::fastembed_repo_id)
                                .required("fastembed_revision", &T::fastembed_revision)
                                .required("mobilenet_model_url", &T::mobilenet_model_url)
                                .defaulted("pdfium_archive_url", &T::pdfium_archive_url)
                                .defaulted("pdfium_archive_sha256", &T::pdfium_archive_sha256)
                                .defaulted("azure_speech_key", &T::azure_speech_key)
                                .defaulted("azure_speech_region", &T::azure_speech_region);
  return table;
}

// `pin` and `system_prompt` have to be present in a strict read. The endpoints default is computed
// once, when the table is first built, and is given explicitly because a plain ApiEndpointsConfig
// does not hold the addresses that default_api_endpoints fills in.
const cj::Record<AdvancedConfig>& json_table(cj::Tag<AdvancedConfig>) {
  using T = AdvancedConfig;
  static const auto table = cj::Record<T>("AdvancedConfig")
                                .required("pin", &T::pin)
                                .required("system_prompt", &T::system_prompt)
                                .defaulted("mcp_tools", &T::mcp_tools)
                                .defaulted("api_endpoints", &T::api_endpoints, default_api_endpoints())
                                .defaulted("local_llm", &T::local_llm)
                                .defaulted("custom_models", &T::custom_models);
  return table;
}

// The texts have to be present, though the table does not ask that they be non-empty. The flag and
// the creation time may be left out.
const cj::Record<AIStyleEntry>& json_table(cj::Tag<AIStyleEntry>) {
  using T = AIStyleEntry;
  static const auto table = cj::Record<T>("AIStyleEntry")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .required("description", &T::description)
                                .required("instructions", &T::instructions)
                                .defaulted("is_preset", &T::is_preset)
                                .defaulted("created_at", &T::created_at);
  return table;
}

// An unset `active_style_id` means that no style is selected. An id is not compared with the
// entries of `styles` during reading.
const cj::Record<AIStylesConfig>& json_table(cj::Tag<AIStylesConfig>) {
  using T = AIStylesConfig;
  static const auto table = cj::Record<T>("AIStylesConfig")
                                .defaulted("styles", &T::styles)
                                .optional("active_style_id", &T::active_style_id);
  return table;
}

}  // namespace velmor::config
