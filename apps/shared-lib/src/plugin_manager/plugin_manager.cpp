/*
 * Loads, changes and saves the record of installed plugins, and joins it with the catalogue to
 * produce server configurations and the plugin listing. load_state fills state_ from disk.
 * set_enabled and update_env_config then change it under mu_, release that lock and call
 * save_state, which takes mu_ again for reading. The catalogue decides which variables are secret.
 * Their values go to the secret store, while the record keeps "" as a marker, and
 * build_server_config puts the real values back. Readers work on copies, so they hold no lock
 * while using them.
 */
#include "plugin_manager/plugin_manager.h"
#include "core/paths.h"

#include "core/json.h"
#include "core/text.h"
#include "logger/logger.h"
#include "mcp_servers/external/server_config.h"
#include "secrets/secret_store.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmor::plugin_manager {
namespace {

// Replaces every occurrence from left to right. The search resumes after the inserted text, so a
// `to` that contains `from` is not expanded again: "a" to "aa" turns "aba" into "aabaa". `from`
// must not be empty, as an empty match would be found without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The strings are the key names in the JSON text, so a renamed key no longer matches state files
// already on disk. The table is built once, on first use.
const core::json::Record<InstalledPlugin>& InstalledPlugin::json_table() {
  static const auto table = core::json::Record<InstalledPlugin>("InstalledPlugin")
                                .required("id", &InstalledPlugin::id)
                                .required("installed_version", &InstalledPlugin::installed_version)
                                .required("binary_path", &InstalledPlugin::binary_path)
                                .required("enabled", &InstalledPlugin::enabled)
                                .required("env_config", &InstalledPlugin::env_config)
                                .required("installed_at", &InstalledPlugin::installed_at);
  return table;
}

const core::json::Record<PluginsStateFile>& PluginsStateFile::json_table() {
  static const auto table = core::json::Record<PluginsStateFile>("PluginsStateFile")
                                .required("version", &PluginsStateFile::version)
                                .required("plugins", &PluginsStateFile::plugins);
  return table;
}

// Reads nothing from disk: the record stays empty until load_state runs.
PluginManager::PluginManager(PluginManagerOptions options) : options_(std::move(options)) {}

// Returns the keys the catalogue marks secret, or an empty set for an id it does not list. It
// reads only options_, so it may be called with or without mu_ held.
std::set<std::string> PluginManager::secret_keys(const std::string& id) const {
  std::set<std::string> keys;
  if (const auto* entry = find_catalog_entry(options_.catalog, id))
    for (const auto& var : entry->required_env)
      if (var.secret) keys.insert(var.key);
  return keys;
}

// Parses and cleans the file in a local value and swaps it into state_ only at the end, so a read
// or parse error leaves the record in memory as it was.
core::Status PluginManager::load_state() {
  const auto path = state_path();
  std::error_code ec;
  // With no state file there is nothing to load, which counts as success.
  if (!std::filesystem::exists(path, ec)) return core::ok();
  std::ifstream in(path, std::ios::binary);
  if (!in) return plugin_error(PluginError::Io{fmt::format("{}: {}", std::error_code(errno, std::generic_category()).message(),
                                              path.string())});
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = core::json::from_text<PluginsStateFile>(text.str());
  if (!parsed.ok()) return plugin_error(PluginError::Json{parsed.error().full_message()});

  // Ids name folders that uninstall removes: an entry whose id is no plugin
  // id (or differs from its key) is dropped rather than trusted.
  for (auto it = parsed->plugins.begin(); it != parsed->plugins.end();) {
    // An entry stored under "a" whose id field says "b" fails the second test. erase returns the
    // next iterator, so the loop steps forward itself only for entries it keeps.
    if (is_plugin_id(it->first) && it->second.id == it->first) {
      ++it;
      continue;
    }
    logger::warn(kPluginManagerLogModule,
                 fmt::format("Dropped the entry {} of {}: not a valid plugin id", core::debug_quoted(it->first), kStateFileName));
    it = parsed->plugins.erase(it);
  }

  // Values of secret variables found in the file move to the secret store.
  bool moved = false;
  for (auto& [id, plugin] : parsed->plugins) {
    for (const auto& key : secret_keys(id)) {
      auto it = plugin.env_config.find(key);
      // An empty value is the marker of a secret already in the store. Passing it on would
      // overwrite the real value with "".
      if (it == plugin.env_config.end() || it->second.empty()) continue;
      if (options_.secrets && options_.secrets->set(kSecretService, account(id, key), it->second).ok()) {
        // Cleared only after the store has accepted the value, so at least one copy exists at each
        // moment.
        it->second.clear();
        moved = true;
      } else {
        logger::warn(
            kPluginManagerLogModule,
            fmt::format("Could not move the secret value of '{}' of plugin '{}' to the secret store", key, id));
      }
    }
  }
  // Counted here because the next block moves the map out of `parsed`.
  const std::size_t count = parsed->plugins.size();
  {
    std::unique_lock lock(mu_);
    state_ = std::move(*parsed);
  }
  logger::info(kPluginManagerLogModule, fmt::format("Loaded {} installed plugins", count));
  // Rewrites the file so that the moved values no longer stand in it. The unique lock must be gone
  // by now, since save_state locks mu_ itself.
  if (moved) return save_state();
  return core::ok();
}

core::Status PluginManager::save_state() {
  // Held from the snapshot to the write, so an older snapshot cannot land on top of a newer one.
  // The lock order is save_mu_ then mu_, so callers must not hold mu_.
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::shared_lock lock(mu_);
    PluginsStateFile copy = state_;
    // The in-memory record holds the markers already; this keeps any value
    // that slipped in out of the file.
    for (auto& [id, plugin] : copy.plugins)
      for (const auto& key : secret_keys(id))
        if (auto it = plugin.env_config.find(key); it != plugin.env_config.end()) it->second.clear();
    text = core::json::to_text(copy, 2);
  }
  const auto path = state_path();
  std::error_code ec;
  // The folder may not exist before the first save, and the write needs it.
  core::create_private_dirs(path.parent_path(), ec);
  if (ec) return PluginError(ec).to_error();
  auto written = mcp_servers::external::replace_file(path, text);
  if (!written.ok()) return plugin_error(PluginError::Io{written.error().message(), written.error()});
  return core::ok();
}

