/*
 * Follows a remote configuration from JSON text to its effects. The first tests parse documents
 * and turn single published models into configuration entries without any network. The rest run
 * fetch_remote_config against the fake back end and check what one fetch changes: the saved
 * models, the active selection, the installed client, the keys, the flags and the tag. Failure
 * cases start from recognisable old values, so a partial update would show.
 */
#include "remote_config/remote_config_fixture.h"

#include <thread>

namespace velmor::remote_config {
namespace {

using nlohmann::json;

// Each case spoils one thing in a document that otherwise parses, so an error can only come from
// that change.
TEST(RemoteConfigParseTest, DocumentRules) {
  const json good = testing::config_document(json::array({testing::published("modelo-prueba-1")}));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* error;  // the start of the message; null: parses
  };
  const Case cases[] = {
      {"complete", [](json&) {}, nullptr},
      {"unknown members", [](json& d) { d["extra"] = {{"x", 1}}; d["models"][0]["color"] = "red"; }, nullptr},
      {"no api_keys, null version", [](json& d) { d["version"] = nullptr; }, nullptr},
      {"no rate_limits", [](json& d) { d.erase("rate_limits"); }, "missing field `rate_limits`"},
      {"no min_app_version", [](json& d) { d.erase("min_app_version"); }, "missing field `min_app_version`"},
      {"negative limit", [](json& d) { d["models"][0]["max_output_tokens"] = -1; }, "invalid"},
      {"flag not boolean", [](json& d) { d["feature_flags"]["voice"] = "yes"; }, "invalid type"},
      {"model without name", [](json& d) { d["models"][0].erase("name"); }, "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = good;
    c.change(doc);
    auto parsed = parse_remote_config(doc.dump());
    if (!c.error) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().full_message();
    } else {
      ASSERT_FALSE(parsed.ok());
      // Only the beginning is compared, so the parser may add details after it.
      EXPECT_EQ(parsed.error().message().rfind(c.error, 0), 0u) << parsed.error().message();
    }
  }
  // Written as raw text because a json object cannot hold the same key twice, so a table case
  // could not express it.
  EXPECT_FALSE(parse_remote_config(R"({"models":[],"models":[]})").ok());
}

TEST(RemoteConfigParseTest, PublishedModelBecomesASystemEntry) {
  ModelInfo messages_model{"modelo-prueba-4", "Modelo Cuatro", true, true, true, 200000, 8192, "anthropic", false};
  const config::AIModelEntry a = model_entry_from(messages_model);
  // The prefix sets published entries apart from a user's own, while model_id keeps the name the
  // back end used.
  EXPECT_EQ(a.id, "system-modelo-prueba-4");
  EXPECT_EQ(a.model_id, "modelo-prueba-4");
  EXPECT_TRUE(a.is_system);
  EXPECT_FALSE(a.is_default);
  // std::get throws if the variant holds another kind, so this line also checks that "anthropic"
  // chose the Anthropic provider.
  const auto& anthropic = std::get<config::AnthropicProvider>(a.provider_config.kind);
  EXPECT_EQ(anthropic.anthropic_version, "2023-06-01");
  EXPECT_EQ(anthropic.base_url, "");
  EXPECT_EQ(a.capabilities, (config::ModelCapabilities{true, 200000u, 8192u}));

  // "azure", "openai" and no provider at all must lead to the same Azure entry.
  for (std::optional<std::string> provider : {std::optional<std::string>("azure"),
                                              std::optional<std::string>("openai"), std::optional<std::string>()}) {
    // 1ull << 40 is 1099511627776, far above 4294967295, the largest 32-bit value. The limit must
    // be dropped, not cut down to its low 32 bits, which would be 0.
    ModelInfo default_model{"gpt-4o", "Predeterminado", false, false, false, 1ull << 40, std::nullopt, provider, true};
    const config::AIModelEntry e = model_entry_from(default_model);
    const auto& azure = std::get<config::AzureOpenAIProvider>(e.provider_config.kind);
    EXPECT_EQ(azure.deployment_name, "gpt-4o");
    EXPECT_EQ(azure.api_version, "");
    EXPECT_TRUE(e.is_default);
    EXPECT_FALSE(e.capabilities.max_context_window);  // beyond 32 bits: unknown
  }
}

using RemoteConfigFetchTest = testing::RemoteConfigFixture;

TEST_F(RemoteConfigFetchTest, NewDocumentIsAppliedThen304KeepsIt) {
  serve(testing::config_document(json::array({testing::published("a"), testing::published("gpt-4o")}),
                                 {{"azure_speech_key", "speech-secret"},
                                  {"azure_speech_region", "westeurope"},
                                  {"brave_search_key", "search-secret"}}));
  // Somebody waits for a usable client before the document arrives.
  std::thread waiter([this] { EXPECT_TRUE(handles_.clients->wait_for_client().ok()); });

  auto applied = fetch_remote_config(handles_);
  // Returns only once the waiter has its client. It comes before the first ASSERT because leaving
  // the test with a joinable thread would terminate the process.
  waiter.join();
  ASSERT_TRUE(applied.ok()) << applied.error().full_message();
  // True means a new document was applied; the 304 further down gives false with an ok result.
  EXPECT_TRUE(*applied);

  const config::AppConfig cfg = current();
  ASSERT_EQ(cfg.ai_models.system_models.size(), 2u);
  EXPECT_EQ(cfg.ai_models.system_models[1].id, "system-gpt-4o");
  // The default configuration selects neither published model, so the selection moves, and it goes
  // to gpt-4o although that is second in the list.
  EXPECT_EQ(cfg.ai_models.active_selection.model_entry_id, "system-gpt-4o");
  // Two models were published, but a client is built only for the selected one.
  EXPECT_EQ(built(), std::vector<std::string>{"system-gpt-4o"});
  EXPECT_EQ(active_client(), "system-gpt-4o");
  EXPECT_EQ(ready_signals_.load(), 1);
  EXPECT_EQ(cfg.advanced.api_endpoints.azure_speech_key, "speech-secret");
  EXPECT_EQ(cfg.advanced.api_endpoints.azure_speech_region, "westeurope");
  EXPECT_EQ(web_search_key_, "search-secret");
  EXPECT_EQ(handles_.state->etag(), "\"v1\"");
  EXPECT_EQ(handles_.state->feature_flags(), (std::map<std::string, bool>{{"beta", false}, {"voice", true}}));

  // The keys live in memory only.
  EXPECT_EQ(saves_.load(), 1);
  // The configuration in memory has the speech key by now, so this shows that saving leaves it out
  // while the models are written.
  const std::string file = testing::read_text_file(file_);
  EXPECT_NE(file.find("system-gpt-4o"), std::string::npos);
  EXPECT_EQ(file.find("speech-secret"), std::string::npos);
  EXPECT_EQ(file.find("search-secret"), std::string::npos);
  // The save hook also hands this store to save_to, so the keys must not end up there either.
  // Searching for "secret" covers both test values.
  for (const auto& [key, value] : store_.items()) EXPECT_EQ(value.find("secret"), std::string::npos) << key.second;

  auto again = fetch_remote_config(handles_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // Still the one save from the first fetch: an unchanged document is not written again.
  EXPECT_EQ(saves_.load(), 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer backend-token");
  // No tag is known before the first answer; the second request sends back the one that answer
  // carried.
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
}

// A fetch that fails at any of these stages must leave the configuration, tag and flags alone. The
// cases range from a switched-off back end and a missing token to an answer that cannot be parsed.
TEST_F(RemoteConfigFetchTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::RemoteConfigWorld&)> arrange;
    const char* error;
    // Whether the fake server sees a request at all; false where the fetch stops earlier or goes
    // to another address.
    bool requested;
  };
  const Case cases[] = {
      {"server error", [](auto& f) { f.serve_status(500, "boom"); },
       "Failed to fetch remote config: Remote config error (500 Internal Server Error): boom", true},
      {"malformed", [](auto& f) { f.serve(json{{"models", json::array()}}); },
       "Failed to fetch remote config: Failed to parse remote config: missing field `feature_flags`", true},
      {"not json", [](auto& f) { f.serve_status(200, "<html>"); },
       "Failed to fetch remote config: Failed to parse remote config: ", true},
      {"unreachable",
       [](auto& f) {
         // Nothing listens on this port, so the connection is refused and the world's own server
         // stays untouched.
         f.change([](config::AppConfig& c) {
           c.backend_url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
         });
       },
       "Failed to fetch remote config: Remote config fetch failed: ", false},
      {"routing off", [](auto& f) { f.change([](config::AppConfig& c) { c.backend_url.clear(); }); },
       "Backend routing not enabled", false},
      {"no token", [](auto& f) { f.token_->token.clear(); },
       "No token available: User not authenticated. Please sign in with Microsoft.", false},
      {"plain http elsewhere",
       [](auto& f) { f.change([](config::AppConfig& c) { c.backend_url = "http://backend.example.test"; }); },
       "Failed to fetch remote config: refusing to send credentials", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoteConfigWorld f;
    // Old values are planted so that a fetch which cleared or replaced them before failing would
    // be noticed.
    f.handles_.state->set_etag(std::string("\"old\""));
    f.handles_.state->set_feature_flags({{"kept", true}});
    c.arrange(f);
    // Taken after arrange, because several cases change the back-end address themselves.
    const config::AppConfig before = f.current();
    auto result = fetch_remote_config(f.handles_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    EXPECT_EQ(f.current(), before);
    EXPECT_EQ(f.saves_.load(), 0);
    EXPECT_EQ(f.handles_.state->etag(), "\"old\"");
    EXPECT_EQ(f.handles_.state->feature_flags().size(), 1u);
    EXPECT_EQ(f.server_.request_count() > 0, c.requested);
  }
}

// The selection moves only if it names a system model that is no longer published: then to gpt-4o
// if present, else to the first model. Selecting "system-old" with "a" and "b" published gives
// "system-a".
TEST_F(RemoteConfigFetchTest, ActiveSelectionFollowsThePublishedModels) {
  struct Case {
    const char* name;
    // The flag is true for system entries and false for the user's own model.
    config::ActiveModelSelection selection;
    std::vector<std::string> published;
    std::string selected;
    // Entries a client is built for. A selection that is still published is rebuilt too; the
    // user's own model and an empty list build nothing.
    std::vector<std::string> rebuilt;
  };
  const Case cases[] = {
      {"gone, gpt-4o is the default", {"system-old", true}, {"a", "gpt-4o"}, "system-gpt-4o", {"system-gpt-4o"}},
      {"gone, no default: the first", {"system-old", true}, {"a", "b"}, "system-a", {"system-a"}},
      {"still published", {"system-b", true}, {"a", "b"}, "system-b", {"system-b"}},
      {"nothing published", {"system-old", true}, {}, "system-old", {}},
      {"a user's model", {"custom-1", false}, {"a"}, "custom-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoteConfigWorld f;
    f.change([&](config::AppConfig& cfg) { cfg.ai_models.active_selection = c.selection; });
    json models = json::array();
    for (const auto& id : c.published) models.push_back(testing::published(id));
    f.serve(testing::config_document(models));
    ASSERT_TRUE(fetch_remote_config(f.handles_).ok());
    EXPECT_EQ(f.current().ai_models.active_selection.model_entry_id, c.selected);
    EXPECT_EQ(f.current().ai_models.system_models.size(), c.published.size());
    EXPECT_EQ(f.built(), c.rebuilt);
    // One save in each case, even where the selection stays the same, since the list of models is
    // stored either way.
    EXPECT_EQ(f.saves_.load(), 1);
  }
}

// The new configuration counts as applied even if no client can be built from it; the installed
// client then stays in use.
TEST_F(RemoteConfigFetchTest, FailedRebuildKeepsTheOldClient) {
  handles_.clients->install(std::make_shared<testing::NamedClient>("previous"));
  fail_builds_ = true;
  serve(testing::config_document(json::array({testing::published("gpt-4o")})));
  ASSERT_TRUE(fetch_remote_config(handles_).ok());
  // The attempt was made and refused, so "previous" below is the result of a failed build and not
  // of a skipped one.
  EXPECT_EQ(built(), std::vector<std::string>{"system-gpt-4o"});
  EXPECT_EQ(active_client(), "previous");
  // No new client was installed, so nobody is told that one is ready.
  EXPECT_EQ(ready_signals_.load(), 0);
}

// Key and region are taken together: "westus" arrives with an empty key, so the stored "eastus"
// stays with the stored key.
TEST_F(RemoteConfigFetchTest, SpeechKeyNeedsAValue) {
  change([](config::AppConfig& c) {
    c.advanced.api_endpoints.azure_speech_key = "kept";
    c.advanced.api_endpoints.azure_speech_region = "eastus";
  });
  serve(testing::config_document(json::array(), {{"azure_speech_key", ""}, {"azure_speech_region", "westus"}}),
        "");
  ASSERT_TRUE(fetch_remote_config(handles_).ok());
  EXPECT_EQ(current().advanced.api_endpoints.azure_speech_key, "kept");
  EXPECT_EQ(current().advanced.api_endpoints.azure_speech_region, "eastus");
  // The document has no search key, so the hook must not be called, not even with an empty string.
  EXPECT_FALSE(web_search_key_);
  // An answer without a tag leaves none, so the next fetch is unconditional.
  EXPECT_FALSE(handles_.state->etag());
}

}  // namespace
}  // namespace velmor::remote_config
