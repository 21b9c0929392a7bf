#pragma once
// The plugin manager: the catalogue, the folder of installed plugins and
// the record of what is installed, kept in memory and in
// plugins/plugins_state.json. Values of secret variables live in the secret
// store (one item per plugin and variable); the file and the in-memory
// record hold "" for them. No lock is held across file, network or child
// work; saves are made one at a time.

#include "plugin_manager/catalog.h"
#include "plugin_manager/plugin_error.h"

#include "core/json_record.h"
#include "core/mutex.h"
#include "download_manager/download_manager.h"
#include "mcp_servers/external/server_config.h"

#include <cstdint>
#include <variant>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmor::secrets {
class SecretStore;
}

namespace velmor::plugin_manager {

inline constexpr std::string_view kPluginManagerLogModule = "plugin_manager";
inline constexpr std::string_view kStateFileName = "plugins_state.json";
inline constexpr std::string_view kSecretService = "Velmor-Plugins";

struct InstalledPlugin {
  std::string id;
  std::string installed_version;
  std::string binary_path;
  bool enabled = false;
  std::map<std::string, std::string> env_config;
  std::string installed_at;

  static const core::json::Record<InstalledPlugin>& json_table();
};

struct PluginsStateFile {
  std::uint32_t version = 1;
  std::map<std::string, InstalledPlugin> plugins;

  static const core::json::Record<PluginsStateFile>& json_table();
};

struct PluginManagerOptions {
  std::filesystem::path plugins_dir;
  std::vector<PluginDefinition> catalog = builtin_catalog();
  // Where secret values go; null: secret values cannot be kept.
  std::shared_ptr<secrets::SecretStore> secrets;
  download_manager::DownloadOptions download;
  std::string platform = platform_key();
  // The search path for runtimes; unset: this process's PATH.
  std::optional<std::string> search_path;
};

class PluginManager {
 public:
  explicit PluginManager(PluginManagerOptions options);

  const std::filesystem::path& plugins_dir() const { return options_.plugins_dir; }
  std::filesystem::path state_path() const { return options_.plugins_dir / kStateFileName; }
  const std::vector<PluginDefinition>& catalog() const { return options_.catalog; }
  const std::string& platform() const { return options_.platform; }

  core::Status load_state();
  core::Status save_state();
  std::map<std::string, InstalledPlugin> list_installed() const;
  std::optional<InstalledPlugin> get_installed(const std::string& id) const;
  core::Status set_enabled(const std::string& id, bool enabled);
  // Replaces the whole configuration. A secret variable given as "" keeps
  // the value already stored; one left out loses it.
  core::Status update_env_config(const std::string& id, const std::map<std::string, std::string>& values);

  using Progress = download_manager::ProgressCallback;
  core::Result<InstalledPlugin> install(const std::string& id, const Progress& progress);
  core::Status uninstall(const std::string& id);

  // The server configuration of an installed plugin, secret values filled in.
  core::Result<mcp_servers::external::ExternalServerConfig> build_server_config(const std::string& id) const;

  // The catalogue merged with what is installed, as the window lists it.
  nlohmann::ordered_json catalog_items() const;

 private:
  core::Result<InstalledPlugin> install_python(const PluginDefinition& entry);
  core::Result<InstalledPlugin> install_binary(const PluginDefinition& entry, const Progress& progress);
  core::Status record_install(const PluginDefinition& entry, InstalledPlugin record);
  std::set<std::string> secret_keys(const std::string& id) const;
  std::string account(const std::string& id, const std::string& key) const { return id + "/" + key; }

  PluginManagerOptions options_;
  mutable core::SharedMutex mu_;
  PluginsStateFile state_ VELMOR_GUARDED_BY(mu_);
  core::Mutex save_mu_;
  core::Mutex installing_mu_;
  std::set<std::string> installing_ VELMOR_GUARDED_BY(installing_mu_);
};

// A plugin id names one folder: 1 to 128 ASCII letters, digits, '-', '_'
// and '.', starting with a letter or digit (so never "." or "..").
bool is_plugin_id(std::string_view id);

// The one way a plugin's path is made: `plugins_dir`/`id`, then `name` when
// given. Refused unless `id` is a plugin id and `name` one plain file name.
core::Result<std::filesystem::path> plugin_path(const std::filesystem::path& plugins_dir, std::string_view id,
                                                std::string_view name = {});

// Unpacks a zip or tar.gz archive into `destination`. Entries that would
// land outside it (absolute paths, "..", links pointing out) are refused:
// a zip fails, a tar.gz skips them unless `refuse_outside` makes it fail too.
core::Status extract_plugin_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                    const std::string& plugin_id, ArchiveKind kind, bool refuse_outside = false);

// `folder`/`name`, or the first match in its sub-folders; links are not followed.
core::Result<std::filesystem::path> find_plugin_binary(const std::filesystem::path& folder, const std::string& name,
                                                       const std::string& plugin_id);

// The first executable file of that name in the absolute entries of
// `search_path` ("~" is the home folder; empty and relative entries are skipped).
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& search_path);

}  // namespace velmor::plugin_manager
