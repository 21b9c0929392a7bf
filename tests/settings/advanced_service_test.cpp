// The PIN-guarded advanced settings, the PIN back-off and the captioning provider.

#include "settings/advanced_service.h"

#include "config/config_json.h"
#include "settings_fixture.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace settings = velmor::settings;
namespace config = velmor::config;

namespace {

// Each test starts from a stored configuration with PIN "1234" and two other secrets, a custom
// model's key and the speech key, so that the tests can follow what happens to them on reads and
// updates.
class AdvancedTest : public velmor::testing::SettingsFixture {
 protected:
  AdvancedTest() {
    auto c = config::AppConfig::default_config();
    c.advanced.pin = "1234";
    config::CustomAIModel legacy;
    legacy.id = "old-1";
    legacy.api_key = "sk-legacy";
    c.advanced.custom_models.models = {legacy};
    c.advanced.api_endpoints.azure_speech_key = "speech";
    reset(c);
  }

  velmor::testing::FakeClock clock;
  // Built from the clock above, so it must stay declared after it. Lock times then move only when
  // a test advances the clock.
  settings::PinAttempts attempts{clock};
};

TEST_F(AdvancedTest, PinIsComparedByteForByte) {
  // A trailing blank, a leading blank, a prefix, a longer PIN and an empty one: no trimming and no
  // partial match is accepted.
  for (const char* wrong : {"1234 ", " 1234", "123", "12345", ""}) {
    auto r = settings::verify_advanced_pin(*access, attempts, wrong);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << '"' << wrong << '"';
    // The table has five wrong PINs, as many as it takes to lock the check. Without this reset the
    // right PIN after the loop would be refused.
    attempts.record(true);  // keep the back-off out of this table
  }
  EXPECT_TRUE(*settings::verify_advanced_pin(*access, attempts, "1234"));
}

// A PIN the secret store could not give back stays empty in memory; the empty
// answer must not unlock the settings then.
TEST_F(AdvancedTest, AnEmptyStoredPinMatchesNothing) {
  auto c = current();
  c.advanced.pin = "";
  reset(c);
  // Both the empty PIN, which equals the stored one, and an ordinary PIN must answer false rather
  // than an error.
  for (const char* given : {"", "1234"}) EXPECT_FALSE(*settings::verify_advanced_pin(*access, attempts, given)) << given;
}

TEST_F(AdvancedTest, WrongPinIsRefusedAndChangesNothing) {
  auto refused = settings::get_advanced_settings(*access, attempts, "0000");
  EXPECT_EQ(refused.error().message(), "PIN incorrecto");
  // Marked as a wrong PIN, which a check answers with false, not by its words.
  EXPECT_NE(refused.error().payload<settings::WrongPin>(), nullptr);
  auto changed = current().advanced;
  changed.system_prompt = "new";
  EXPECT_EQ(settings::update_advanced_settings(*access, attempts, "0000", changed).error().message(), "PIN incorrecto");
  EXPECT_EQ(current().advanced.system_prompt, config::AppConfig::default_config().advanced.system_prompt);
  // The wrong PIN is refused before anything is written, so no save is even tried.
  EXPECT_EQ(saves.load(), 0);
}

// Follows a full round trip: the settings are read with their secrets blanked, edited, and sent
// back. A blank secret in the update means "keep the stored one", so a client that never saw the
// secrets cannot erase them by saving.
TEST_F(AdvancedTest, AnswerHoldsNoSecretAndBlanksComeBackAsStored) {
  auto answer = settings::get_advanced_settings(*access, attempts, "1234");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->pin, "");
  EXPECT_EQ(answer->custom_models.models.at(0).api_key, "");
  // Searches the whole serialized answer, so the key would also be found if it leaked through some
  // other field.
  EXPECT_EQ(config::write_json(*answer).dump().find("sk-legacy"), std::string::npos);

  answer->system_prompt = "edited";
  ASSERT_TRUE(settings::update_advanced_settings(*access, attempts, "1234", *answer).ok());
  // Memory and file must agree: the edit is applied and the blanked PIN and model key are restored
  // in both.
  for (const config::AppConfig& c : {current(), on_disk()}) {
    EXPECT_EQ(c.advanced.pin, "1234");
    EXPECT_EQ(c.advanced.system_prompt, "edited");
    EXPECT_EQ(c.advanced.custom_models.models.at(0).api_key, "sk-legacy");
  }
  EXPECT_EQ(current().advanced.api_endpoints.azure_speech_key, "speech");
}

