#pragma once
// One external server's configuration and the file that keeps them,
// `external_servers.json`: {"servers": [...]}, two-space indent, no final
// newline, written through a temporary file and a rename.

#include "core/json_record.h"
#include "core/result.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor::mcp_servers::external {

inline constexpr std::string_view kServersFileName = "external_servers.json";

struct ExternalServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool enabled = false;
  bool auto_connect = false;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> remote_url;

  // Not in the file. Variables whose values are credentials: the file holds
  // "" for them, the running server gets the values.
  std::set<std::string> secret_env;
  // Not in the file. The variable whose value a remote server gets as its
  // bearer token; unset: the single `env` entry, when there is exactly one.
  std::optional<std::string> bearer_env;

  static const core::json::Record<ExternalServerConfig>& json_table();
};

struct ExternalServersFile {
  std::vector<ExternalServerConfig> servers;
  static const core::json::Record<ExternalServersFile>& json_table();
};

// The bearer token a remote server is sent, if any.
std::optional<std::string> bearer_token(const ExternalServerConfig& config);

// The file's text, secret values replaced by "".
std::string servers_file_text(const std::vector<ExternalServerConfig>& servers);

// Writes `text` beside `path` and renames it over `path`.
core::Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velmor::mcp_servers::external
