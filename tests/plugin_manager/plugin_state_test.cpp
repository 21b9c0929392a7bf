/*
 * Checks what PluginManager writes to plugins_state.json, what it keeps out of that file, and what
 * it builds from the two. The fixture holds a temporary folder and a secret store that outlive the
 * manager, so rebuild() can replace the manager while the file and the secrets stay. Tests either
 * write the file by hand and call load_state(), or install and configure a plugin, then compare
 * the file, the store, the server configuration and the catalogue listing.
 */
#include "plugin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::plugin_manager {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRemote = "complemento-remoto";
constexpr const char* kToken = "CLAVE_DE_ACCESO";

// The built-in remote plugin under made-up names.
std::vector<PluginDefinition> made_up_catalog() {
  // Needs the built-in list to start with an entry that has at least one required variable. Only
  // the names change: the endpoint and the secret flag stay as built in, and later tests rely on
  // both.
  auto catalog = builtin_catalog();
  catalog[0].id = kRemote;
  catalog[0].server_name = "remoto";
  catalog[0].required_env[0].key = kToken;
  return catalog;
}

class PluginStateTest : public ::testing::Test {
 protected:
  PluginManager& manager() { return *manager_; }
  std::filesystem::path state_file() const { return dir.path() / "plugins" / "plugins_state.json"; }
  // Replaces the manager but hands it the same folder and store. Records saved earlier reach the
  // new manager through load_state().
  void rebuild(std::vector<PluginDefinition> catalog = made_up_catalog()) {
    PluginManagerOptions o;
    o.plugins_dir = dir.path() / "plugins";
    o.catalog = std::move(catalog);
    o.secrets = secrets;
    o.platform = "linux-x86_64";
    manager_ = std::make_unique<PluginManager>(o);
  }
  // The JSON text of one installed record. Both arguments are pasted in unescaped: id must need no
  // escaping, and env must itself be a JSON object.
  static std::string record(const std::string& id, const std::string& env = "{}") {
    return R"({"id":")" + id + R"(","installed_version":"remote","binary_path":"","enabled":false,"env_config":)" +
           env + R"(,"installed_at":"2026-01-02T03:04:05+00:00"})";
  }

  TempFolder dir;
  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
  std::unique_ptr<PluginManager> manager_;
  void SetUp() override { rebuild(); }
};

TEST_F(PluginStateTest, NoFileIsAnEmptyState) {
  ASSERT_TRUE(manager().load_state().ok());
  EXPECT_TRUE(manager().list_installed().empty());
}

TEST_F(PluginStateTest, AMissingKeyFailsTheLoad) {
  // The record has each key that a save writes except installed_at. One incomplete record fails
  // the whole load, and nothing is taken over from the file.
  write_file(state_file(), R"({"version":1,"plugins":{"x":{"id":"x","installed_version":"1","binary_path":"",)"
                           R"("enabled":false,"env_config":{}}}})");
  auto loaded = manager().load_state();
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(), StartsWith("JSON error: missing field `installed_at`"));
  EXPECT_TRUE(manager().list_installed().empty());
}

TEST_F(PluginStateTest, KeepsTheVersionAndDropsUnknownKeysOnSave) {
  write_file(state_file(), R"({"version":7,"extra":true,"plugins":{"x":)" + record("x") + "}}");
  ASSERT_TRUE(manager().load_state().ok());
  ASSERT_TRUE(manager().save_state().ok());
  // The text is compared exactly, so the two-space indent, the order of the keys and the lack of a
  // final newline are part of the format. The version stays at the 7 that was read.
  EXPECT_EQ(read_file(state_file()), R"({
  "version": 7,
  "plugins": {
    "x": {
      "id": "x",
      "installed_version": "remote",
      "binary_path": "",
      "enabled": false,
      "env_config": {},
      "installed_at": "2026-01-02T03:04:05+00:00"
    }
  }
})");
}

