// Reading config.json text: which texts load, what they load as, and the
// exact error of those that do not.

#include "config/app_config.h"
#include "config/config_json.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error cases that leave out or damage one of these sections spell out their whole text
// instead, since adding a second copy through config_with would be reported as a duplicate field.
constexpr const char* kRequired =
    R"("folders": [], "appearance": {"theme": "auto", "font_size": 14},)"
    R"( "privacy": {"telemetry_enabled": false},)"
    R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false})";

// A configuration holding the four required sections plus `extra` members.
std::string config_with(const std::string& extra) {
  // The comma depends on `extra`, because one with nothing after it would make the text invalid.
  return std::string("{") + kRequired + (extra.empty() ? "" : ", " + extra) + "}";
}

// Only parses: no file, no store and none of the conversions of load_from. That is why a test can
// see `v2_migrated` still false here. On failure it records the error with the text and returns a
// default-constructed AppConfig.
AppConfig read_ok(const std::string& text) {
  auto config = read_json_text<AppConfig>(text);
  EXPECT_TRUE(config.ok()) << config.error().full_message() << "\n" << text;
  return config.ok() ? *config : AppConfig{};
}

// One text that must be refused. The text is a std::string because many cases build it with
// config_with, while the other two members are plain literals.
struct ErrorCase {
  // Becomes part of the googletest name, so it must be unique and hold only letters and digits.
  const char* name;
  std::string text;
  const char* error;  // the message up to its position
};

// Carries no state of its own; each case arrives through GetParam().
class ConfigReadError : public ::testing::TestWithParam<ErrorCase> {};

// Compares only the start of the message, since the position that follows depends on the layout of
// the text. The ASSERT comes first because error() is meaningful only on a failed result.
TEST_P(ConfigReadError, FailsWithTheReadersMessage) {
  auto config = read_json_text<AppConfig>(GetParam().text);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().message(), StartsWith(GetParam().error));
}

