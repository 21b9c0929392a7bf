// Loading and saving config.json: the default file, the cases that write
// during a load, the migrations and the secret members.

#include "config/app_config.h"
#include "config/config_json.h"
#include "config/secret_fields.h"
#include "support/temp_home.h"
#include "secrets/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

namespace velmor::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Members only, without the outer braces, so that config_with can append more before it closes the
// object. The values match the defaults, which is why a file built from this text alone compares
// equal to AppConfig::default_config(); changing one here breaks those comparisons.
constexpr const char* kRequired =
    R"("folders": [], "appearance": {"theme": "auto", "font_size": 14},)"
    R"( "privacy": {"telemetry_enabled": false},)"
    R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false})";

// `extra` is raw member text rather than parsed JSON, so a test can pass the same key twice. The
// comma is added only when something follows it.
std::string config_with(const std::string& extra) {
  return std::string("{") + kRequired + (extra.empty() ? "" : ", " + extra) + "}";
}

// googletest builds a new fixture object for each test, so store_ starts without secrets from the
// test before. Within a test the same store_ serves the saves and the loads, which is how a secret
// left blank in the file is found again.
class ConfigFile : public ::testing::Test {
 protected:
  // Only the folder is made here. file_ stays absent until a test writes it or a load or save
  // creates it, and the missing-file tests depend on that.
  void SetUp() override {
    dir_ = testing::TempHomeEnvironment::root() /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    file_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // text is complete before the next call reads it. Binary mode keeps the bytes exact for
  // comparisons with read().
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  // A file that cannot be opened gives an empty string, not an error.
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  nlohmann::json file_json() const { return nlohmann::json::parse(read()); }

  // Checks with EXPECT because an ASSERT cannot leave a function that returns a value. After a
  // failed load the test goes on with a default-constructed AppConfig, so later mismatches may
  // only be consequences of the first one.
  AppConfig load_ok() {
    auto config = AppConfig::load_from(file_, store_);
    EXPECT_TRUE(config.ok()) << config.error().full_message();
    return config.ok() ? *config : AppConfig{};
  }
  // Any failed get becomes nullopt: an absent account and a store that refuses access look the
  // same here.
  std::optional<std::string> secret(const std::string& account) {
    auto value = store_.get(kConfigSecretService, account);
    return value.ok() ? std::optional(*value) : std::nullopt;
  }

  fs::path dir_;
  fs::path file_;
  secrets::MemorySecretStore store_;
};

// The first load writes the file and puts the PIN into the store, leaving an empty string in its
// place. The second load equals the first only if it joins the two again.
TEST_F(ConfigFile, MissingFileIsCreatedWithTheDefaults) {
  AppConfig first = load_ok();
  EXPECT_EQ(first, AppConfig::default_config());
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(file_json()["advanced"]["pin"], "");
  EXPECT_EQ(secret("advanced.pin"), first.advanced.pin);
  EXPECT_EQ(load_ok(), first);
}

// The expected value comes from a macro set by the build, so the test follows the setting. The
// length and digit checks hold whatever PIN was chosen.
TEST_F(ConfigFile, DefaultPinIsTheBuildSetting) {
  const std::string pin = AppConfig::default_config().advanced.pin;
  EXPECT_EQ(pin, VELMOR_TEST_DEFAULT_PIN);
  ASSERT_EQ(pin.size(), 4u);
  for (char c : pin) EXPECT_TRUE(c >= '0' && c <= '9') << pin;
}

TEST_F(ConfigFile, MissingFileInAMissingFolderIsCreated) {
  file_ = dir_ / "a" / "b" / "config.json";
  // With this umask a plain mkdir would give 0755, so the 0700 expected below has to be set by the
  // code that makes the folders. The umask belongs to the whole process and is put back at once;
  // load_ok cannot abort the test in between.
  const mode_t was = ::umask(022);
  load_ok();
  ::umask(was);
  EXPECT_TRUE(fs::exists(file_));
  // Folders made while the program runs are as private as those of the start.
  for (const fs::path& made : {dir_ / "a", dir_ / "a" / "b"}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
}

TEST_F(ConfigFile, UnreadableTextFailsAndLeavesTheFileAlone) {
  // Four ways to be unreadable: required members missing, text cut off, bytes that are not UTF-8,
  // and a repeated key. The first 50 bytes end just after the opening quote and `f` of
  // "font_size", inside a string.
  const std::string cases[] = {"{}", config_with("").substr(0, 50), "\xff\xfe{}",
                               config_with(R"("developer_mode": true, "developer_mode": true)")};
  for (const std::string& text : cases) {
    write(text);
    auto config = AppConfig::load_from(file_, store_);
    EXPECT_FALSE(config.ok()) << text;
    // A load that fails must not put defaults in place of a file the user may still be able to
    // repair.
    EXPECT_EQ(read(), text);
  }
  write("{}");
  // The reader knows that `folders` is missing only when it meets the closing brace, the second
  // character of `{}`, hence column 2.
  EXPECT_EQ(AppConfig::load_from(file_, store_).error().message(), "missing field `folders` at line 1 column 2");
}

// An unknown member is skipped on load, and nothing in this text calls for a fix-up, so the file
// stays as it was byte for byte.
TEST_F(ConfigFile, MinimalFileLoadsWithoutBeingRewritten) {
  const std::string text = config_with(R"("unknown": [1])");
  write(text);
  AppConfig config = load_ok();
  EXPECT_EQ(config, AppConfig::default_config());
  EXPECT_EQ(read(), text);

  ASSERT_TRUE(config.save_to(file_, store_).ok());
  // The save writes from the record, which has no place for members it does not know, so they are
  // dropped here.
  EXPECT_THAT(read(), Not(HasSubstr("unknown")));
}

// Secrets are blanked only in what goes to the file. The caller's record keeps them, so a program
// can go on using its configuration after a save.
TEST_F(ConfigFile, SaveWritesTheWholeRecordAndKeepsTheGivenOne) {
  AppConfig config;
  config.developer_mode = true;
  config.voice.speech_key = "speech-secret";
  const AppConfig before = config;
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  EXPECT_EQ(config, before);

  // Builds the expected file by hand: the same record with its two non-empty secrets blanked. The
  // text must then match write_config_text exactly, not just parse to equal values.
  AppConfig expected_file = before;
  expected_file.advanced.pin = "";
  expected_file.voice.speech_key = "";
  EXPECT_EQ(read(), write_config_text(expected_file));
  // The new text goes to a ".tmp" sibling that is renamed over the target, so after a successful
  // save no such file is left.
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

TEST_F(ConfigFile, TheFileIsOwnerOnlyAlsoWhenItWasWiderBefore) {
  write("{}");
  fs::permissions(file_, fs::perms(0644));
  // Opening an existing file keeps its mode. A leftover temporary file reused as it stands would
  // carry 0666 through the rename onto config.json.
  std::ofstream(file_.string() + ".tmp") << "left over";
  fs::permissions(file_.string() + ".tmp", fs::perms(0666));
  ASSERT_TRUE(AppConfig{}.save_to(file_, store_).ok());
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

// The process dies after the new text is on disk and before the rename: the
// previous file is whole, and the next start reads it.
TEST_F(ConfigFile, ACrashBeforeTheRenameLeavesThePreviousFileIntact) {
  // Gives the previous file a setting that differs from the default, so the final load can tell
  // this file from one newly created.
  AppConfig before;
  before.developer_mode = true;
  ASSERT_TRUE(before.save_to(file_, store_).ok());
  const std::string text = read();

  // The statement runs in a child process, so the hook is not set in this one, while the files are
  // shared. Exit code 7 shows that the save reached the hook; a save that returned normally would
  // fail the check. _exit skips destructors and exit handlers, as a crash would.
  EXPECT_EXIT(
      {
        set_before_config_rename_hook_for_tests([] { ::_exit(7); });
        AppConfig after;
        after.max_file_size_mb = 9;
        (void)after.save_to(file_, store_);
      },
      ::testing::ExitedWithCode(7), "");

  EXPECT_EQ(read(), text);
  EXPECT_EQ(load_ok().developer_mode, true);
}

// `ai_models` is present without `v2_migrated`, which reads as false, so the load converts the
// legacy list under `advanced.custom_models`. Each legacy entry has a different provider, because
// each has its own rule for turning a full endpoint into a base URL.
TEST_F(ConfigFile, ModelListMigration) {
  write(config_with(R"(
    "ai_models": {"system_models": [{"id": "system-x", "name": "X", "model_id": "x",
                   "provider_config": {"type": "ollama"}}], "custom_models": []},
    "advanced": {"pin": "1", "system_prompt": "p", "custom_models": {
      "default_model_type": "custom", "default_model_id": "b",
      "models": [
        {"id": "a", "name": "A", "provider": "openai", "endpoint": "https://api.example.org/v1/chat/completions/",
         "api_key": "ka", "model_id": "modelo-prueba-1", "is_default": false, "created_at": 10},
        {"id": "b", "name": "B", "provider": "azure", "endpoint": "https://res.example.org/openai/deployments/modelo-prueba-1/chat/completions",
         "api_key": "kb", "model_id": "dep", "is_default": true, "created_at": 11},
        {"id": "c", "name": "C", "provider": "anthropic", "endpoint": "https://mensajes.example.org/v1/messages",
         "api_key": "kc", "model_id": "modelo-prueba-3", "is_default": false, "created_at": 12},
        {"id": "d", "name": "D", "provider": "custom", "endpoint": "http://127.0.0.1:8080",
         "api_key": "", "model_id": "local", "is_default": false, "created_at": 13}]}})"));
  const std::string before = read();
  AppConfig config = load_ok();
  EXPECT_EQ(read(), before);  // the migration reaches the file with the next save

  const AIModelsConfig& m = config.ai_models;
  EXPECT_TRUE(m.v2_migrated);
  // The system entry from the file is dropped by the conversion.
  EXPECT_TRUE(m.system_models.empty());
  // The selection takes the legacy default id `b`; the flag is false because the legacy default
  // type is "custom".
  EXPECT_EQ(m.active_selection, (ActiveModelSelection{"b", false}));
  ASSERT_EQ(m.custom_models.size(), 4u);
  // The trailing slash and `/chat/completions` are cut from the endpoint, which leaves the base
  // URL ending in `/v1`. Id, name, model id and creation time are carried over.
  EXPECT_EQ(m.custom_models[0],
            (AIModelEntry{"a", "A", "modelo-prueba-1", {ProviderConfig::OpenAI{"https://api.example.org/v1", "ka"}},
                          false, false, 10, {}}));
  // Only scheme and host remain of this endpoint. The deployment name comes from `model_id`
  // ("dep"), not from the URL path, which names another one. The legacy entry has no API version,
  // so a fixed one is filled in.
  EXPECT_EQ(m.custom_models[1].provider_config,
            (ProviderConfig{ProviderConfig::AzureOpenAI{"https://res.example.org", "kb", "dep", "2025-01-01-preview"}}));
  EXPECT_TRUE(m.custom_models[1].is_default);
  // `/messages` is removed and `/v1` kept; the version is filled in here too.
  EXPECT_EQ(m.custom_models[2].provider_config,
            (ProviderConfig{ProviderConfig::Anthropic{"https://mensajes.example.org/v1", "kc", "2023-06-01"}}));
  // An address without a path gains `/v1`, and an empty key becomes nullopt, meaning no key at
  // all.
  EXPECT_EQ(m.custom_models[3].provider_config,
            (ProviderConfig{ProviderConfig::Custom{"http://127.0.0.1:8080/v1", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(config.advanced.custom_models.models.size(), 4u);  // the legacy record stays
}

// The legacy section gives no default type, which reads as System. The selection id is then
// "system-" followed by the legacy id; with an empty id only the prefix remains. No legacy models
// means no custom entries.
TEST_F(ConfigFile, MigrationWithASystemDefaultAndNoId) {
  write(config_with(R"("ai_models": {"v2_migrated": false},)"
                    R"( "advanced": {"pin": "1", "system_prompt": "p", "custom_models": {"default_model_id": ""}})"));
  AppConfig config = load_ok();
  EXPECT_EQ(config.ai_models.active_selection, (ActiveModelSelection{"system-", true}));
  EXPECT_TRUE(config.ai_models.custom_models.empty());
}

// Where an old boolean and a new mode disagree, the boolean wins: block_shell_exec true turns
// "allow" into Block, and block_file_edits false turns "block" into Allow. The booleans are then
// unset, so the next save leaves them out and they cannot override a later choice.
TEST_F(ConfigFile, LegacyToolFlagsBecomeModes) {
  write(config_with(R"("tool_permissions": {"block_shell_exec": true, "shell_exec": "allow",)"
                    R"( "block_file_edits": false, "file_edits": "block"})"));
  AppConfig config = load_ok();
  EXPECT_EQ(config.tool_permissions,
            (ToolPermissionsConfig{std::nullopt, std::nullopt, ToolPermissionMode::Allow,
                                   ToolPermissionMode::Block, false}));
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  EXPECT_EQ(file_json()["tool_permissions"],
            nlohmann::json::parse(R"({"file_edits": "allow", "shell_exec": "block", "block_sub_agents": false})"));
}

TEST_F(ConfigFile, DevelopmentBackendIsReplacedAndSaved) {
  // The address is recognised with any of these numbers of trailing slashes.
  for (const std::string suffix : {"", "/", "///"}) {
    write(config_with(R"("backend_url": ")" + std::string(development_backend_url()) + suffix + R"(")"));
    AppConfig config = load_ok();
    EXPECT_EQ(config.backend_url, default_backend_url());
    // No save_to was called: unlike the model migration, this replacement is written to the file
    // by the load itself.
    EXPECT_EQ(file_json()["backend_url"], default_backend_url()) << suffix;
  }
  // Another loopback address is the user's own choice and is kept, final slash included.
  write(config_with(R"("backend_url": "http://127.0.0.1:1/")"));
  EXPECT_EQ(load_ok().backend_url, "http://127.0.0.1:1/");
}

// Records the order of the calls that reach the store.
class RecordingStore : public secrets::MemorySecretStore {
 public:
  // The call is noted before it is forwarded, so one that then fails is recorded as well.
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    calls.push_back("get " + std::string(account));
    return MemorySecretStore::get(service, account);
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view value) override {
    calls.push_back("set " + std::string(account));
    return MemorySecretStore::set(service, account, value);
  }
  core::Result<std::vector<std::string>> accounts(std::string_view service) override {
    calls.push_back("accounts");
    return MemorySecretStore::accounts(service);
  }
  // Holds the calls in order, those of the test's own setup included, so clear it before the part
  // to be observed.
  std::vector<std::string> calls;
};

// The address fix-up saves before the secrets are read; a save that fails
// there does not fail the load.
TEST_F(ConfigFile, TheFixUpSaveComesBeforeTheSecretsAreRead) {
  // Combines the three states that matter: an address that forces a save during the load, a blank
  // secret whose value is in the store, and a PIN still in clear text.
  const std::string text = config_with(R"("backend_url": ")" + std::string(development_backend_url()) +
                                       R"(", "voice": {"speech_key": ""}, "advanced": {"pin": "4321", "system_prompt": "p"})");
  write(text);
  RecordingStore store;
  ASSERT_TRUE(store.set(kConfigSecretService, "voice.speech_key", "speech").ok());
  // Drops the seeding call, so the positions below refer to the load alone.
  store.calls.clear();
  auto loaded = AppConfig::load_from(file_, store);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
  EXPECT_EQ(loaded->voice.speech_key, "speech");
  EXPECT_EQ(loaded->advanced.pin, "4321");
  EXPECT_EQ(file_json()["backend_url"], default_backend_url());
  // Gives the index of the first such call, or calls.size() if there was none. That is why the PIN
  // write is first checked to be in range before its position is compared.
  const auto at = [&](const std::string& call) {
    return std::find(store.calls.begin(), store.calls.end(), call) - store.calls.begin();
  };
  ASSERT_LT(at("set advanced.pin"), static_cast<std::ptrdiff_t>(store.calls.size()));
  EXPECT_LT(at("set advanced.pin"), at("accounts")) << ::testing::PrintToString(store.calls);
  // During the fix-up save the speech key is still blank in the record. Taking that blank for a
  // cleared secret would have deleted this item.
  EXPECT_EQ(store.get(kConfigSecretService, "voice.speech_key").value_or(""), "speech");

  write(text);
  // With the store refusing access the clear-text PIN cannot be moved, so the fix-up save fails.
  // The load still succeeds with the new address in memory, and the file keeps the old text for
  // another attempt.
  store.fail_with(core::Error("keyring locked", core::ErrorKind::Io));
  auto unsaved = AppConfig::load_from(file_, store);
  ASSERT_TRUE(unsaved.ok()) << unsaved.error().full_message();
  EXPECT_EQ(unsaved->backend_url, default_backend_url());
  EXPECT_EQ(read(), text);
  store.fail_with(std::nullopt);
}

// Covers each place a secret can live, then checks the file, the store and the full round trip.
TEST_F(ConfigFile, SecretsLiveInTheStoreAndComeBackOnLoad) {
  AppConfig config;
  config.advanced.pin = "8080";
  config.voice.speech_key = "speech-secret";
  // Two entries share the id `m1`. Their accounts must differ or the second key would overwrite
  // the first, so the second one gets `#2` after the id. The last two entries have no key to
  // store.
  config.ai_models.custom_models = {
      {"m1", "One", "x", {ProviderConfig::OpenAI{"http://a/v1", "key-one"}}, false, false, 0, {}},
      {"m1", "Same id", "y", {ProviderConfig::Anthropic{"http://b/v1", "key-two", "v"}}, false, false, 0, {}},
      {"m2", "No key", "z", {ProviderConfig::Custom{"http://c/v1", std::nullopt, std::nullopt, std::nullopt}}, false, false, 0, {}},
      {"m3", "Local", "w", {ProviderConfig::Ollama{}}, false, false, 0, {}}};
  config.ai_models.system_models = {
      {"m1", "System", "s", {ProviderConfig::AzureOpenAI{"", "", "s", ""}}, true, false, 0, {}}};
  config.advanced.custom_models.models = {
      {"old", "Old", CustomModelProvider::OpenAI, "http://o", "legacy-key", "m", false, 0}};
  ASSERT_TRUE(config.save_to(file_, store_).ok());

  const std::string text = read();
  for (const char* secret : {"8080", "speech-secret", "key-one", "key-two", "legacy-key"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  nlohmann::json json = file_json();
  EXPECT_EQ(json["ai_models"]["custom_models"][0]["provider_config"]["api_key"], "");
  // Null and the empty string mean different things in the file: null says the entry has no key,
  // while an empty string may stand for one held in the store.
  EXPECT_TRUE(json["ai_models"]["custom_models"][2]["provider_config"]["api_key"].is_null());
  EXPECT_EQ(secret("ai_models.custom_models[m1].api_key"), "key-one");
  EXPECT_EQ(secret("ai_models.custom_models[m1]#2.api_key"), "key-two");
  // The five items are the PIN, the speech key, key-one, key-two and legacy-key.
  EXPECT_EQ(store_.accounts(kConfigSecretService).value().size(), 5u);  // empty system key: no item

  EXPECT_EQ(load_ok(), config);
}

// A secret typed into the file by hand is used as it is. Loading alone does not move it; the next
// save puts it into the store and blanks it in the file.
TEST_F(ConfigFile, ClearTextSecretsAreKeptAndMovedByTheNextSave) {
  write(config_with(R"("voice": {"speech_key": "clear"}, "advanced": {"pin": "4321", "system_prompt": "p"})"));
  AppConfig config = load_ok();
  EXPECT_EQ(config.voice.speech_key, "clear");
  EXPECT_EQ(config.advanced.pin, "4321");
  EXPECT_THAT(read(), HasSubstr("clear"));

  ASSERT_TRUE(config.save_to(file_, store_).ok());
  EXPECT_THAT(read(), Not(HasSubstr("clear")));
  EXPECT_EQ(secret("voice.speech_key"), "clear");
  EXPECT_EQ(load_ok().voice.speech_key, "clear");
}

TEST_F(ConfigFile, RemovedAndClearedSecretsLeaveTheStore) {
  AppConfig config;
  config.voice.speech_key = "speech";
  config.ai_models.custom_models = {
      {"gone", "Gone", "x", {ProviderConfig::OpenAI{"http://a/v1", "old-key"}}, false, false, 0, {}}};
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  ASSERT_EQ(secret("ai_models.custom_models[gone].api_key"), "old-key");

  // After this nothing in the record refers to the model's account any more, yet the save must
  // still remove its item.
  config.ai_models.custom_models.clear();
  // Clearing a value that had been loaded or saved is a deliberate change, unlike the blank left
  // by a locked store in StoreThatRefusesAccess.
  config.voice.speech_key.clear();
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  EXPECT_EQ(secret("ai_models.custom_models[gone].api_key"), std::nullopt);
  EXPECT_EQ(secret("voice.speech_key"), std::nullopt);
  EXPECT_EQ(load_ok().voice.speech_key, "");
}

// The keys were moved to the store by an earlier save while the file still
// asked for the conversion (a configuration received whole and saved).
TEST_F(ConfigFile, MigrationSeesLegacyKeysFromTheStore) {
  AppConfig config;
  config.ai_models.v2_migrated = false;
  config.advanced.custom_models.models = {
      {"a", "A", CustomModelProvider::OpenAI, "http://o", "legacy-key", "m", false, 0}};
  ASSERT_TRUE(config.save_to(file_, store_).ok());

  // The file now has blank legacy keys and still asks for the conversion. The secrets must be
  // filled in before the models are converted, or the new entry would get an empty key.
  AppConfig loaded = load_ok();
  ASSERT_EQ(loaded.ai_models.custom_models.size(), 1u);
  EXPECT_EQ(std::get<ProviderConfig::OpenAI>(loaded.ai_models.custom_models[0].provider_config.kind).api_key,
            "legacy-key");
}

TEST_F(ConfigFile, StoreThatRefusesAccess) {
  AppConfig config;
  config.voice.speech_key = "speech";
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  const std::string text = read();

  // A new secret cannot be kept: the save fails and the file stays.
  store_.fail_with(core::Error("keyring locked", core::ErrorKind::Io));
  config.developer_mode = true;
  config.voice.speech_key = "changed";
  auto saved = config.save_to(file_, store_);
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().full_message(), HasSubstr("keyring locked"));
  // message() holds the text for the user, and full_message() also includes the cause reported by
  // the store.
  EXPECT_THAT(saved.error().message(), StartsWith("El llavero del sistema no está disponible"));
  EXPECT_EQ(read(), text);

  // Settings beside an unchanged secret still save, with no secret in the file.
  config.voice.speech_key = "speech";
  // The store still refuses access here. The save succeeds because the speech key is back to the
  // value already stored, so no new secret has to be kept.
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  EXPECT_EQ(file_json()["developer_mode"], true);
  // The closing quote is part of the search, since the member name speech_key contains "speech"
  // too.
  EXPECT_THAT(read(), Not(HasSubstr("speech\"")));

  // Loading leaves the members empty ...
  AppConfig locked = load_ok();
  EXPECT_EQ(locked.voice.speech_key, "");
  EXPECT_EQ(locked.advanced.pin, "");

  // ... and a save after the store came back does not take them for cleared.
  store_.fail_with(std::nullopt);
  ASSERT_TRUE(locked.save_to(file_, store_).ok());
  EXPECT_EQ(secret("voice.speech_key"), "speech");
  EXPECT_EQ(load_ok().voice.speech_key, "speech");
}

TEST_F(ConfigFile, PathFollowsTheDataDirectory) {
  auto path = config_file_path();
  ASSERT_TRUE(path.ok()) << path.error().full_message();
  EXPECT_EQ(*path, testing::TempHomeEnvironment::root() / ".local/share/Velmor/config.json");

  auto loaded = AppConfig::load(store_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
  EXPECT_TRUE(fs::exists(*path));
  // The home folder is shared by the tests of this program, so the file made here is removed.
  fs::remove(*path);

  // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
  std::string home = std::getenv("HOME");
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  // Without either variable there is no path to build, and load and save report that as an error.
  // These checks are EXPECTs so that the variables are restored even when one fails.
  EXPECT_FALSE(config_file_path().ok());
  EXPECT_FALSE(AppConfig::load(store_).ok());
  EXPECT_FALSE(AppConfig::default_config().save(store_).ok());
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (testing::TempHomeEnvironment::root() / ".local/share").c_str(), 1);
}

}  // namespace
}  // namespace velmor::config