// The PIN passed as an argument authorizes the update, while the one inside the record is the new
// value. As it is not blank, it takes effect at once for the next check and is also written to
// disk.
TEST_F(AdvancedTest, NewPinInTheRecordReplacesTheOldOne) {
  auto advanced = *settings::get_advanced_settings(*access, attempts, "1234");
  advanced.pin = "9876";
  ASSERT_TRUE(settings::update_advanced_settings(*access, attempts, "1234", advanced).ok());
  EXPECT_FALSE(*settings::verify_advanced_pin(*access, attempts, "1234"));
  EXPECT_TRUE(*settings::verify_advanced_pin(*access, attempts, "9876"));
  EXPECT_EQ(on_disk().advanced.pin, "9876");
}

// An error from the update does not mean that nothing changed: the new prompt stays in memory
// although the file could not be written.
TEST_F(AdvancedTest, FailedSaveIsReportedAndKeptInMemory) {
  fail_save = true;
  auto advanced = current().advanced;
  advanced.system_prompt = "kept";
  auto r = settings::update_advanced_settings(*access, attempts, "1234", advanced);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to write config.json: disk full");
  EXPECT_EQ(current().advanced.system_prompt, "kept");
}

TEST_F(AdvancedTest, RepeatedWrongPinsLockTheCheckForAFewSeconds) {
  // All five wrong tries, the fifth included, still answer false; the lock shows from the next
  // call on.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*settings::verify_advanced_pin(*access, attempts, "0000"));
  // Locked: even the right PIN is not looked at.
  for (auto* attempt : {"1234", "0000"}) {
    auto r = settings::verify_advanced_pin(*access, attempts, attempt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Demasiados intentos fallidos. Espera 5 segundos e inténtalo de nuevo.");
    // A locked check carries no WrongPin payload, so callers can tell "not checked" from "checked
    // and wrong".
    EXPECT_EQ(r.error().payload<settings::WrongPin>(), nullptr);
  }
  // Reading the settings goes through the same attempts object, so the lock holds there too.
  EXPECT_FALSE(settings::get_advanced_settings(*access, attempts, "1234").ok());

  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(*settings::verify_advanced_pin(*access, attempts, "0000"));  // the sixth: a longer lock
  // The second lock lasts 10 seconds against 5 for the first: the right PIN is refused after 9
  // seconds and accepted after one more.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(settings::verify_advanced_pin(*access, attempts, "1234").ok());
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(*settings::verify_advanced_pin(*access, attempts, "1234"));
  // The right PIN cleared the count.
  EXPECT_FALSE(*settings::verify_advanced_pin(*access, attempts, "0000"));
  // An ok answer to this second wrong PIN shows that the count restarted. Had it gone on from six,
  // the wrong PIN just before would have locked the check again.
  EXPECT_TRUE(settings::verify_advanced_pin(*access, attempts, "0000").ok());
}

TEST_F(AdvancedTest, CaptioningProviderWords) {
  using P = config::ImageCaptioningProvider;
  // Two words, "gpt4ovision" and "azurevision", map to the same stored provider. "phi3vision"
  // comes last, so it is the value in place when the refused words are tried below.
  const std::pair<const char*, P> accepted[] = {
      {"none", P::None}, {"mobilenet", P::Mobilenet}, {"gpt4ovision", P::Gpt4oVision},
      {"azurevision", P::Gpt4oVision}, {"phi3vision", P::Phi3Vision}};
  for (const auto& [word, stored] : accepted) {
    ASSERT_TRUE(settings::update_image_captioning_provider(*access, word).ok()) << word;
    EXPECT_EQ(current().rag.image_captioning_provider, stored);
    EXPECT_EQ(on_disk().rag.image_captioning_provider, stored);
  }
  // Words are matched exactly: other capitals, an empty word or a shortened name are errors, and
  // the provider stays as it was.
  for (const char* word : {"AzureVision", "", "gpt4o"}) {
    auto r = settings::update_image_captioning_provider(*access, word);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Invalid image captioning provider: ") + word);
    EXPECT_EQ(current().rag.image_captioning_provider, P::Phi3Vision);
  }
}

}  // namespace