std::map<std::string, InstalledPlugin> PluginManager::list_installed() const {
  std::shared_lock lock(mu_);
  return state_.plugins;
}

// Returns a copy, which stays usable after the lock is released even if the entry is changed or
// removed meanwhile.
std::optional<InstalledPlugin> PluginManager::get_installed(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = state_.plugins.find(id);
  if (it == state_.plugins.end()) return std::nullopt;
  return it->second;
}

// The flag changes in memory first and is then saved. If the save fails, its error is returned and
// the new flag stays in memory.
core::Status PluginManager::set_enabled(const std::string& id, bool enabled) {
  {
    std::unique_lock lock(mu_);
    auto it = state_.plugins.find(id);
    if (it == state_.plugins.end()) return plugin_error(PluginError::NotInstalled{id});
    it->second.enabled = enabled;
  }
  auto saved = save_state();
  if (!saved.ok()) return saved;
  logger::debug(kPluginManagerLogModule, fmt::format("Plugin '{}' enabled={}", id, enabled ? "true" : "false"));
  return core::ok();
}

// Example with a secret TOKEN: {TOKEN: "abc"} stores "abc" and records "", {TOKEN: ""} leaves the
// store alone, and {} removes the stored value. Variables that are not secret are recorded as
// given.
core::Status PluginManager::update_env_config(const std::string& id, const std::map<std::string, std::string>& values) {
  if (!get_installed(id)) return plugin_error(PluginError::NotInstalled{id});
  std::map<std::string, std::string> stored = values;
  // The secret store first: the record says a value is set only once it is kept.
  for (const auto& key : secret_keys(id)) {
    auto it = stored.find(key);
    if (it == stored.end()) {
      if (options_.secrets) (void)options_.secrets->remove(kSecretService, account(id, key));
      continue;
    }
    if (it->second.empty()) continue;  // the marker: the stored value stays
    if (!options_.secrets) return plugin_error(PluginError::Io{fmt::format("no secret store for the value of '{}'", key)});
    auto kept = options_.secrets->set(kSecretService, account(id, key), it->second);
    if (!kept.ok()) return plugin_error(PluginError::Io{fmt::format("secret store: {}", kept.error().message()), kept.error()});
    it->second.clear();
  }
  {
    std::unique_lock lock(mu_);
    auto it = state_.plugins.find(id);
    // Looked up again because mu_ was free during the secret store calls, so the plugin may have
    // been removed since the first check.
    if (it == state_.plugins.end()) return plugin_error(PluginError::NotInstalled{id});
    it->second.env_config = std::move(stored);
  }
  auto saved = save_state();
  if (!saved.ok()) return saved;
  logger::info(kPluginManagerLogModule, fmt::format("Plugin '{}' configuration updated", id));
  return core::ok();
}

