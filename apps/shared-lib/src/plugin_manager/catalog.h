#pragma once
// The built-in plugin catalogue: what each plugin is, how it is installed
// (a downloaded executable per platform, a Python package started through
// uvx, or a remote server), which variables it reads, and the name its
// tools appear under.

#include "plugin_manager/plugin_error.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::plugin_manager {

struct EnvVarSpec {
  std::string key;
  std::string label;
  std::string description;
  std::optional<std::string> default_value;
  bool required = false;
  bool secret = false;
};

enum class ArchiveKind { Zip, TarGz, Raw };
enum class Availability { Available, ComingSoon };
enum class PluginKind { Binary, Python, Remote };

struct PlatformBinary {
  std::string url;
  std::string binary_name;
  std::string sha256;
  ArchiveKind archive = ArchiveKind::Raw;
};

struct PluginDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::string repository;
  std::vector<EnvVarSpec> required_env;
  std::vector<std::string> args_template;
  std::string server_name;
  std::optional<std::string> remote_url;
  std::map<std::string, PlatformBinary> platforms;
  Availability availability = Availability::Available;
  PluginKind kind = PluginKind::Binary;
};

// The addresses the catalogue shows or connects to.
struct CatalogSettings {
  std::string github_repository = "https://github.com/github/github-mcp-server";
  std::string github_endpoint = "https://api.githubcopilot.com/mcp/";
  std::string github_token_page = "https://github.com/settings/tokens";
};

std::vector<PluginDefinition> builtin_catalog(const CatalogSettings& settings = {});

// "linux-" and the machine's architecture ("linux-x86_64").
std::string platform_key();

// The entry with exactly this id, or NotInCatalog.
const PluginDefinition* find_catalog_entry(const std::vector<PluginDefinition>& catalog, const std::string& id);

}  // namespace velmor::plugin_manager
