// A config.json that cannot be read, or reads only in part: the user's keys
// stay in the keyring, good members are kept, and a locked keyring does not
// stop settings without secrets from being saved.

#include "config/app_config.h"
#include "config/config_json.h"
#include "config/secret_fields.h"
#include "secrets/memory_store.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace velmor::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture object is built anew for each test, so the folder named after the test and the
// in-memory secret store are not shared between tests.
class ConfigRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // root() holds a path only once the environment's SetUp has run, so that environment must be
    // registered with the test program. An empty root would turn this into a relative path under
    // the current directory. Without leading colons, testing here means velmor::testing, not
    // GoogleTest.
    dir_ = testing::TempHomeEnvironment::root() / "recovery" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    file_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads the file.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed get also comes back as nullopt, so that result alone does not tell a deleted key from
  // a store that reports an error.
  std::optional<std::string> secret(const std::string& account) {
    auto value = store_.get(kConfigSecretService, account);
    return value.ok() ? std::optional(*value) : std::nullopt;
  }
  // Matches by name prefix, whatever follows it. Directory order is unspecified, which does not
  // matter while the tests expect a single file.
  std::vector<fs::path> aside_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("config.json.broken-")) out.push_back(entry.path());
    }
    return out;
  }

  // The id doubles as the name and also appears in the keyring account, as in
  // "ai_models.custom_models[mine].api_key".
  static AIModelEntry custom_model(const std::string& id, const std::string& key) {
    AIModelEntry entry;
    entry.id = id;
    entry.name = id;
    entry.provider_config.kind = ProviderConfig::OpenAI{"http://127.0.0.1:1", key};
    return entry;
  }

  fs::path dir_;
  fs::path file_;
  secrets::MemorySecretStore store_;
};

// The start-up path after a failed read: defaults for the file, saved at once.
TEST_F(ConfigRecovery, KeysOfAnUnreadableFileSurviveTheDefaultsAndComeBackWithIt) {
  AppConfig config = AppConfig::default_config();
  config.ai_models.custom_models = {custom_model("mine", "sk-mine")};
  config.voice.speech_key = "speech";
  config.advanced.pin = "4711";
  // This save puts the three secrets into the store. The file text it leaves is kept in "good" and
  // put back later, when the keys must be found again.
  ASSERT_TRUE(config.save_to(file_, store_).ok());
  const std::string good = read(file_);

  write("{ not json");
  ASSERT_FALSE(AppConfig::load_from(file_, store_).ok());
  fs::remove(file_);  // set aside
  AppConfig defaults = AppConfig::defaults_for(file_, store_);
  EXPECT_EQ(defaults.advanced.pin, "4711");
  EXPECT_EQ(defaults.voice.speech_key, "speech");
  // The defaults list no custom model, so a save that deleted the keys of unlisted models would
  // lose "sk-mine" here. The second save, after a changed setting, shows that the deletion is not
  // merely put off by one write.
  ASSERT_TRUE(defaults.save_to(file_, store_).ok());
  defaults.developer_mode = true;
  ASSERT_TRUE(defaults.save_to(file_, store_).ok());
  EXPECT_EQ(secret("ai_models.custom_models[mine].api_key"), "sk-mine");

  write(good);
  auto restored = AppConfig::load_from(file_, store_);
  ASSERT_TRUE(restored.ok()) << restored.error().full_message();
  ASSERT_EQ(restored->ai_models.custom_models.size(), 1u);
  EXPECT_EQ(std::get<ProviderConfig::OpenAI>(restored->ai_models.custom_models[0].provider_config.kind).api_key,
            "sk-mine");
  EXPECT_EQ(restored->advanced.pin, "4711");

  // Removing the model is what deletes its key.
  restored->ai_models.custom_models.clear();
  // Unlike the defaults above, this configuration was loaded with the model and then lost it,
  // which is the case where the key has to go.
  ASSERT_TRUE(restored->save_to(file_, store_).ok());
  EXPECT_EQ(secret("ai_models.custom_models[mine].api_key"), std::nullopt);
}

