/*
 * Connects the configuration types to the generic JSON code: an overloaded function takes a Tag of
 * the type and returns the table that describes it. Enums, plain records and the provider variant
 * get different table classes, so the overload also decides how a value is read and written.
 * Because the type is a template argument of Tag, an unqualified call from another namespace still
 * finds these overloads through argument-dependent lookup. The provider variant has its own table
 * class, which turns the index of a type text into one of the provider structs and leaves the
 * remaining members to that struct's table.
 */
#pragma once
// Field tables of the configuration records, for the readers and writers in
// this folder. Other areas read and write these records through
// config/config_json.h.

#include "config/app_config.h"
#include "core/json_record.h"

namespace velmor::config {

// Tables come back by const reference, so the object behind one must outlive the call; a
// definition must not return a local table.
const core::json::Enum<BackgroundPriority>& json_table(core::json::Tag<BackgroundPriority>);
const core::json::Enum<IndexStatus>& json_table(core::json::Tag<IndexStatus>);
const core::json::Enum<ImageCaptioningProvider>& json_table(core::json::Tag<ImageCaptioningProvider>);
const core::json::Enum<ToolPermissionMode>& json_table(core::json::Tag<ToolPermissionMode>);
const core::json::Enum<DefaultModelType>& json_table(core::json::Tag<DefaultModelType>);
const core::json::Enum<CustomModelProvider>& json_table(core::json::Tag<CustomModelProvider>);

const core::json::Record<FolderFilterConfig>& json_table(core::json::Tag<FolderFilterConfig>);
const core::json::Record<CalendarSelection>& json_table(core::json::Tag<CalendarSelection>);
const core::json::Record<CalendarSyncConfig>& json_table(core::json::Tag<CalendarSyncConfig>);
const core::json::Record<TeamsSyncConfig>& json_table(core::json::Tag<TeamsSyncConfig>);
const core::json::Record<EmailSyncConfig>& json_table(core::json::Tag<EmailSyncConfig>);
const core::json::Record<OneNoteSyncConfig>& json_table(core::json::Tag<OneNoteSyncConfig>);
const core::json::Record<OneDriveSyncedFolder>& json_table(core::json::Tag<OneDriveSyncedFolder>);
const core::json::Record<OneDriveSyncConfig>& json_table(core::json::Tag<OneDriveSyncConfig>);
const core::json::Record<IntegrationsConfig>& json_table(core::json::Tag<IntegrationsConfig>);

const core::json::Record<FolderConfig>& json_table(core::json::Tag<FolderConfig>);
const core::json::Record<AppearanceConfig>& json_table(core::json::Tag<AppearanceConfig>);
const core::json::Record<PrivacyConfig>& json_table(core::json::Tag<PrivacyConfig>);
const core::json::Record<RagConfig>& json_table(core::json::Tag<RagConfig>);
const core::json::Record<VoiceConfig>& json_table(core::json::Tag<VoiceConfig>);
const core::json::Record<ToolPermissionsConfig>& json_table(core::json::Tag<ToolPermissionsConfig>);

// These seven names are aliases of the namespace-level provider structs, so a Tag of
// AzureOpenAIProvider picks the same overload as a Tag of ProviderConfig::AzureOpenAI.
const core::json::Record<ProviderConfig::AzureOpenAI>& json_table(core::json::Tag<ProviderConfig::AzureOpenAI>);
const core::json::Record<ProviderConfig::OpenAI>& json_table(core::json::Tag<ProviderConfig::OpenAI>);
const core::json::Record<ProviderConfig::Anthropic>& json_table(core::json::Tag<ProviderConfig::Anthropic>);
const core::json::Record<ProviderConfig::Ollama>& json_table(core::json::Tag<ProviderConfig::Ollama>);
const core::json::Record<ProviderConfig::LMStudio>& json_table(core::json::Tag<ProviderConfig::LMStudio>);
const core::json::Record<ProviderConfig::VLLM>& json_table(core::json::Tag<ProviderConfig::VLLM>);
const core::json::Record<ProviderConfig::Custom>& json_table(core::json::Tag<ProviderConfig::Custom>);
// Returning a reference only names Tagged<ProviderConfig> and does not instantiate it. The
// specialisation below must still be visible before code that needs the complete type, or the
// primary template would be used.
const core::json::Tagged<ProviderConfig>& json_table(core::json::Tag<ProviderConfig>);
const core::json::Record<ModelCapabilities>& json_table(core::json::Tag<ModelCapabilities>);
const core::json::Record<AIModelEntry>& json_table(core::json::Tag<AIModelEntry>);
const core::json::Record<ActiveModelSelection>& json_table(core::json::Tag<ActiveModelSelection>);
const core::json::Record<LocalLLMConfig>& json_table(core::json::Tag<LocalLLMConfig>);
const core::json::Record<AIModelsConfig>& json_table(core::json::Tag<AIModelsConfig>);
const core::json::Record<CustomAIModel>& json_table(core::json::Tag<CustomAIModel>);
const core::json::Record<CustomModelsConfig>& json_table(core::json::Tag<CustomModelsConfig>);

const core::json::Record<MCPToolsConfig>& json_table(core::json::Tag<MCPToolsConfig>);
const core::json::Record<ApiEndpointsConfig>& json_table(core::json::Tag<ApiEndpointsConfig>);
const core::json::Record<AdvancedConfig>& json_table(core::json::Tag<AdvancedConfig>);

const core::json::Record<AIStyleEntry>& json_table(core::json::Tag<AIStyleEntry>);
const core::json::Record<AIStylesConfig>& json_table(core::json::Tag<AIStylesConfig>);

const core::json::Record<AppConfig>& json_table(core::json::Tag<AppConfig>);

}  // namespace velmor::config

