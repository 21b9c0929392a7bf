/*
 * Builds the plugin catalogue afresh on each call, with one remote GitHub entry whose addresses
 * come from the settings, and offers a platform key and a linear lookup by id over such a list.
 */
#include "plugin_manager/catalog.h"

#include "system_info/system_capabilities.h"

namespace velmor::plugin_manager {

std::vector<PluginDefinition> builtin_catalog(const CatalogSettings& settings) {
  PluginDefinition github;
  github.id = "github-mcp-server";
  github.name = "GitHub";
  github.description = "Gestión de repositorios, issues, PRs, actions y code review en GitHub.";
  github.version = "remote";
  github.author = "GitHub";
  github.repository = settings.github_repository;
  github.required_env = {{"GITHUB_PERSONAL_ACCESS_TOKEN", "Token de acceso personal de GitHub",
                          "Crear en " + settings.github_token_page + " con permisos repo, read:packages, read:org",
                          std::nullopt, true, true}};
  github.server_name = "github";
  github.remote_url = settings.github_endpoint;
  github.availability = Availability::Available;
  github.kind = PluginKind::Remote;
  return {github};
}

std::string platform_key() { return "linux-" + system_info::machine_architecture(); }

// The pointer aims into `catalog`, so it holds only while that vector lives unchanged. Null means
// no entry has this id.
const PluginDefinition* find_catalog_entry(const std::vector<PluginDefinition>& catalog, const std::string& id) {
  for (const auto& entry : catalog)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace velmor::plugin_manager
