#pragma once
// The PIN-guarded advanced settings: system prompt, built-in tool server
// switches, service endpoints and the legacy user models.

#include "config/models.h"

#include <string>
#include <string_view>

namespace velmor::config {

struct MCPToolsConfig {
  bool mcp_localdb_files = true;
  bool mcp_ragops_main = true;
  bool mcp_ragnotes_main = true;
  bool mcp_ragteams_main = true;
  bool mcp_ragteams_teams = true;
  bool mcp_ragcalendar_main = true;
  bool mcp_ragcalendar_calendar = true;
  bool mcp_ragemail_main = true;
  bool mcp_ragemail_email = true;

  bool operator==(const MCPToolsConfig&) const = default;
};

struct ApiEndpointsConfig {
  std::string azure_base_url;
  std::string azure_model;
  std::string azure_embedding_model;
  std::string huggingface_base_url;
  std::string fastembed_repo_id;
  std::string fastembed_revision;
  std::string mobilenet_model_url;
  // The PDF library's release archive and its SHA-256 digest; nothing is
  // installed from the archive while the digest is empty.
  std::string pdfium_archive_url;
  std::string pdfium_archive_sha256;
  // The speech credentials are never written to the file: they live as long
  // as the process that received them.
  std::string azure_speech_key;
  std::string azure_speech_region = "eastus";

  bool operator==(const ApiEndpointsConfig&) const = default;
};

ApiEndpointsConfig default_api_endpoints();

struct AdvancedConfig {
  std::string pin;  // secret: kept in the secret store, not in the file
  std::string system_prompt;
  MCPToolsConfig mcp_tools;
  ApiEndpointsConfig api_endpoints;
  LocalLLMConfig local_llm;
  CustomModelsConfig custom_models;

  // The default PIN and built-in prompt, default endpoints, no legacy models.
  static AdvancedConfig default_config();

  bool operator==(const AdvancedConfig&) const = default;
};

// The built-in system prompt.
std::string_view default_system_prompt();

}  // namespace velmor::config
