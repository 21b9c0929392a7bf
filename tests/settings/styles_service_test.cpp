// The response-style commands' services over a saved configuration.

#include "settings/styles_service.h"

#include "settings_fixture.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace settings = velmor::settings;
namespace config = velmor::config;

namespace {

// Calls the style services on the fixture's configuration and checks the returned entries, the
// list in memory and the saved file. The four presets come first in that list and custom styles
// are appended after them, which is why the tests expect sizes such as 5 and 6. Errors are
// compared by their exact text, because the page receives that text. Creation times come from a
// fake clock, so they can be compared with a fixed number.
class StylesTest : public velmor::testing::SettingsFixture {
 protected:
  config::AIStyleEntry add(std::string name = "Mío") {
    // The helper returns a value, so it cannot use ASSERT; after a failure it hands back a default
    // entry and the test goes on.
    auto added = settings::add_custom_style(*access, std::move(name), "d", "i", clock);
    EXPECT_TRUE(added.ok());
    return added.ok() ? *added : config::AIStyleEntry{};
  }

  velmor::testing::FakeClock clock;
};

TEST_F(StylesTest, AddKeepsTextsAndGivesNewIds) {
  const auto a = add("");
  // Both styles get the same texts, so only the id can tell them apart.
  const auto b = add("");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_FALSE(a.is_preset);
  EXPECT_EQ(a.created_at, 1704067200);  // the fake clock's wall time
  const auto styles = settings::get_ai_styles(*access);
  ASSERT_EQ(styles.size(), 6u);
  // Index 4 is the first place after the presets at 0 to 3.
  EXPECT_EQ(styles[4], a);
  EXPECT_EQ(on_disk().ai_styles.styles, styles);
}

TEST_F(StylesTest, PresetsAreProtected) {
  const std::string preset = config::preset_ai_styles()[0].id;
  auto updated = settings::update_custom_style(*access, preset, "x", "y", "z");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), "No se pueden editar los estilos predefinidos");
  auto deleted = settings::delete_custom_style(*access, preset);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "No se pueden eliminar los estilos predefinidos");
  EXPECT_EQ(settings::get_ai_styles(*access), config::preset_ai_styles());
  // The refusal comes before any save; reset itself does not save, so the counter is still at
  // zero.
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(StylesTest, UnknownIdIsRefusedEverywhere) {
  EXPECT_EQ(settings::set_active_style(*access, "nope").error().message(), "Estilo no encontrado: nope");
  EXPECT_EQ(settings::update_custom_style(*access, "nope", "a", "b", "c").error().message(),
            "Estilo no encontrado: nope");
  EXPECT_EQ(settings::delete_custom_style(*access, "nope").error().message(), "Estilo no encontrado: nope");
}

TEST_F(StylesTest, UpdateKeepsIdentityAndCreationTime) {
  const auto a = add();
  // The update takes no clock, so it has no new time to put in place of the creation time.
  auto updated = settings::update_custom_style(*access, a.id, "N", "D", "I");
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->id, a.id);
  EXPECT_EQ(updated->created_at, a.created_at);
  EXPECT_EQ(updated->name, "N");
  EXPECT_EQ(updated->instructions, "I");
}

TEST_F(StylesTest, ActiveStyleSetClearedAndDangling) {
  const auto a = add();
  const auto b = add();
  ASSERT_TRUE(settings::set_active_style(*access, a.id).ok());
  EXPECT_EQ(settings::get_active_style(*access), a);

  // Deleting another style keeps it; deleting the active one clears it.
  ASSERT_TRUE(settings::delete_custom_style(*access, b.id).ok());
  EXPECT_EQ(current().ai_styles.active_style_id, a.id);
  // The active id is cleared along with the entry, so it does not go on naming a deleted style.
  ASSERT_TRUE(settings::delete_custom_style(*access, a.id).ok());
  EXPECT_EQ(current().ai_styles.active_style_id, std::nullopt);
  EXPECT_EQ(settings::get_active_style(*access), std::nullopt);

  ASSERT_TRUE(settings::set_active_style(*access, std::nullopt).ok());

  // An id that names no entry (written through update_config) finds nothing.
  access->write([](config::AppConfig& c) { c.ai_styles.active_style_id = "gone"; });
  EXPECT_EQ(settings::get_active_style(*access), std::nullopt);
}

TEST_F(StylesTest, DeleteRemovesEveryEntryWithTheId) {
  const auto a = add();
  // Puts a second entry with the same id in the list. Deleting only the first match would leave
  // this one behind.
  access->write([&](config::AppConfig& c) { c.ai_styles.styles.push_back(a); });
  ASSERT_TRUE(settings::delete_custom_style(*access, a.id).ok());
  EXPECT_EQ(settings::get_ai_styles(*access), config::preset_ai_styles());
}

TEST_F(StylesTest, FailedSaveKeepsTheChangeInMemory) {
  fail_save = true;
  auto added = settings::add_custom_style(*access, "n", "d", "i", clock);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "Error guardando config: Failed to write config.json: disk full");
  // The four presets plus the new style make 5: the add reports an error, yet the style stays
  // usable until the program ends. A caller must not take the error to mean that nothing changed.
  EXPECT_EQ(settings::get_ai_styles(*access).size(), 5u);
  // Clearing the active style saves as well, so it fails with the same message.
  EXPECT_EQ(settings::set_active_style(*access, std::nullopt).error().message(),
            "Error guardando config: Failed to write config.json: disk full");
}

}  // namespace
