#include "config/config_json.h"

#include "config/json_tables.h"

#include <cmath>

namespace velmor::config {

namespace cj = core::json;

const cj::Record<AppConfig>& json_table(cj::Tag<AppConfig>) {
  using T = AppConfig;
  static const auto table = cj::Record<T>("AppConfig")
                                .required("folders", &T::folders)
                                .defaulted("individual_files", &T::individual_files)
                                .required("appearance", &T::appearance)
                                .required("privacy", &T::privacy)
                                .required("rag", &T::rag)
                                .defaulted("background_priority", &T::background_priority)
                                .defaulted("advanced", &T::advanced)
                                .defaulted("integrations", &T::integrations)
                                .defaulted("auto_generate_embeddings", &T::auto_generate_embeddings)
                                .defaulted("max_file_size_mb", &T::max_file_size_mb)
                                .defaulted("include_hidden_files", &T::include_hidden_files)
                                .defaulted("ignored_extensions", &T::ignored_extensions)
                                .defaulted("auto_indexing_enabled", &T::auto_indexing_enabled)
                                .defaulted("ai_models", &T::ai_models)
                                .defaulted("ai_styles", &T::ai_styles)
                                .defaulted("developer_mode", &T::developer_mode)
                                .defaulted("voice", &T::voice)
                                .defaulted("tool_permissions", &T::tool_permissions)
                                .defaulted("backend_url", &T::backend_url)
                                .optional("survey_last_shown_at", &T::survey_last_shown_at);
  return table;
}

namespace {

// A number too large for 32 bits reads as infinity, which would be written
// as null and make the file unreadable: refuse it when reading instead.
core::Status check_voice(const VoiceConfig& voice) {
  if (!std::isfinite(voice.tts_speed)) {
    return core::Error("invalid value: `tts_speed` is out of range for f32", core::ErrorKind::Parse);
  }
  return {};
}

template <class T>
core::Status check(const T& value) {
  if constexpr (std::is_same_v<T, VoiceConfig>) {
    return check_voice(value);
  } else if constexpr (std::is_same_v<T, AppConfig>) {
    return check_voice(value.voice);
  } else {
    (void)value;
    return {};
  }
}

void drop_speech_members(nlohmann::ordered_json& endpoints) {
  endpoints.erase("azure_speech_key");
  endpoints.erase("azure_speech_region");
}

}  // namespace

template <class T>
core::Result<T> read_json_text(std::string_view text) {
  auto value = cj::from_text<T>(text);
  if (!value.ok()) return value;
  VELMOR_TRY(check(*value));
  return value;
}

template <class T>
core::Result<T> read_json(const nlohmann::json& json) {
  auto value = cj::from_value<T>(json);
  if (!value.ok()) return value;
  VELMOR_TRY(check(*value));
  return value;
}

template <class T>
nlohmann::ordered_json write_json(const T& value) {
  nlohmann::ordered_json out = cj::to_value(value);
  if constexpr (std::is_same_v<T, ApiEndpointsConfig>) {
    drop_speech_members(out);
  } else if constexpr (std::is_same_v<T, AdvancedConfig>) {
    drop_speech_members(out["api_endpoints"]);
  } else if constexpr (std::is_same_v<T, AppConfig>) {
    drop_speech_members(out["advanced"]["api_endpoints"]);
  }
  return out;
}

std::string write_config_text(const AppConfig& config) { return cj::dump(write_json(config), 2); }

#define VELMOR_CONFIG_JSON(T)                                               \
  template core::Result<T> read_json_text<T>(std::string_view);            \
  template core::Result<T> read_json<T>(const nlohmann::json&);            \
  template nlohmann::ordered_json write_json<T>(const T&);

VELMOR_CONFIG_JSON(AppConfig)
VELMOR_CONFIG_JSON(AdvancedConfig)
VELMOR_CONFIG_JSON(ApiEndpointsConfig)
VELMOR_CONFIG_JSON(MCPToolsConfig)
VELMOR_CONFIG_JSON(CustomModelsConfig)
VELMOR_CONFIG_JSON(CustomAIModel)
VELMOR_CONFIG_JSON(AIModelsConfig)
VELMOR_CONFIG_JSON(AIModelEntry)
VELMOR_CONFIG_JSON(ProviderConfig)
VELMOR_CONFIG_JSON(ActiveModelSelection)
VELMOR_CONFIG_JSON(AIStylesConfig)
VELMOR_CONFIG_JSON(AIStyleEntry)
VELMOR_CONFIG_JSON(IntegrationsConfig)
VELMOR_CONFIG_JSON(CalendarSyncConfig)
VELMOR_CONFIG_JSON(CalendarSelection)
VELMOR_CONFIG_JSON(TeamsSyncConfig)
VELMOR_CONFIG_JSON(EmailSyncConfig)
VELMOR_CONFIG_JSON(OneNoteSyncConfig)
VELMOR_CONFIG_JSON(OneDriveSyncConfig)
VELMOR_CONFIG_JSON(OneDriveSyncedFolder)
VELMOR_CONFIG_JSON(FolderFilterConfig)
VELMOR_CONFIG_JSON(FolderConfig)
VELMOR_CONFIG_JSON(AppearanceConfig)
VELMOR_CONFIG_JSON(PrivacyConfig)
VELMOR_CONFIG_JSON(RagConfig)
VELMOR_CONFIG_JSON(VoiceConfig)
VELMOR_CONFIG_JSON(ToolPermissionsConfig)

#undef VELMOR_CONFIG_JSON

}  // namespace velmor::config