TEST_F(ConfigRecovery, AMemberWithAWrongValueTakesItsDefaultAndTheRestIsKept) {
  struct Case {
    std::string members;
    // Paths expected in the report besides "folders[1]", which is broken in all the cases.
    std::vector<std::string> bad;
  };
  const std::string rag = R"("rag": {"enabled": true, "hybrid_search": true, "max_results": 7, "embeddings_ready": false})";
  // The cases cover a string for a number, two bad members at once including an unknown enum name,
  // and 1e300, which is valid JSON and fits a double but not a float.
  const Case cases[] = {
      {R"("appearance": {"theme": "dark", "font_size": "14"}, "max_file_size_mb": 9)", {"appearance.font_size"}},
      {R"("appearance": {"theme": "dark", "font_size": 14}, "max_file_size_mb": "9", "background_priority": "Fast")",
       {"background_priority", "max_file_size_mb"}},
      {R"("appearance": {"theme": "dark", "font_size": 14}, "max_file_size_mb": 9, "voice": {"tts_speed": 1e300})",
       {"voice.tts_speed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Files set aside by the previous case would break the check for exactly one such file.
    for (const fs::path& p : aside_files()) fs::remove(p);
    const std::string text = R"({"folders": [{"path": "/a", "name": "a", "is_onedrive": false, "index_status": "Pending"}, {"path": 5}], "privacy": {"telemetry_enabled": true}, )" +
                             rag + ", \"developer_mode\": true, " + c.members + "}";
    write(text);
    LoadReport report;
    auto loaded = AppConfig::load_from(file_, store_, &report);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();

    std::vector<std::string> expected = {"folders[1]"};
    expected.insert(expected.end(), c.bad.begin(), c.bad.end());
    std::vector<std::string> got = report.bad_fields;
    // Both lists are sorted because the test does not fix the order in which bad fields are
    // reported.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(got, ElementsAreArray(expected));

    EXPECT_TRUE(loaded->developer_mode);
    EXPECT_TRUE(loaded->privacy.telemetry_enabled);
    EXPECT_EQ(loaded->rag.max_results, 7u);
    EXPECT_EQ(loaded->appearance.theme, "dark");
    // A broken list element is dropped rather than replaced by a default: of the two folders, the
    // one with path 5 disappears and "/a" stays.
    ASSERT_EQ(loaded->folders.size(), 1u);
    EXPECT_EQ(loaded->folders[0].path, "/a");

    // The file as it was is kept aside; config.json reads strictly again.
    ASSERT_TRUE(report.set_aside.has_value());
    EXPECT_EQ(aside_files(), std::vector<fs::path>{*report.set_aside});
    EXPECT_EQ(read(*report.set_aside), text);
    EXPECT_TRUE(read_json_text<AppConfig>(read(file_)).ok());
  }
}

TEST_F(ConfigRecovery, ALockedKeyringStillSavesTheDefaultsOfAFirstStart) {
  // The error text is looked for again in the failed save at the end, to show that the store's own
  // cause reaches the caller.
  store_.fail_with(core::Error("no Secret Service", core::ErrorKind::Io));
  auto first = AppConfig::load_from(file_, store_);
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  EXPECT_TRUE(fs::exists(file_));
  first->developer_mode = true;
  ASSERT_TRUE(first->save_to(file_, store_).ok());
  // The pin could not be stored, yet it must not end up in the file as plain text. The check also
  // needs a pin that is not empty, since an empty string is found in any text.
  EXPECT_THAT(read(file_), Not(HasSubstr(first->advanced.pin)));

  first->ai_models.custom_models = {custom_model("new", "sk-new")};
  // A key the user entered would be lost if this save reported success, so it has to fail, and the
  // key must not be written to the file instead.
  auto saved = first->save_to(file_, store_);
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().full_message(), HasSubstr("no Secret Service"));
  EXPECT_THAT(read(file_), Not(HasSubstr("sk-new")));
}

}  // namespace
}  // namespace velmor::config