core::Result<mcp_servers::external::ExternalServerConfig> PluginManager::build_server_config(
    const std::string& id) const {
  const auto* entry = find_catalog_entry(options_.catalog, id);
  if (!entry) return plugin_error(PluginError::NotInCatalog{id});
  auto plugin = get_installed(id);
  if (!plugin) return plugin_error(PluginError::NotInstalled{id});
  // Tests presence, not content: a secret that is set appears here as "", so refusing empty values
  // would reject it.
  for (const auto& var : entry->required_env)
    if (var.required && !plugin->env_config.contains(var.key)) return plugin_error(PluginError::MissingEnvVar{var.key, id});

  const char* home_env = std::getenv("HOME");
  // A std::string must not be built from a null pointer. With HOME unset, "{HOME}/x" becomes "/x".
  const std::string home = home_env ? home_env : "";
  mcp_servers::external::ExternalServerConfig config;
  config.name = entry->server_name;
  config.command = plugin->binary_path;
  for (const auto& arg : entry->args_template) config.args.push_back(replace_all(arg, "{HOME}", home));
  config.env = plugin->env_config;
  for (const auto& var : entry->required_env) {
    if (!var.secret) continue;
    config.secret_env.insert(var.key);
    // The first secret variable in catalogue order becomes the bearer variable; later ones join
    // secret_env only.
    if (!config.bearer_env) config.bearer_env = var.key;
    auto it = config.env.find(var.key);
    if (it == config.env.end() || !options_.secrets) continue;
    auto value = options_.secrets->get(kSecretService, account(id, var.key));
    // On failure the marker "" stays in the environment and the configuration is still returned,
    // with a warning in the log.
    if (value.ok()) it->second = *value;
    else
      logger::warn(kPluginManagerLogModule, fmt::format("The secret value of '{}' of plugin '{}' is out of reach: {}",
                                                        var.key, id, value.error().message()));
  }
  config.remote_url = entry->remote_url;
  config.enabled = true;
  config.auto_connect = true;
  return config;
}

// Walks the catalogue, so an installed plugin it no longer lists does not appear. One snapshot of
// the record serves all rows, which keeps them consistent with each other.
nlohmann::ordered_json PluginManager::catalog_items() const {
  const auto installed = list_installed();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& entry : options_.catalog) {
    const auto found = installed.find(entry.id);
    const InstalledPlugin* record = found == installed.end() ? nullptr : &found->second;
    nlohmann::ordered_json item;
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["description"] = entry.description;
    item["version"] = entry.version;
    item["author"] = entry.author;
    item["repository"] = entry.repository;
    const bool available = entry.availability == Availability::Available;
    item["availability"] = available ? "available" : "coming_soon";
    bool can_install = false;
    if (available)
      can_install = entry.kind != PluginKind::Binary || entry.platforms.contains(options_.platform);
    item["can_install"] = can_install;
    nlohmann::ordered_json vars = nlohmann::ordered_json::array();
    for (const auto& var : entry.required_env) {
      nlohmann::ordered_json v;
      v["key"] = var.key;
      v["label"] = var.label;
      v["description"] = var.description;
      v["required"] = var.required;
      v["secret"] = var.secret;
      v["default_value"] = var.default_value ? nlohmann::ordered_json(*var.default_value) : nullptr;
      // Null means not installed or not set, while "" for a secret means it is set but its value
      // is withheld.
      nlohmann::ordered_json current = nullptr;
      if (record) {
        if (auto it = record->env_config.find(var.key); it != record->env_config.end())
          current = var.secret ? std::string() : it->second;
      }
      v["current_value"] = current;
      vars.push_back(std::move(v));
    }
    item["required_env"] = std::move(vars);
    item["is_installed"] = record != nullptr;
    item["is_enabled"] = record != nullptr && record->enabled;
    item["installed_version"] = record ? nlohmann::ordered_json(record->installed_version) : nullptr;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace velmor::plugin_manager
