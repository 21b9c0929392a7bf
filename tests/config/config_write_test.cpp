// Writing the configuration: every field in declaration order, the members
// that are left out when absent, and a full round trip.

#include "config/app_config.h"
#include "config/config_json.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmor::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes ordered_json because it keeps insertion order. Plain nlohmann::json sorts its keys and
// would hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A configuration with a non-default value in every field that is written.
AppConfig everything_set() {
  // Starts from the defaults, so a field added to AppConfig has to be set here too. Left at its
  // default, it would pass the round trip even if it were not written at all.
  AppConfig c;
  FolderConfig folder{"/data/docs", "docs", true, IndexStatus::InProgress, 1700000000, 42, {}};
  // Allowed extensions and the size limit are optional and present here. The synced OneDrive
  // folder further down has both absent, so the two forms are covered.
  folder.filters = {std::vector<std::string>{".pdf"}, {".tmp"}, 10, {"~*"}};
  c.folders = {folder};
  c.individual_files = {"/data/one.txt"};
  c.appearance = {"dark", 16};
  c.privacy = {true};
  // These initialisers go by position. Swapping two members of the same type in a struct moves the
  // values without a compile error.
  c.rag = {true, false, 7, true, true, ImageCaptioningProvider::Phi3Vision, 30};
  c.background_priority = BackgroundPriority::Low;
  c.advanced.pin = "1234";
  c.advanced.system_prompt = "prompt";
  c.advanced.mcp_tools.mcp_ragemail_email = false;
  // The speech key and region of the endpoints are left unset on purpose: they are not written, so
  // a value here would make the round trip unequal.
  c.advanced.api_endpoints.azure_model = "modelo-prueba-x";
  c.advanced.custom_models.models = {
      {"legacy", "Legacy", CustomModelProvider::Anthropic, "https://e", "k0", "m", true, 5}};
  c.advanced.custom_models.active_model_id = "legacy";
  c.advanced.custom_models.default_model_type = DefaultModelType::Custom;
  c.advanced.custom_models.default_model_id = "legacy";
  IntegrationsConfig& i = c.integrations;
  i.onedrive_enabled = i.sharepoint_enabled = i.teams_enabled = true;
  i.outlook_enabled = i.onenote_enabled = i.calendar_enabled = true;
  // The six times differ so that two mixed-up members show as a difference, and the negative one
  // checks that the sign is kept.
  i.onedrive_last_sync = 1;
  i.sharepoint_last_sync = 2;
  i.teams_last_sync = 3;
  i.outlook_last_sync = 4;
  i.onenote_last_sync = 5;
  i.calendar_last_sync = -6;
  // One calendar without an owner and one with, because the owner is left out of the file when
  // absent.
  i.calendar_sync.enabled_calendars = {{"c1", "Work", true, false, std::nullopt},
                                       {"c2", "Shared", false, true, "owner@example.org"}};
  i.teams_sync = {false, false, true, 30, 60};
  i.email_sync = {7, 15, false, false, true, true};
  i.onenote_sync = {3, 5, true, false, true, {"nb1"}};
  i.onedrive_sync.max_file_size_mb = 99;
  i.onedrive_sync.synced_folders = {{"d1", "/Docs", "Docs", false, {std::nullopt, {".exe"}, std::nullopt, {}}}};
  i.onedrive_sync.sync_interval_minutes = 120;
  c.auto_generate_embeddings = false;
  c.max_file_size_mb = 5;
  c.include_hidden_files = true;
  c.ignored_extensions = {".bak"};
  c.auto_indexing_enabled = false;
  AIModelEntry system{"system-a", "A", "a", {ProviderConfig::AzureOpenAI{"", "", "a", ""}}, true, true, 0, {}};
  // The trailing blank in "Token " belongs to the value and has to survive the round trip
  // untrimmed.
  AIModelEntry mine{"m1", "Mine", "modelo-local-2", {ProviderConfig::Custom{"http://h/v1", "key", "X-Key", "Token "}},
                    false, false, 99, {true, 128000, 4096}};
  AIModelEntry vllm{"m2", "V", "v", {ProviderConfig::VLLM{"http://v/v1", std::nullopt}}, false, false, 1, {}};
  c.ai_models.system_models = {system};
  // The entries hold different provider alternatives, so the type tag and the members of each go
  // through the writer and the reader.
  c.ai_models.custom_models = {mine, vllm,
                               {"m3", "O", "o", {ProviderConfig::Ollama{"http://o"}}, false, false, 2, {}},
                               {"m4", "L", "l", {ProviderConfig::LMStudio{"http://l"}}, false, false, 3, {}},
                               {"m5", "P", "p", {ProviderConfig::OpenAI{"http://p", "pk"}}, false, false, 4, {}},
                               {"m6", "N", "n", {ProviderConfig::Anthropic{"http://n", "nk", "v"}}, false, false, 5, {}}};
  c.ai_models.active_selection = {"m1", false};
  // Appended behind the presets that a fresh configuration already holds, so the list mixes preset
  // and user styles.
  c.ai_styles.styles.push_back({"u1", "Mine", "d", "be brief", false, 1700000000});
  c.ai_styles.active_style_id = "u1";
  c.developer_mode = true;
  c.voice = {true, "en-US", "en-US-Voice", 0.7f, "westeurope", "speech"};
  c.tool_permissions = {true, false, ToolPermissionMode::Allow, ToolPermissionMode::Block, true};
  c.backend_url = "http://127.0.0.1:9/";
  c.survey_last_shown_at = 1700000001;
  return c;
}