TEST_F(PluginStateTest, ChangesOfPluginsNotInstalledWriteNothing) {
  EXPECT_EQ(manager().set_enabled("x", true).error().message(), "Plugin 'x' is not installed");
  EXPECT_EQ(manager().update_env_config("x", {}).error().message(), "Plugin 'x' is not installed");
  // The refusal comes before any write, so not even a file with an empty state appears.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(PluginStateTest, SecretValuesStayInTheStore) {
  ASSERT_TRUE(manager().install(kRemote, {}).ok());
  ASSERT_TRUE(manager().update_env_config(kRemote, {{kToken, "secreto-1"}}).ok());
  EXPECT_THAT(read_file(state_file()), ::testing::Not(HasSubstr("secreto-1")));
  // The record keeps the name of the variable, so the file shows that it is configured, but not
  // its value.
  EXPECT_EQ(manager().get_installed(kRemote)->env_config.at(kToken), "");
  // Secrets are filed under the plugin id and the variable joined by a slash, here
  // "complemento-remoto/CLAVE_DE_ACCESO", so two plugins can use the same variable name.
  EXPECT_EQ(*secrets->get(kSecretService, std::string(kRemote) + "/" + kToken), "secreto-1");
  EXPECT_EQ(manager().build_server_config(kRemote)->env.at(kToken), "secreto-1");

  // The marker keeps the stored value; leaving the variable out forgets it.
  ASSERT_TRUE(manager().update_env_config(kRemote, {{kToken, ""}}).ok());
  EXPECT_EQ(manager().build_server_config(kRemote)->env.at(kToken), "secreto-1");
  // The new map replaces the old one as a whole. The variable goes from the record, and its value
  // must leave the store too, or it would stay behind with nothing pointing to it.
  ASSERT_TRUE(manager().update_env_config(kRemote, {}).ok());
  EXPECT_TRUE(manager().get_installed(kRemote)->env_config.empty());
  EXPECT_FALSE(secrets->get(kSecretService, std::string(kRemote) + "/" + kToken).ok());
}

TEST_F(PluginStateTest, ALegacySecretInTheFileMovesToTheStoreAtLoad) {
  // The variable is spelled out inside the raw JSON and has to match kToken; otherwise it would
  // not be one of the catalogue's secret variables.
  write_file(state_file(), R"({"version":1,"plugins":{")" + std::string(kRemote) + R"(":)" +
                               record(kRemote, R"({"CLAVE_DE_ACCESO":"old-token"})") + "}}");
  // Loading rewrites the file on its own: the test never calls save_state(), yet the token is gone
  // from the file afterwards.
  ASSERT_TRUE(manager().load_state().ok());
  EXPECT_THAT(read_file(state_file()), ::testing::Not(HasSubstr("old-token")));
  EXPECT_EQ(manager().build_server_config(kRemote)->env.at(kToken), "old-token");
}

TEST_F(PluginStateTest, BuildsTheServerConfiguration) {
  // The checks run in a fixed order: known to the catalogue, then installed, then configured. A
  // plugin can be installed without its token, and the gap is reported only when the configuration
  // is built.
  EXPECT_EQ(manager().build_server_config("nope").error().message(), "Plugin 'nope' not found in catalog");
  EXPECT_EQ(manager().build_server_config(kRemote).error().message(), "Plugin 'complemento-remoto' is not installed");
  ASSERT_TRUE(manager().install(kRemote, {}).ok());
  EXPECT_EQ(manager().build_server_config(kRemote).error().message(),
            "Missing required environment variable 'CLAVE_DE_ACCESO' for plugin 'complemento-remoto'");
  ASSERT_TRUE(manager().update_env_config(kRemote, {{kToken, "t"}}).ok());
  const auto config = manager().build_server_config(kRemote);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->name, "remoto");
  EXPECT_EQ(config->command, "");
  EXPECT_TRUE(config->args.empty());
  EXPECT_EQ(config->remote_url, CatalogSettings{}.github_endpoint);
  // True although the test never enables the plugin: this flag does not follow the one in the
  // installed record.
  EXPECT_TRUE(config->enabled);
  EXPECT_TRUE(config->auto_connect);
  EXPECT_EQ(config->allowed_tools, std::nullopt);
  // Lists the names of the variables whose values are secret, not the values.
  EXPECT_EQ(config->secret_env, std::set<std::string>{kToken});
}

