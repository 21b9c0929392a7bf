#pragma once
// Reading and writing the configuration records as JSON, by the rules of the
// configuration file: keys by name, unknown members skipped, a repeated key
// or an unknown enumeration word is an error, absent keys take the record's
// defaults; written with every field in declaration order.
//
// Available for: AppConfig, AdvancedConfig, ApiEndpointsConfig, MCPToolsConfig,
// CustomModelsConfig, CustomAIModel, AIModelsConfig, AIModelEntry,
// ProviderConfig, ActiveModelSelection, AIStylesConfig, AIStyleEntry,
// IntegrationsConfig, CalendarSyncConfig, CalendarSelection, TeamsSyncConfig,
// EmailSyncConfig, OneNoteSyncConfig, OneDriveSyncConfig, OneDriveSyncedFolder,
// FolderFilterConfig, FolderConfig, AppearanceConfig, PrivacyConfig, RagConfig,
// VoiceConfig, ToolPermissionsConfig.
//
// The written form never holds the speech credentials of `api_endpoints`.
// Secret members are written as they are held; AppConfig::save is what moves
// them into the secret store.

#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::config {

struct AppConfig;

// From JSON text: positions in messages, repeated keys detected.
template <class T>
core::Result<T> read_json_text(std::string_view text);

// From a parsed value (a command argument).
template <class T>
core::Result<T> read_json(const nlohmann::json& value);

template <class T>
nlohmann::ordered_json write_json(const T& value);

// A member of config.json that could not be read and took its default.
struct BadConfigField {
  std::string path;   // e.g. "appearance.font_size", "folders[2]"
  std::string error;
};

// The configuration from a file that the strict reader refuses: every member
// that reads is kept, each one that does not takes its default and is listed
// in `bad`. Fails only when the text is not a JSON object.
core::Result<AppConfig> read_config_leniently(std::string_view text, std::vector<BadConfigField>& bad);

// The file form of the configuration: two-space indentation, no final newline.
std::string write_config_text(const AppConfig& config);

}  // namespace velmor::config
