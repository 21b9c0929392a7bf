// Model-entry and style look-ups and the endpoint normalisations.

#include "config/models.h"
#include "config/styles.h"

#include <gtest/gtest.h>

namespace velmor::config {
namespace {

// Provider, flags and limits are the same throughout, so entries differ just by id and name, and
// the name tells which of two equal ids was found.
AIModelEntry entry(std::string id, std::string name) {
  return AIModelEntry{std::move(id), std::move(name), "m", {ProviderConfig::Ollama{}}, false, false, 0, {}};
}

TEST(FindModelEntry, SystemModelsFirstThenTheUsersExactly) {
  AIModelsConfig models;
  models.system_models = {entry("shared", "system copy"), entry("system-a", "a")};
  // "shared" is also a system id, "mine" occurs twice, and one id is empty, to fix which entry
  // wins in each case.
  models.custom_models = {entry("shared", "user copy"), entry("mine", "first"), entry("mine", "second"),
                          entry("", "empty")};

  struct Case {
    const char* id;
    const char* expected;  // name, or nullptr for none
  };
  // Ids are compared byte for byte, with neither case folding nor trimming. An empty id is looked
  // up like any other and does not mean "none".
  const Case cases[] = {{"shared", "system copy"}, {"system-a", "a"},  {"mine", "first"},
                        {"", "empty"},             {"Mine", nullptr}, {"mine ", nullptr},
                        {"absent", nullptr}};
  for (const Case& c : cases) {
    const AIModelEntry* found = find_model_entry(models, c.id);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.id;
    } else {
      ASSERT_NE(found, nullptr) << c.id;
      EXPECT_EQ(found->name, c.expected);
    }
  }

  // The answer is the entry inside the configuration, not a copy.
  find_model_entry(models, "mine")->name = "renamed";
  // Index 1 is the first of the two "mine" entries. As the pointer leads into the vector, adding
  // or removing entries can leave it dangling.
  EXPECT_EQ(models.custom_models[1].name, "renamed");
}

TEST(FindModelEntry, ActiveEntryIgnoresTheSelectionsSystemFlag) {
  AIModelsConfig models;
  models.custom_models = {entry("x", "user")};
  // The flag claims a system model while the id is in the user's list; the id alone decides.
  models.active_selection = {"x", true};
  ASSERT_NE(find_ai_model_entry(models), nullptr);
  EXPECT_EQ(find_ai_model_entry(models)->name, "user");
  // An id found in neither list gives a null pointer, even with the flag set, so callers have to
  // check the result.
  models.active_selection = {"system-modelo-prueba-1", true};
  EXPECT_EQ(find_ai_model_entry(models), nullptr);
}

TEST(EndpointNormalisation, OpenAIStyle) {
  // Text after a version segment is cut, so "/openai/v1/models/list" becomes "/openai/v1". A known
  // ending is taken off once, which leaves "/completions" from "/completions/chat/completions". A
  // bare host gets "/v1", while a remaining path such as "/api" is kept as it is. Empty input is
  // not rejected and comes out as "/v1".
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.org", "https://api.example.org/v1"},
      {"https://api.example.org/", "https://api.example.org/v1"},
      {"https://api.example.org/v1/chat/completions", "https://api.example.org/v1"},
      {"https://api.example.org/chat/completions/", "https://api.example.org/v1"},
      {"https://api.example.org/api/v2/models", "https://api.example.org/api/v2"},
      {"https://api.example.org/openai/v1/models/list", "https://api.example.org/openai/v1"},
      {"https://api.example.org/completions/chat/completions", "https://api.example.org/completions"},
      {"https://api.example.org/v1/embeddings", "https://api.example.org/v1"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      {"localhost:1234", "localhost:1234/v1"},
      {"", "/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_endpoint_url(in), out) << in;
}

TEST(EndpointNormalisation, AzureAndAnthropic) {
  EXPECT_EQ(strip_azure_deployments_suffix("https://res.example.org/openai/deployments/modelo-prueba-1/chat/completions"),
            "https://res.example.org");
  // The cut is made right at "/openai/deployments", so the first of the two slashes stays. Without
  // that part, as in the next check, all the trailing slashes go.
  EXPECT_EQ(strip_azure_deployments_suffix("https://res.example.org//openai/deployments"),
            "https://res.example.org/");
  EXPECT_EQ(strip_azure_deployments_suffix("https://res.example.org///"), "https://res.example.org");

  EXPECT_EQ(strip_messages_suffix("https://mensajes.example.org/v1/messages/"), "https://mensajes.example.org/v1");
  EXPECT_EQ(strip_messages_suffix("https://mensajes.example.org/v1//"), "https://mensajes.example.org/v1");
  // The path is cut from "/messages" onwards, even when more segments follow it.
  EXPECT_EQ(strip_messages_suffix("https://mensajes.example.org/v1/messages/batches"),
            "https://mensajes.example.org/v1");
}

TEST(Styles, PresetsInTheirOrder) {
  const auto& presets = preset_ai_styles();
  ASSERT_EQ(presets.size(), 4u);
  const char* ids[] = {"preset-conciso", "preset-formal", "preset-detallado", "preset-creativo"};
  // Byte lengths pin the instruction texts without repeating them, so most edits to a preset need
  // a new number here. size() counts bytes: a non-ASCII letter in UTF-8 counts as two or more.
  const std::size_t bytes[] = {239, 269, 246, 224};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(presets[i].id, ids[i]);
    EXPECT_TRUE(presets[i].is_preset);
    EXPECT_EQ(presets[i].created_at, 0);
    EXPECT_EQ(presets[i].instructions.size(), bytes[i]) << ids[i];
  }
  AIStylesConfig fresh;
  // A new configuration starts with the presets in its list but with none of them active.
  EXPECT_EQ(fresh.styles, presets);
  EXPECT_EQ(fresh.active_style_id, std::nullopt);
}

TEST(Styles, LookUps) {
  AIStylesConfig config;
  config.styles = {{"dup", "first", "", "i1", false, 0}, {"dup", "second", "", "i2", false, 0},
                   {"other", "o", "", "i3", false, 0}};
  EXPECT_EQ(find_style_by_id(config.styles, "dup")->name, "first");
  EXPECT_EQ(find_style_by_id(config.styles, "DUP"), nullptr);

  EXPECT_EQ(find_active_style(config), nullptr);
  // An active id that matches no style gives null, just like no id at all, rather than falling
  // back to some other style.
  config.active_style_id = "missing";
  EXPECT_EQ(find_active_style(config), nullptr);
  config.active_style_id = "dup";
  ASSERT_NE(find_active_style(config), nullptr);
  // The member function must agree with the free one: both pick the first "dup".
  EXPECT_EQ(config.active_style()->instructions, "i1");
}

}  // namespace
}  // namespace velmor::config