TEST(ConfigWrite, TopLevelKeysInDeclarationOrder) {
  nlohmann::ordered_json json = write_json(AppConfig::default_config());
  EXPECT_THAT(keys_of(json),
              ElementsAre("folders", "individual_files", "appearance", "privacy", "rag", "background_priority",
                          "advanced", "integrations", "auto_generate_embeddings", "max_file_size_mb",
                          "include_hidden_files", "ignored_extensions", "auto_indexing_enabled", "ai_models",
                          "ai_styles", "developer_mode", "voice", "tool_permissions", "backend_url",
                          "survey_last_shown_at"));
  EXPECT_THAT(keys_of(json["advanced"]), ElementsAre("pin", "system_prompt", "mcp_tools", "api_endpoints",
                                                     "local_llm", "custom_models"));
  // An absent time is written as null here, unlike the last-sync times of the integrations, which
  // are left out.
  EXPECT_TRUE(json["survey_last_shown_at"].is_null());
}

TEST(ConfigWrite, FileTextForm) {
  std::string text = write_config_text(AppConfig::default_config());
  // The 22 characters end at the opening quote of the second key. They fix the two-space indent,
  // the blank after the colon and an empty array kept on one line.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"folders\": [],\n  \"");
  // The text ends at the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, HasSubstr("\"local_llm\": {},"));
  // A whole number in a floating-point field keeps its ".0".
  EXPECT_THAT(text, HasSubstr("\"tts_speed\": 1.0,"));
}

TEST(ConfigWrite, MembersLeftOutWhenAbsent) {
  // With no sync done yet, none of the six last-sync members appears, not even as null.
  nlohmann::ordered_json integrations = write_json(IntegrationsConfig{});
  EXPECT_THAT(keys_of(integrations),
              ElementsAre("onedrive_enabled", "sharepoint_enabled", "teams_enabled", "outlook_enabled",
                          "onenote_enabled", "calendar_enabled", "calendar_sync", "teams_sync", "email_sync",
                          "onenote_sync", "onedrive_sync"));

  nlohmann::ordered_json calendar = write_json(CalendarSelection{"c", "C", true, false, std::nullopt});
  EXPECT_THAT(keys_of(calendar), ElementsAre("id", "name", "is_enabled", "is_shared"));

  // Filters follow the other rule: absent extensions and an absent size limit are written as null
  // and keep their place. Comparing the whole text checks order and nulls together.
  EXPECT_EQ(write_json(OneDriveSyncedFolder{"i", "/p", "n", true, {}}).dump(),
            R"({"id":"i","path":"/p","name":"n","is_enabled":true,)"
            R"("filters":{"allowed_extensions":null,"excluded_extensions":[],"max_file_size_mb":null,"excluded_patterns":[]}})");

  EXPECT_EQ(write_json(ToolPermissionsConfig{}).dump(),
            R"({"file_edits":"ask","shell_exec":"ask","block_sub_agents":false})");
  ToolPermissionsConfig legacy;
  // Once set, the older flag is written again, ahead of the other members. In the default form
  // above it does not appear.
  legacy.block_shell_exec = true;
  EXPECT_EQ(write_json(legacy).dump(),
            R"({"block_shell_exec":true,"file_edits":"ask","shell_exec":"ask","block_sub_agents":false})");
}