// With several members missing, the first required one is named: `{}` reports `folders`. Variant
// names are case-sensitive, and `index_status` is capitalised where the priorities are not. Null
// is refused for a plain string. 1e300 fits a double but exceeds the largest f32, about 3.4e38, so
// it is refused rather than turned into infinity. The first 60 bytes in CutShort end right after
// `"font_size":`, where a value must follow. TrailingText is a complete object followed by a
// second one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReadError,
    ::testing::Values(
        ErrorCase{"EmptyObject", "{}", "missing field `folders`"},
        ErrorCase{"NoRag",
                  R"({"folders": [], "appearance": {"theme": "a", "font_size": 1},)"
                  R"( "privacy": {"telemetry_enabled": true}})",
                  "missing field `rag`"},
        ErrorCase{"EmptyPrivacy",
                  R"({"folders": [], "appearance": {"theme": "a", "font_size": 1}, "privacy": {},)"
                  R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false}})",
                  "missing field `telemetry_enabled`"},
        ErrorCase{"RagWithoutMaxResults",
                  R"({"folders": [], "appearance": {"theme": "a", "font_size": 1},)"
                  R"( "privacy": {"telemetry_enabled": false},)"
                  R"( "rag": {"enabled": false, "hybrid_search": true, "embeddings_ready": false}})",
                  "missing field `max_results`"},
        ErrorCase{"FolderWithoutIndexStatus",
                  R"({"folders": [{"path": "/d", "name": "d", "is_onedrive": false}],)"
                  R"( "appearance": {"theme": "a", "font_size": 1}, "privacy": {"telemetry_enabled": false},)"
                  R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false}})",
                  "missing field `index_status`"},
        ErrorCase{"KeyTwice", config_with(R"("developer_mode": true, "developer_mode": false)"),
                  "duplicate field `developer_mode`"},
        ErrorCase{"KeyTwiceInASection",
                  config_with(R"("voice": {"enabled": true, "enabled": true})"),
                  "duplicate field `enabled`"},
        ErrorCase{"CapitalisedPriority", config_with(R"("background_priority": "Normal")"),
                  "unknown variant `Normal`, expected one of `low`, `normal`, `high`"},
        ErrorCase{"CapitalisedMode", config_with(R"("tool_permissions": {"file_edits": "Ask"})"),
                  "unknown variant `Ask`, expected one of `block`, `ask`, `allow`"},
        ErrorCase{"LowerCaseIndexStatus",
                  R"({"folders": [{"path": "/d", "name": "d", "is_onedrive": false, "index_status": "pending"}],)"
                  R"( "appearance": {"theme": "a", "font_size": 1}, "privacy": {"telemetry_enabled": false},)"
                  R"( "rag": {"enabled": false, "hybrid_search": true, "max_results": 15, "embeddings_ready": false}})",
                  "unknown variant `pending`, expected one of `Pending`, `InProgress`, `Completed`, `Failed`"},
        ErrorCase{"NullBackendUrl", config_with(R"("backend_url": null)"),
                  "invalid type: null, expected a string"},
        ErrorCase{"FractionalLastSync", config_with(R"("integrations": {"teams_last_sync": 1.5})"),
                  "invalid type: floating point `1.5`, expected i64"},
        ErrorCase{"NegativeSizeLimit",
                  config_with(R"("integrations": {"onedrive_sync": {"max_file_size_mb": -1}})"),
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{"CalendarWithoutIsShared",
                  config_with(R"("integrations": {"calendar_sync": {"enabled_calendars":)"
                              R"( [{"id": "c", "name": "C", "is_enabled": true}]}})"),
                  "missing field `is_shared`"},
        ErrorCase{"AdvancedWithoutPin", config_with(R"("advanced": {"system_prompt": "x"})"),
                  "missing field `pin`"},
        ErrorCase{"EndpointsWithOnlyBaseUrl",
                  config_with(R"("advanced": {"pin": "1", "system_prompt": "x",)"
                              R"( "api_endpoints": {"azure_base_url": "u"}})"),
                  "missing field `azure_model`"},
        ErrorCase{"OpenAIWithoutKey",
                  config_with(R"("ai_models": {"custom_models": [{"id": "m", "name": "M", "model_id": "x",)"
                              R"( "provider_config": {"type": "open_a_i"}}]})"),
                  "missing field `api_key`"},
        ErrorCase{"UnknownProviderType",
                  config_with(R"("ai_models": {"custom_models": [{"id": "m", "name": "M", "model_id": "x",)"
                              R"( "provider_config": {"type": "OpenAI", "api_key": "k"}}]})"),
                  "unknown variant `OpenAI`, expected one of `azure_open_a_i`, `open_a_i`"},
        ErrorCase{"LegacyProviderCapitalised",
                  config_with(R"("advanced": {"pin": "1", "system_prompt": "x", "custom_models": {"models":)"
                              R"( [{"id": "a", "name": "A", "provider": "Azure", "endpoint": "e",)"
                              R"( "api_key": "k", "model_id": "m", "is_default": false, "created_at": 0}]}})"),
                  "unknown variant `Azure`, expected one of `openai`, `azure`, `anthropic`, `custom`"},
        ErrorCase{"StyleWithoutInstructions",
                  config_with(R"("ai_styles": {"styles": [{"id": "s", "name": "S", "description": "d"}]})"),
                  "missing field `instructions`"},
        ErrorCase{"TtsSpeedBeyondF32", config_with(R"("voice": {"tts_speed": 1e300})"),
                  "invalid value: `tts_speed` is out of range for f32"},
        ErrorCase{"CutShort", config_with("").substr(0, 60), "EOF while parsing"},
        ErrorCase{"TrailingText", config_with("") + " {}", "trailing characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows which sections are required: with those four present, each other member falls back to its
// default.
TEST(ConfigRead, FourRequiredSectionsGiveTheDefaultsForEverythingElse) {
  AppConfig config = read_ok(config_with(""));
  EXPECT_EQ(config, AppConfig::default_config());
  // The default for an absent `ai_models` counts as already converted, so a file without the
  // section does not start a model migration on load.
  EXPECT_TRUE(config.ai_models.v2_migrated);
  EXPECT_EQ(config.ignored_extensions, (std::vector<std::string>{".tmp", ".log", ".cache", ".DS_Store"}));
  EXPECT_EQ(config.backend_url, default_backend_url());
  EXPECT_EQ(config.rag.image_captioning_provider, ImageCaptioningProvider::None);
  EXPECT_EQ(config.rag.embedding_timeout_secs, 120u);
}

// An absent section takes the section's default; a present one applies the
// defaults of its own members, which are not always the same.
TEST(ConfigRead, AbsentSectionAndEmptySectionDiffer) {
  // The present but empty section reads `v2_migrated` as false, where an absent one gives true.
  // load_from relies on this difference to recognise a file that still needs the conversion.
  AppConfig empty_models = read_ok(config_with(R"("ai_models": {})"));
  EXPECT_FALSE(empty_models.ai_models.v2_migrated);
  EXPECT_EQ(empty_models.ai_models.active_selection, (ActiveModelSelection{"system-gpt-4o", true}));

  // `pin` and `system_prompt` are the required members of `advanced`; the others may be absent, as
  // here.
  AppConfig no_legacy = read_ok(config_with(R"("advanced": {"pin": "1", "system_prompt": ""})"));
  EXPECT_EQ(no_legacy.advanced.custom_models, CustomModelsConfig{});
  // An absent legacy section has an empty default id, while the present but empty one below gets
  // "gpt-4o".
  EXPECT_EQ(no_legacy.advanced.custom_models.default_model_id, "");
  // An empty prompt in the file is a value like any other and is not replaced by the default
  // prompt.
  EXPECT_EQ(no_legacy.advanced.system_prompt, "");
  EXPECT_EQ(no_legacy.advanced.mcp_tools, MCPToolsConfig{});
  EXPECT_EQ(no_legacy.advanced.api_endpoints, default_api_endpoints());

  // The same section, now present without members: its member defaults apply instead of the
  // default of the section as a whole.
  AppConfig empty_legacy =
      read_ok(config_with(R"("advanced": {"pin": "1", "system_prompt": "p", "custom_models": {}})"));
  EXPECT_EQ(empty_legacy.advanced.custom_models.default_model_id, "gpt-4o");
  EXPECT_EQ(empty_legacy.advanced.custom_models.default_model_type, DefaultModelType::System);

  // With all of `advanced` missing, even its required members take the defaults, so the
  // requirement holds only inside a section that is present.
  AppConfig no_advanced = read_ok(config_with(""));
  EXPECT_EQ(no_advanced.advanced.system_prompt, default_system_prompt());
  EXPECT_EQ(no_advanced.advanced.pin, AdvancedConfig::default_config().pin);

  // An empty list is kept as the user's choice. Only a missing `styles` member, as in the next
  // case, brings the presets back.
  AppConfig empty_styles = read_ok(config_with(R"("ai_styles": {"styles": []})"));
  EXPECT_TRUE(empty_styles.ai_styles.styles.empty());
  AppConfig empty_styles_section = read_ok(config_with(R"("ai_styles": {})"));
  EXPECT_EQ(empty_styles_section.ai_styles.styles, preset_ai_styles());

  // Empty sections equal their default-constructed types. Null is accepted for an optional member
  // and means not set, while a plain string such as `backend_url` refuses it.
  AppConfig sections = read_ok(config_with(
      R"("integrations": {}, "voice": {}, "tool_permissions": {}, "survey_last_shown_at": null)"));
  EXPECT_EQ(sections.integrations, IntegrationsConfig{});
  EXPECT_EQ(sections.voice, VoiceConfig{});
  EXPECT_EQ(sections.tool_permissions, ToolPermissionsConfig{});
  EXPECT_EQ(sections.survey_last_shown_at, std::nullopt);
}

// Gives some members in each section and checks that those left out beside them still take their
// defaults.
TEST(ConfigRead, MembersOfPresentSections) {
  // One text covers several rules: an integer where a float is stored, null for optional members,
  // and list entries that carry only what they must.
  AppConfig config = read_ok(config_with(
      R"("voice": {"tts_speed": 2}, )"
      R"("integrations": {"teams_sync": {"history_days": 30}, "outlook_last_sync": null,)"
      R"(  "onedrive_sync": {"synced_folders": [{"id": "i", "path": "/p", "name": "n"}]}}, )"
      R"("tool_permissions": {"block_shell_exec": null, "shell_exec": "allow"}, )"
      R"("ai_styles": {"styles": [{"id": "s", "name": "S", "description": "d", "instructions": "i"}],)"
      R"(  "active_style_id": "s"}, )"
      R"("advanced": {"pin": "1", "system_prompt": "p", "local_llm": {"model": "x", "n": [1]},)"
      R"(  "api_endpoints": {"azure_base_url": "a", "azure_model": "b", "azure_embedding_model": "c",)"
      R"(   "huggingface_base_url": "d", "fastembed_repo_id": "e", "fastembed_revision": "f",)"
      R"(   "mobilenet_model_url": "g"}})"));
  EXPECT_FLOAT_EQ(config.voice.tts_speed, 2.0f);
  // Not in the text: setting the speed alone leaves the language at its default.
  EXPECT_EQ(config.voice.stt_language, "es-MX");

  // Starts from the defaults and changes the one member given, so the comparison also covers the
  // members the text leaves out.
  TeamsSyncConfig teams;
  teams.history_days = 30;
  EXPECT_EQ(config.integrations.teams_sync, teams);
  EXPECT_EQ(config.integrations.outlook_last_sync, std::nullopt);

  // Stops the test on a wrong size, because the next line takes the first element.
  ASSERT_EQ(config.integrations.onedrive_sync.synced_folders.size(), 1u);
  const OneDriveSyncedFolder& folder = config.integrations.onedrive_sync.synced_folders[0];
  // A synced folder that does not say otherwise is enabled and has the default filters.
  EXPECT_TRUE(folder.is_enabled);
  EXPECT_EQ(folder.filters, FolderFilterConfig{});

  // A null legacy flag counts as not set, so it leaves the mode beside it untouched.
  EXPECT_EQ(config.tool_permissions.block_shell_exec, std::nullopt);
  EXPECT_EQ(config.tool_permissions.shell_exec, ToolPermissionMode::Allow);

  ASSERT_EQ(config.ai_styles.styles.size(), 1u);
  // A style without the flag is the user's own, not a preset, and its creation time reads as 0.
  EXPECT_FALSE(config.ai_styles.styles[0].is_preset);
  EXPECT_EQ(config.ai_styles.styles[0].created_at, 0);

  // The two speech members may be missing from a present `api_endpoints`, the region then being
  // "eastus". The members given in the text are not all so lenient: the EndpointsWithOnlyBaseUrl
  // case fails for want of `azure_model`.
  EXPECT_EQ(config.advanced.api_endpoints.azure_speech_key, "");
  EXPECT_EQ(config.advanced.api_endpoints.azure_speech_region, "eastus");
}

// The `type` member selects the kind, and each kind then applies its own defaults and requirements
// to the remaining members.
TEST(ConfigRead, ProviderKinds) {
  struct Case {
    const char* json;
    ProviderConfig expected;
  };
  // Both spellings of the LM Studio type load as the same kind. One case puts `api_key` before
  // `type`, so the reader cannot count on seeing the type first. Local servers default to a
  // localhost address, while the last case leaves its three optional members unset.
  const Case cases[] = {
      {R"({"type": "ollama"})", {ProviderConfig::Ollama{"http://localhost:11434/v1"}}},
      {R"({"type": "lm_studio"})", {ProviderConfig::LMStudio{"http://localhost:1234/v1"}}},
      {R"({"type": "l_m_studio"})", {ProviderConfig::LMStudio{"http://localhost:1234/v1"}}},
      {R"({"type": "vllm"})", {ProviderConfig::VLLM{"http://localhost:8000/v1", std::nullopt}}},
      {R"({"api_key": "k", "type": "open_a_i"})",
       {ProviderConfig::OpenAI{std::string(default_openai_base_url()), "k"}}},
      {R"({"type": "anthropic", "api_key": "k"})",
       {ProviderConfig::Anthropic{std::string(default_anthropic_base_url()), "k", "2023-06-01"}}},
      {R"({"type": "azure_open_a_i", "base_url": "u", "api_key": "k", "deployment_name": "d"})",
       {ProviderConfig::AzureOpenAI{"u", "k", "d", "2025-01-01-preview"}}},
      {R"({"type": "custom", "base_url": "u"})", {ProviderConfig::Custom{"u", {}, {}, {}}}},
  };
  // Failures print the JSON, since all the cases run inside one test.
  for (const Case& c : cases) {
    auto provider = read_json_text<ProviderConfig>(c.json);
    ASSERT_TRUE(provider.ok()) << c.json << ": " << provider.error().full_message();
    EXPECT_EQ(*provider, c.expected) << c.json;
  }
  // Both values are valid kinds, so the repeated key alone is the reason for the error.
  auto twice = read_json_text<ProviderConfig>(R"({"type": "ollama", "type": "vllm"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().message(), StartsWith("duplicate field `type`"));
}

// Repeats the main rules on an already parsed value. Repeated keys are not tried here, because a
// parsed object can hold a key only once.
TEST(ConfigRead, FromAParsedValueFollowsTheSameRules) {
  // An unknown member is skipped together with everything nested in it.
  nlohmann::json value = nlohmann::json::parse(config_with(R"("unknown": {"deep": [1, 2]})"));
  auto config = read_json<AppConfig>(value);
  ASSERT_TRUE(config.ok()) << config.error().full_message();
  EXPECT_EQ(*config, AppConfig::default_config());

  // Removes one required section from a value that was just accepted, so its absence alone
  // explains the failure.
  value.erase("rag");
  auto missing = read_json<AppConfig>(value);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("missing field `rag`"));

  // A section can be read by itself under the same rules: its two required members are enough and
  // the endpoints take their defaults. The braces form a JSON object, because each inner list is a
  // pair starting with a string.
  auto advanced = read_json<AdvancedConfig>(nlohmann::json{{"pin", "9"}, {"system_prompt", "p"}});
  ASSERT_TRUE(advanced.ok()) << advanced.error().full_message();
  EXPECT_EQ(advanced->pin, "9");
  EXPECT_EQ(advanced->api_endpoints, default_api_endpoints());
}

}  // namespace
}  // namespace velmor::config