TEST_F(PluginStateTest, HomeIsPutIntoEveryArgument) {
  PluginDefinition local;
  local.id = "local";
  local.server_name = "local";
  local.kind = PluginKind::Remote;
  // The placeholder stands twice in one argument, so replacing just the first would fail. With
  // HOME at /home/u the result is "/home/u/a:/home/u/b"; with HOME unset it is "/a:/b".
  local.args_template = {"{HOME}/a:{HOME}/b", "plain"};
  rebuild({local});
  ASSERT_TRUE(manager().install("local", {}).ok());
  for (const std::optional<std::string>& home : {std::optional<std::string>("/home/u"), std::optional<std::string>()}) {
    const char* old = std::getenv("HOME");
    // Copied before HOME changes, since setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
    // The plugin was installed once, before the loop, so HOME must be read when the configuration
    // is built and not kept from the install.
    const auto config = manager().build_server_config("local");
    ::setenv("HOME", saved.c_str(), 1);
    const std::string h = home.value_or("");
    EXPECT_EQ(config->args, (std::vector<std::string>{h + "/a:" + h + "/b", "plain"}));
  }
}

TEST_F(PluginStateTest, TheCatalogueShowsWhatIsInstalled) {
  PluginDefinition binary_elsewhere;
  binary_elsewhere.id = "bin";
  binary_elsewhere.kind = PluginKind::Binary;
  // Only a riscv64 download exists while the manager runs as linux-x86_64, so this entry is listed
  // but cannot be installed.
  binary_elsewhere.platforms["linux-riscv64"] = {"http://127.0.0.1:1/x", "x", "00", ArchiveKind::Raw};
  PluginDefinition soon;
  soon.id = "soon";
  soon.kind = PluginKind::Remote;
  soon.availability = Availability::ComingSoon;
  auto catalog = builtin_catalog();
  catalog.push_back(binary_elsewhere);
  catalog.push_back(soon);
  rebuild(catalog);
  // Ids are matched with regard to case: the capital G is enough to miss the entry.
  EXPECT_EQ(find_catalog_entry(manager().catalog(), "GitHub-mcp-server"), nullptr);

  auto items = manager().catalog_items();
  ASSERT_EQ(items.size(), 3u);
  // Both sides are compared as dumped text. ordered_json keeps the keys as written, so their order
  // counts, while the line breaks and spaces of the literal do not.
  EXPECT_EQ(items[0].dump(), nlohmann::ordered_json::parse(R"js({
    "id": "github-mcp-server", "name": "GitHub",
    "description": "Gestión de repositorios, issues, PRs, actions y code review en GitHub.",
    "version": "remote", "author": "GitHub", "repository": "https://github.com/github/github-mcp-server",
    "availability": "available", "can_install": true,
    "required_env": [{"key": "GITHUB_PERSONAL_ACCESS_TOKEN", "label": "Token de acceso personal de GitHub",
      "description": "Crear en https://github.com/settings/tokens con permisos repo, read:packages, read:org",
      "required": true, "secret": true, "default_value": null, "current_value": null}],
    "is_installed": false, "is_enabled": false, "installed_version": null})js")
                                .dump());
  EXPECT_EQ(items[1]["can_install"], false);
  EXPECT_EQ(items[2]["availability"], "coming_soon");
  EXPECT_EQ(items[2]["can_install"], false);
  // A remote plugin needs no download, so it is the availability alone that stops this one.
  EXPECT_EQ(manager().install("soon", {}).error().message(), "Plugin 'soon' is not available for download");

  ASSERT_TRUE(manager().install(catalog[0].id, {}).ok());
  ASSERT_TRUE(manager().update_env_config(catalog[0].id, {{catalog[0].required_env[0].key, "secret-value"}}).ok());
  items = manager().catalog_items();
  // After the update current_value is no longer null, which tells the caller that something is
  // set, and the check on the dump below makes sure the value itself shows up nowhere.
  EXPECT_EQ(items[0]["required_env"][0]["current_value"], "");
  EXPECT_EQ(items[0]["is_installed"], true);
  EXPECT_EQ(items[0]["installed_version"], "remote");
  EXPECT_THAT(items.dump(), ::testing::Not(HasSubstr("secret-value")));

  // An installed record no longer in the catalogue is not listed.
  rebuild({binary_elsewhere});
  // Reads the github-mcp-server record that the previous manager saved. The listing follows the
  // catalogue and not the records, so only the one entry given to rebuild() appears.
  ASSERT_TRUE(manager().load_state().ok());
  EXPECT_EQ(manager().catalog_items().size(), 1u);
}

}  // namespace
}  // namespace velmor::plugin_manager