TEST(ConfigWrite, ProviderForms) {
  // The tag "azure_open_a_i" is part of the file format. A tidier spelling would change what is
  // written to users' files.
  EXPECT_EQ(write_json(ProviderConfig{ProviderConfig::AzureOpenAI{"", "", "modelo-prueba-1", ""}}).dump(),
            R"({"type":"azure_open_a_i","base_url":"","api_key":"","deployment_name":"modelo-prueba-1","api_version":""})");
  // Absent optional strings of a provider are written as null, not left out.
  EXPECT_EQ(write_json(ProviderConfig{ProviderConfig::Custom{"u", {}, {}, {}}}).dump(),
            R"({"type":"custom","base_url":"u","api_key":null,"auth_header":null,"auth_prefix":null})");
  // The reader accepts "l_m_studio" but the writer puts "lm_studio", so an older spelling is
  // replaced on the next save. The missing base_url is filled with the local default.
  auto alias = read_json_text<ProviderConfig>(R"({"type": "l_m_studio"})");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(write_json(*alias).dump(), R"({"type":"lm_studio","base_url":"http://localhost:1234/v1"})");
}

TEST(ConfigWrite, SpeechCredentialsOfTheEndpointsAreNeverWritten) {
  AppConfig config;
  config.advanced.api_endpoints.azure_speech_key = "live-key";
  config.advanced.api_endpoints.azure_speech_region = "westus";
  // Searching for the member name rather than the value also catches a member written empty or as
  // null. The checks below repeat this at the inner levels, where a writer could be called
  // directly.
  EXPECT_THAT(write_config_text(config), Not(HasSubstr("azure_speech")));
  EXPECT_THAT(write_json(config.advanced).dump(), Not(HasSubstr("azure_speech")));
  EXPECT_THAT(keys_of(write_json(config.advanced.api_endpoints)),
              ElementsAre("azure_base_url", "azure_model", "azure_embedding_model", "huggingface_base_url",
                          "fastembed_repo_id", "fastembed_revision", "mobilenet_model_url", "pdfium_archive_url",
                          "pdfium_archive_sha256"));
}

TEST(ConfigWrite, RoundTripKeepsEveryWrittenValue) {
  const AppConfig original = everything_set();
  std::string text = write_config_text(original);
  // 0.7 has no exact float form, and widened to double it would print as roughly 0.69999999. The
  // writer has to give the short form.
  EXPECT_THAT(text, HasSubstr("\"tts_speed\": 0.7,"));
  auto back = read_json_text<AppConfig>(text);
  ASSERT_TRUE(back.ok()) << back.error().full_message();
  // Because the original differs from the defaults, a member missing from the writer or the reader
  // shows up here as a default value.
  EXPECT_EQ(*back, original);
  // Writing what was read must give the same bytes, so repeated load and save cycles do not alter
  // the file.
  EXPECT_EQ(write_config_text(*back), text);
}

TEST(ConfigWrite, UnknownMembersAreGoneAfterTheNextWrite) {
  std::string text = write_config_text(AppConfig::default_config());
  // Plain json sorts the keys, so the reader gets them in another order than the file had. The
  // equal text at the end shows that the order comes from the writer.
  nlohmann::json json = nlohmann::json::parse(text);
  json["extra_top"] = 1;
  json["rag"]["extra_rag"] = true;
  json["integrations"]["teams_sync"]["extra_teams"] = "x";
  // Element 0 exists because a default configuration lists the preset styles. The extra members
  // thus sit at the top, in nested objects and inside an array element.
  json["ai_styles"]["styles"][0]["extra_style"] = nullptr;
  auto config = read_json<AppConfig>(json);
  ASSERT_TRUE(config.ok()) << config.error().full_message();
  EXPECT_EQ(write_config_text(*config), text);
}

}  // namespace
}  // namespace velmor::config