namespace velmor::core::json {

// ProviderConfig is a record holding a variant, read and written as one
// object whose "type" names the kind. "l_m_studio" is an older spelling of
// "lm_studio": accepted when reading, never written.
template <>
class Tagged<config::ProviderConfig> {
 public:
  Tagged() {
    info_.name = "ProviderConfig";
    info_.tag = "type";
    // The position of a text is the index that read_alternative receives. The first seven follow
    // the order of ProviderConfig::Kind and of the names in type_name(), so a new kind has to be
    // added to all of these together, and the index of the older spelling moves with it.
    info_.texts = {"azure_open_a_i", "open_a_i", "anthropic", "ollama",
                   "lm_studio",      "vllm",     "custom",    "l_m_studio"};
  }
  const detail::TaggedInfo& info() const { return info_; }

  Status read_alternative(detail::Source& src, std::size_t index, config::ProviderConfig& out) const {
    using P = config::ProviderConfig;
    switch (index) {
      case 0: return read_kind<P::AzureOpenAI>(src, out);
      case 1: return read_kind<P::OpenAI>(src, out);
      case 2: return read_kind<P::Anthropic>(src, out);
      case 3: return read_kind<P::Ollama>(src, out);
      // Indexes 4 and 7 both produce LMStudio, so a value read under the older spelling is written
      // back as "lm_studio".
      case 4:
      case 7: return read_kind<P::LMStudio>(src, out);
      case 5: return read_kind<P::VLLM>(src, out);
      // Index 6, "custom", has no label of its own and arrives here.
      default: return read_kind<P::Custom>(src, out);
    }
  }

  nlohmann::ordered_json write(const config::ProviderConfig& value) const {
    // An ordered object keeps insertion order, so the type name set first stays ahead of the
    // members of the kind.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[info_.tag] = std::string(value.type_name());
    std::visit(
        [&out](const auto& kind) {
          // The kind is written to a separate object and its members are then moved up beside the
          // type name. A provider struct must not have a JSON member called "type", as it would
          // overwrite the tag here.
          nlohmann::ordered_json members = detail::write_value(kind);
          for (auto& [k, v] : members.items()) out[k] = std::move(v);
        },
        value.kind);
    return out;
  }

 private:
  template <class K>
  static Status read_kind(detail::Source& src, config::ProviderConfig& out) {
    // Starting from a default-constructed kind lets members that the reader does not set keep the
    // struct's defaults, such as the API version of AzureOpenAI.
    K kind{};
    // A failed read returns here, before the assignment, so out keeps the kind it had.
    VELMOR_TRY(detail::read_value(src, kind));
    out.kind = std::move(kind);
    return {};
  }

  detail::TaggedInfo info_;
};

}  // namespace velmor::core::json
