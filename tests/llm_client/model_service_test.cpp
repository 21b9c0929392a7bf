/*
 * Tests the commands that add, update, delete and select AI models, the check of a model's
 * connection, and the form in which entries reach the user interface. The command tests share a
 * context made of a locked configuration, a slot for the active client and optional hooks; after a
 * command they compare the configuration in memory, the saved copy and the client in the slot.
 * Connection checks talk to fake HTTP servers. The last fixture saves to a real file through a
 * keyring that can block or refuse, to show when keys are stored and who has to wait for it.
 */
#include "llm_client/model_service.h"
#include "llm_client/azure_client.h"
#include "llm_client/fake_tokens.h"
#include "config/secret_fields.h"
#include "secrets/memory_store.h"
#include "support/fake_llm_servers.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace velmor::llm_client {
namespace {

using velmor::testing::FakeAnthropicServer;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// The entry id is the model id with a prefix, so "gpt-4o" is stored as "system-gpt-4o". The active
// selection holds the prefixed id, while set_default_model and switch_azure_model take the bare
// one.
config::AIModelEntry system_entry(std::string model_id) {
  config::AIModelEntry e;
  e.id = "system-" + model_id;
  e.name = model_id;
  e.model_id = model_id;
  e.provider_config.kind = config::AzureOpenAIProvider{"", "", model_id, ""};
  e.is_system = true;
  return e;
}

class ModelCommands : public ::testing::Test {
 protected:
  // The save callback uses members declared after config_, so it must not run before the fixture
  // is fully built.
  ModelCommands()
      : config_(config::AppConfig::default_config(), [this](const config::AppConfig& c) -> core::Status {
          // A failing save returns before it touches saved or saves, so those two describe
          // successful saves only.
          if (fail_saves) return core::Error("disk full");
          saved = c;
          ++saves;
          return {};
        }) {}

  // Copies the configuration inside read(), so a test can look at the snapshot after read() has
  // returned.
  config::AppConfig current() {
    config::AppConfig copy;
    config_.read([&](const config::AppConfig& c) { copy = c; });
    return copy;
  }
  // Edits the configuration in memory without running the save callback; SwitchAzureModel still
  // expects saves to be 0 after calling it.
  void change(const std::function<void(config::AppConfig&)>& fn) { config_.write(fn); }

  config::AIModelEntry add(std::string name, std::string provider = "openai", std::string endpoint = "http://h:1",
                           std::string key = "sk-1") {
    auto e = add_custom_ai_model(ctx, {std::move(name), std::move(provider), std::move(endpoint), std::move(key), "m", false});
    EXPECT_TRUE(e.ok()) << e.error().full_message();
    return *e;
  }

  config::LockedConfig config_;
  ActiveClientSlot slot;
  std::vector<std::pair<std::string, nlohmann::json>> telemetry;
  // Telemetry is kept as name and payload pairs for later comparison. The last hook stays empty
  // here; SwitchAzureModel sets client_ready itself.
  ModelCommandsContext ctx{config_, slot, [this](std::string_view e, nlohmann::json p) {
                             telemetry.emplace_back(std::string(e), std::move(p));
                           },
                           {}};
  bool fail_saves = false;
  std::optional<config::AppConfig> saved;
  int saves = 0;
  // Stands for a user who is signed in. Tests pass an empty BackendSignIn for the opposite case.
  BackendSignIn signed_in{std::make_shared<testing::FakeTokens>(), true};
};

TEST_F(ModelCommands, FreshSelection) {
  EXPECT_EQ(get_llm_provider(ctx), "AzureOpenAI");
  const DefaultModel d = get_default_model(ctx);
  EXPECT_EQ(d.model_type, "system");
  EXPECT_EQ(d.model_id, "system-gpt-4o");
  EXPECT_EQ(to_json(d).dump(), R"({"model_type":"system","model_id":"system-gpt-4o"})");
  EXPECT_EQ(get_azure_model(ctx), "gpt-4o");
  // A selection can name a model whose entry the configuration does not hold: here the id is
  // known, but there is no entry to return.
  EXPECT_FALSE(get_active_model_entry(ctx).has_value());

  auto none = get_active_llm_provider(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "LLM client not initialized");
  // The error above comes from the empty slot. Once a client is installed, the same call answers
  // with the provider.
  slot.install(std::make_shared<PendingAuthClient>());
  EXPECT_EQ(*get_active_llm_provider(ctx), "AzureOpenAI");
}

TEST_F(ModelCommands, SetDefaultModel) {
  change([](config::AppConfig& c) { c.ai_models.system_models = {system_entry("gpt-4o")}; });
  // The third model is never selected; its flag has to stay false in every row below.
  const std::string a = add("A").id, b = add("B").id, c = add("C").id;
  struct Case {
    const char* type;
    std::string id;
    std::optional<std::string> error;
    std::string selected;
    std::vector<bool> defaults;
  };
  // The rows run in order on one configuration, so each starts from what the last one left. The
  // first selects b and sets only its flag, the second moves to the system model and clears all
  // flags, and the three refusals must change nothing. The type is matched with its case, so
  // "System" is refused.
  const Case cases[] = {
      {"custom", b, std::nullopt, b, {false, true, false}},
      {"system", "gpt-4o", std::nullopt, "system-gpt-4o", {false, false, false}},
      {"System", "gpt-4o", "Invalid model type: System. Use 'system' or 'custom'", "system-gpt-4o", {false, false, false}},
      {"system", "nope", "Invalid system model: nope", "system-gpt-4o", {false, false, false}},
      {"custom", "missing", "Custom model not found: missing", "system-gpt-4o", {false, false, false}},
  };
  for (const auto& k : cases) {
    auto r = set_default_model(ctx, k.type, k.id);
    // Success is turned into nullopt, so one comparison covers both the rows that succeed and
    // those that fail.
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error().message()), k.error) << k.type << " " << k.id;
    const auto now = current();
    EXPECT_EQ(now.ai_models.active_selection.model_entry_id, k.selected);
    std::vector<bool> defaults;
    for (const auto& e : now.ai_models.custom_models) defaults.push_back(e.is_default);
    EXPECT_EQ(defaults, k.defaults) << k.type << " " << k.id;
  }
  EXPECT_EQ(get_default_model(ctx).model_type, "system");

  fail_saves = true;
  auto failed = set_default_custom_model(ctx, a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to save config: disk full");
  EXPECT_EQ(current().ai_models.active_selection.model_entry_id, a);  // memory keeps the change
  (void)c;
}

TEST_F(ModelCommands, AddNormalisesTheEndpoint) {
  struct Case {
    const char* provider;
    const char* endpoint;
    const char* key;
    std::string base_url;
    const char* type;
  };
  const Case cases[] = {
      {"openai", "http://h:1", "k", "http://h:1/v1", "open_a_i"},
      {"openai", "http://h:1/", "k", "http://h:1/v1", "open_a_i"},
      {"openai", "http://h:1/v1/chat/completions", "k", "http://h:1/v1", "open_a_i"},
      {"anthropic", "https://a.example/v1/messages", "k", "https://a.example/v1", "anthropic"},
      {"azure", "https://r.example/openai/deployments/d/chat/completions", "k", "https://r.example", "azure_open_a_i"},
      {"lmstudio", "http://localhost:1234", "", "http://localhost:1234/v1", "lm_studio"},
      {"ollama", "http://localhost:11434/", "", "http://localhost:11434/v1", "ollama"},
      {"vllm", "http://gpu:8000/v1", "", "http://gpu:8000/v1", "vllm"},
      {"custom", "https://llm.example/api", "", "https://llm.example/api", "custom"},
  };
  for (const auto& c : cases) {
    auto e = add_custom_ai_model(ctx, {"n", c.provider, c.endpoint, std::string(c.key), "m", true});
    ASSERT_TRUE(e.ok()) << c.provider << ": " << e.error().full_message();
    const auto json = model_entry_for_ui(*e);
    EXPECT_EQ(json["provider_config"]["type"], c.type);
    EXPECT_EQ(json["provider_config"]["base_url"], c.base_url) << c.provider << " " << c.endpoint;
    EXPECT_FALSE(e->is_system);
    EXPECT_TRUE(e->capabilities.supports_reasoning);
    EXPECT_GT(e->created_at, 0);
    // The length of a UUID written as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(e->id.size(), 36u);
  }
  const auto stored = current().ai_models.custom_models;
  ASSERT_EQ(stored.size(), std::size(cases));
  // The fixed indexes follow the table above (4 is azure, 7 vllm, 8 custom), so a row inserted
  // before them shifts these checks. The deployment is named after the model "m", not after the
  // "d" in the endpoint's path.
  EXPECT_EQ(std::get<config::AzureOpenAIProvider>(stored[4].provider_config.kind).deployment_name, "m");
  // The key was given as an empty string, which has to be stored as no key at all.
  EXPECT_FALSE(std::get<config::VLLMProvider>(stored[7].provider_config.kind).api_key.has_value());
  EXPECT_FALSE(std::get<config::CustomProvider>(stored[8].provider_config.kind).api_key.has_value());

  // Neither the type shown to the interface nor another letter case is accepted as a provider
  // name.
  for (const char* wrong : {"lm_studio", "OpenAI"}) {
    auto r = add_custom_ai_model(ctx, {"n", wrong, "http://h", "", "m", false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Unknown provider: ") + wrong);
  }
}

TEST_F(ModelCommands, UpdateKeepsOrReplacesTheKey) {
  const auto entry = add("A", "custom", "http://h:1", "sk-old");
  // The add command has no arguments for these two fields, so they are written straight into the
  // stored entry.
  change([&](config::AppConfig& c) {
    auto& custom = std::get<config::CustomProvider>(c.ai_models.custom_models[0].provider_config.kind);
    custom.auth_header = "X-Key";
    custom.auth_prefix = "Token";
  });
  // A key of nullopt means keep the stored one; the interface never receives the key and so could
  // not send it back.
  auto kept = update_custom_ai_model(ctx, entry.id, {"A2", "custom", "http://h:2", std::nullopt, "m2", true});
  ASSERT_TRUE(kept.ok()) << kept.error().full_message();
  const auto& custom = std::get<config::CustomProvider>(kept->provider_config.kind);
  EXPECT_EQ(custom.api_key, "sk-old");
  // The provider settings are built anew on an update: the key is carried over, but the custom
  // header and prefix are not.
  EXPECT_FALSE(custom.auth_header || custom.auth_prefix);
  EXPECT_EQ(kept->name, "A2");
  EXPECT_EQ(kept->id, entry.id);
  EXPECT_EQ(kept->created_at, entry.created_at);
  EXPECT_EQ(slot.get(), nullptr);  // not the active model: nothing installed

  auto missing = update_custom_ai_model(ctx, "nope", {"x", "custom", "http://h", std::nullopt, "m", false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Model not found: nope");
  auto unknown = update_custom_ai_model(ctx, entry.id, {"x", "proveedor-desconocido", "http://h", std::nullopt, "m", false});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown provider: proveedor-desconocido");
  // Both refusals left the entry as the first update made it.
  EXPECT_EQ(current().ai_models.custom_models[0].name, "A2");
}

TEST_F(ModelCommands, UpdatingTheActiveModelInstallsItsNewClient) {
  const auto entry = add("A", "openai", "http://h:1", "k");
  ASSERT_TRUE(set_default_custom_model(ctx, entry.id).ok());
  // The provider and the model change together, so a client still built from the old entry would
  // answer "m" below.
  auto r = update_custom_ai_model(ctx, entry.id, {"A", "ollama", "http://localhost:11434", std::nullopt, "modelo-local-1", false});
  ASSERT_TRUE(r.ok());
  // An Ollama entry is served by AzureLlmClient too, so this cast succeeds without any Azure
  // provider being involved.
  auto installed = std::dynamic_pointer_cast<AzureLlmClient>(slot.get());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->model(), "modelo-local-1");
}

TEST_F(ModelCommands, DeletingTheSelectedModel) {
  change([](config::AppConfig& c) {
    c.ai_models.system_models = {system_entry("gpt-4o")};
    c.backend_url = "http://127.0.0.1:9";
  });
  // The second round starts from what the first left behind: the system model selected and no
  // custom models.
  for (bool with_sign_in : {false, true}) {
    const auto entry = add("A");
    // A custom model brings its own endpoint and key, so an empty sign-in is enough to switch to
    // it.
    ASSERT_TRUE(switch_to_custom_model(ctx, entry.id, {}).ok());
    ASSERT_TRUE(slot.get()->is_ready());
    ASSERT_TRUE(delete_custom_ai_model(ctx, entry.id, with_sign_in ? signed_in : BackendSignIn{}).ok());
    EXPECT_EQ(get_default_model(ctx).model_type, "system");
    EXPECT_EQ(get_default_model(ctx).model_id, "system-gpt-4o");
    EXPECT_TRUE(current().ai_models.custom_models.empty());
    // The deleted model's client is gone from the slot.
    if (with_sign_in) {
      // With a sign-in the system model is reached through the back end, whose URL gets /v1 added.
      auto routed = std::dynamic_pointer_cast<AzureLlmClient>(slot.get());
      ASSERT_TRUE(routed);
      EXPECT_EQ(routed->api().base_url(), "http://127.0.0.1:9/v1");
    } else {
      // The slot is not emptied: it still holds a client, but one that reports it is not ready.
      EXPECT_FALSE(slot.get()->is_ready());
    }
  }
  auto missing = delete_custom_ai_model(ctx, "nope", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Model not found: nope");
}

TEST_F(ModelCommands, SwitchToCustomModel) {
  change([](config::AppConfig& c) {
    c.ai_models.system_models = {system_entry("gpt-4o")};
    // The trailing slash is there on purpose: the routed client must end up with /v1 after a
    // single slash.
    c.backend_url = "http://127.0.0.1:9/";
  });
  const auto entry = add("A", "anthropic", "https://a.example/v1", "k");

  ASSERT_TRUE(switch_to_custom_model(ctx, entry.id, signed_in).ok());
  EXPECT_EQ(slot.get()->display_name(), "m");  // the Anthropic client names its model
  EXPECT_EQ(get_active_custom_model(ctx)->id, entry.id);
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(telemetry[0].first, "model_switched");
  EXPECT_EQ(telemetry[0].second, (nlohmann::json{{"to_model", entry.id}}));

  // The same command takes the id of a system entry, prefix included, and then routes through the
  // back end instead of the entry's own blank endpoint.
  ASSERT_TRUE(switch_to_custom_model(ctx, "system-gpt-4o", signed_in).ok());
  auto routed = std::dynamic_pointer_cast<AzureLlmClient>(slot.get());
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->api().base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(routed->model(), "gpt-4o");
  EXPECT_TRUE(current().ai_models.active_selection.is_system);
  EXPECT_FALSE(get_active_custom_model(ctx).has_value());

  auto missing = switch_to_custom_model(ctx, "nope", signed_in);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Model not found: nope");

  fail_saves = true;
  // The pointer is kept so that the check after the failed save can tell the same client from a
  // new one of the same kind.
  const auto before = slot.get();
  auto failed = switch_to_custom_model(ctx, entry.id, signed_in);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to save config: disk full");
  // The save has to succeed before the client is replaced, so requests go on through the system
  // model's client.
  EXPECT_EQ(slot.get(), before);
}

TEST_F(ModelCommands, SwitchAzureModel) {
  int ready_calls = 0;
  ctx.client_ready = [&] { ++ready_calls; };
  change([](config::AppConfig& c) { c.ai_models.system_models = {system_entry("gpt-4o"), system_entry("modelo-prueba-2")}; });
  const std::string no_backend = "Backend routing no disponible. Inicia sesi\u00f3n para usar modelos del sistema.";

  auto unknown = switch_azure_model(ctx, "nope", signed_in);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "Modelo 'nope' no disponible. Los modelos se cargan despu\u00e9s del inicio de sesi\u00f3n.");
  // An unknown model is refused before anything is saved; the change() above does not count as a
  // save.
  EXPECT_EQ(saves, 0);

  // Without a back end or a sign-in the choice is saved, the client stays.
  struct Case {
    const char* name;
    const char* backend;
    bool signed_in;
  };
  for (const Case& k : {Case{"no back end", "", true}, Case{"not signed in", "http://127.0.0.1:9", false}}) {
    // The selection is put back to gpt-4o for each case, so every switch is a real change of
    // model.
    change([&](config::AppConfig& c) {
      c.backend_url = k.backend;
      c.ai_models.active_selection = {"system-gpt-4o", true};
    });
    const auto before = slot.get();
    auto r = switch_azure_model(ctx, "modelo-prueba-2", k.signed_in ? signed_in : BackendSignIn{});
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().message(), no_backend) << k.name;
    // The choice is recorded in two places that have to move together: the selection holds the
    // entry id, "system-modelo-prueba-2", and the endpoint settings hold the bare model id.
    EXPECT_EQ(saved->ai_models.active_selection.model_entry_id, "system-modelo-prueba-2") << k.name;
    EXPECT_EQ(saved->advanced.api_endpoints.azure_model, "modelo-prueba-2") << k.name;
    EXPECT_EQ(slot.get(), before) << k.name;
  }
  // Failed switches, even those that saved the choice, must not announce a ready client. The
  // successful one below does so once.
  EXPECT_EQ(ready_calls, 0);

  change([](config::AppConfig& c) { c.backend_url = "http://127.0.0.1:9/"; });
  ASSERT_TRUE(switch_azure_model(ctx, "modelo-prueba-2", signed_in).ok());
  auto routed = std::dynamic_pointer_cast<AzureLlmClient>(slot.get());
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->api().base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(routed->model(), "modelo-prueba-2");
  EXPECT_EQ(get_active_model_entry(ctx)->id, "system-modelo-prueba-2");
  EXPECT_EQ(ready_calls, 1);

  fail_saves = true;
  auto failed = switch_azure_model(ctx, "gpt-4o", signed_in);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Error guardando config: disk full");
  // As with custom models, a failed save keeps the client that was there, compared by pointer.
  EXPECT_EQ(slot.get(), routed);
}

TEST(ModelEntryForUi, KeysNeverLeave) {
  config::AIModelEntry e;
  e.id = "x";
  e.provider_config.kind = config::OpenAIProvider{"https://o/v1", "sk-secret"};
  const auto shown = model_entry_for_ui(e);
  // An empty string stands in for a key that exists, while an entry without one shows null. The
  // has_api_key flag tells the two apart without revealing anything.
  EXPECT_EQ(shown["provider_config"]["api_key"], "");
  EXPECT_EQ(shown["provider_config"]["has_api_key"], true);
  // The whole dump is searched, so a key that slipped out under another field name would be found
  // too.
  EXPECT_EQ(shown.dump().find("sk-secret"), std::string::npos);

  e.provider_config.kind = config::VLLMProvider{"http://v/v1", std::nullopt};
  const auto none = model_entries_for_ui({e})[0];
  EXPECT_TRUE(none["provider_config"]["api_key"].is_null());
  EXPECT_EQ(none["provider_config"]["has_api_key"], false);
  EXPECT_EQ(none["id"], "x");
}

TEST(ConnectionTest, ChatCompletionsProviders) {
  FakeOpenAiServer server;
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::optional<std::string> error;
  };
  // Both 429 rows have the same status, and the insufficient_quota code in the body selects the
  // quota message. The other keeps the client's own text, where the 0 stands for a wait the server
  // did not give. The 401 and 404 rows get fixed wording, while the 400 rows quote the reply.
  const Case cases[] = {
      {"success", FakeOpenAiServer::completion("hi"), std::nullopt},
      {"bad request is no success", FakeHttpResponse::text(400, "max_tokens too small"),
       "No se pudo conectar: API error (400 Bad Request): max_tokens too small"},
      {"unauthorized", FakeHttpResponse::text(401, "bad key"), "API key inválida o sin autorización."},
      {"quota", FakeOpenAiServer::rate_limited("1", R"({"error":{"code":"insufficient_quota"}})"),
       "Sin cuota disponible. Revisa tu plan y facturación en el proveedor."},
      {"rate limit without quota", FakeOpenAiServer::rate_limited(std::nullopt, "slow down"),
       "No se pudo conectar: RATE_LIMITED:0:slow down"},
      {"not found", FakeHttpResponse::text(404, "no such model"),
       "Endpoint no encontrado (404). Verifica la URL y el modelo."},
      // The status decides, not the words of the reply.
      {"a refusal naming other statuses", FakeHttpResponse::text(400, "Unauthorized: 401, 404 Not Found"),
       "No se pudo conectar: API error (400 Bad Request): Unauthorized: 401, 404 Not Found"},
  };
  for (const auto& c : cases) {
    server.respond(c.reply);
    auto r = test_custom_model_connection(server.url(), "k", "modelo-local-1", "openai");
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error().message()), c.error) << c.name;
    if (r.ok()) {
      EXPECT_TRUE(*r);
    }
  }
  // The body is compared as text, so the order of the fields and the explicit nulls count as well.
  // One token is enough to prove that the connection works.
  EXPECT_EQ(server.last_request().body,
            R"({"model":"modelo-local-1","messages":[{"role":"user","content":"test"}],"temperature":null,"max_tokens":1,"stream":null})");

  // For azure the model becomes the deployment in the path, and the key travels in its own api-key
  // header.
  server.respond(FakeOpenAiServer::completion("hi"));
  ASSERT_TRUE(test_custom_model_connection(server.url(), "k", "D", "azure").ok());
  EXPECT_EQ(server.last_request().path, "/openai/deployments/D/chat/completions");
  EXPECT_EQ(server.last_request().header("api-key"), "k");

  // Nothing listens on this port, so the connection itself fails. Only the start of the message is
  // compared, because the rest depends on the cause reported below it.
  auto refused = test_custom_model_connection(
      "http://127.0.0.1:" + std::to_string(velmor::testing::unused_loopback_port()), "k", "m", "openai");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("No se pudo conectar: Request failed: ")) << refused.error().message();

  auto unknown = test_custom_model_connection("http://h", "k", "m", "bard");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown provider: bard");
}

TEST(ConnectionTest, Anthropic) {
  FakeAnthropicServer server;
  // With a limit of one token the model is cut off at once, so a reply that stopped at max_tokens
  // has to count as success.
  server.respond(FakeAnthropicServer::message(nlohmann::json::array({{{"type", "text"}, {"text", "h"}}}), "max_tokens"));
  auto ok = test_custom_model_connection(server.url("/v1/messages"), "k", "modelo-prueba-3", "anthropic");
  ASSERT_TRUE(ok.ok()) << ok.error().full_message();
  // Unlike the chat completions body, this one has no null fields for temperature or stream.
  EXPECT_EQ(server.last_request().body,
            R"({"model":"modelo-prueba-3","messages":[{"role":"user","content":"test"}],"max_tokens":1})");
  EXPECT_EQ(server.last_request().header("x-api-key"), "k");

  server.respond(FakeHttpResponse::text(401, "invalid x-api-key"));
  // This endpoint stops at /v1 while the first call named /v1/messages; both forms have to reach
  // the server.
  auto denied = test_custom_model_connection(server.url("/v1"), "k", "modelo-prueba-3", "anthropic");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "API key inválida o sin autorización.");
}


// A keyring whose writes wait, while `asking`, until the test answers: the
// way a keyring waits for the user to create or unlock it.
class AskingStore : public secrets::MemorySecretStore {
 public:
  // Counts the write before waiting, so a write still pending or later refused is included. The
  // lock is released before the base class stores the value, so gate_ is never held during the
  // real write.
  core::Status set(std::string_view service, std::string_view account, std::string_view value) override {
    std::unique_lock lock(gate_);
    if (account.find("api_key") != std::string_view::npos) ++sets;
    if (asking) {
      waiting = true;
      changed_.notify_all();
      // The wait gives up gate_, which lets answer() and wait_until_asking() in. The condition
      // guards against wakeups that are not an answer.
      changed_.wait(lock, [&] { return !asking; });
      waiting = false;
    }
    lock.unlock();
    return MemorySecretStore::set(service, account, value);
  }
  // Checks a flag rather than waiting for a signal alone, so it also returns when the writer got
  // there first.
  void wait_until_asking() {
    std::unique_lock lock(gate_);
    changed_.wait(lock, [&] { return waiting; });
  }
  void answer() {
    std::lock_guard lock(gate_);
    asking = false;
    changed_.notify_all();
  }
  // Writes of model keys.
  int set_count() {
    std::lock_guard lock(gate_);
    return sets;
  }

  // Tests set this without the lock, so it has to be done before the writing thread starts. After
  // that, answer() clears it under gate_.
  bool asking = false;

 private:
  std::mutex gate_;
  std::condition_variable changed_;
  bool waiting = false;
  int sets = 0;
};

// The configuration as the program holds it: saved to a file, its keys in
// the keyring, new keys stored ahead of the write.
class ModelKeys : public ::testing::Test {
 protected:
  // Loads from disk and keyring again, so a test sees what a restarted program would find, not
  // what is in memory.
  config::AppConfig file_config() {
    auto loaded = config::AppConfig::load_from(file_, keyring_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : config::AppConfig{};
  }

  // Picks accounts by the same "api_key" text that AskingStore counts, so both look at the same
  // entries.
  std::vector<std::string> model_keys() {
    std::vector<std::string> keys;
    for (const auto& [at, value] : keyring_.items()) {
      if (at.second.find("api_key") != std::string::npos) keys.push_back(value);
    }
    return keys;
  }

  velmor::testing::TempHome home_;
  // Initialised from home_, which therefore has to be declared first; config_ follows the file and
  // keyring its callbacks use.
  std::filesystem::path file_ = home_.home() / "config.json";
  AskingStore keyring_;
  // The second argument saves the whole configuration, the third only stores new keys. Keeping
  // them apart lets the slow keyring step happen before the configuration is written.
  config::LockedConfig config_{
      config::AppConfig::default_config(),
      [this](const config::AppConfig& c) { return c.save_to(file_, keyring_); },
      [this](const config::AppConfig& c) { return c.store_new_secrets_for(file_, keyring_); }};
  ActiveClientSlot slot_;
  ModelCommandsContext ctx_{config_, slot_, {}, {}};
};

TEST_F(ModelKeys, ReadersDoNotWaitWhileTheKeyringAsksForANewKey) {
  keyring_.asking = true;
  auto adding = std::async(std::launch::async, [&] {
    return add_custom_ai_model(ctx_, {"Tutor", "openai", "http://127.0.0.1:9", "sk-new", "m", false});
  });
  // Without this the reader might run before the add has reached the keyring and would prove
  // nothing.
  keyring_.wait_until_asking();
  auto reading = std::async(std::launch::async, [&] {
    std::size_t n = 0;
    config_.read([&](const config::AppConfig& c) { n = c.ai_models.custom_models.size(); });
    return n;
  });
  // A reader stuck behind the keyring would never finish while it asks.
  const auto read_while_asking = reading.wait_for(std::chrono::seconds(10));
  // The answer has to come before the assertion. A failing ASSERT leaves the test, and the futures
  // from std::async then block until their threads end, which they could not do while the keyring
  // still asks.
  keyring_.answer();
  ASSERT_EQ(read_while_asking, std::future_status::ready);
  // The new model stays invisible to readers until its key has been stored.
  EXPECT_EQ(reading.get(), 0u);
  auto added = adding.get();
  ASSERT_TRUE(added.ok()) << added.error().full_message();

  // Stored once, ahead; the save found it there.
  EXPECT_EQ(keyring_.set_count(), 1);
  EXPECT_EQ(model_keys(), std::vector<std::string>{"sk-new"});
  const auto reread = file_config();
  ASSERT_EQ(reread.ai_models.custom_models.size(), 1u);
  EXPECT_EQ(reread.ai_models.custom_models[0].name, "Tutor");

  // Renaming without a new key does not touch the keyring.
  auto renamed = update_custom_ai_model(ctx_, added->id, {"Tutor 2", "openai", "http://127.0.0.1:9", std::nullopt, "m", false});
  ASSERT_TRUE(renamed.ok()) << renamed.error().full_message();
  EXPECT_EQ(keyring_.set_count(), 1);

  // A changed key is stored ahead too, and is the one kept.
  auto rekeyed = update_custom_ai_model(ctx_, added->id, {"Tutor 2", "openai", "http://127.0.0.1:9", "sk-other", "m", false});
  ASSERT_TRUE(rekeyed.ok()) << rekeyed.error().full_message();
  // The count rises from 1 to 2 for the new key, yet one key remains: the old one is replaced, not
  // left beside it.
  EXPECT_EQ(keyring_.set_count(), 2);
  EXPECT_EQ(model_keys(), std::vector<std::string>{"sk-other"});
}

TEST_F(ModelKeys, AKeyTheKeyringRefusesAddsNothing) {
  // From here on the keyring reports an error instead of asking, as on a system that has none.
  keyring_.fail_with(core::Error("no keyring"));
  auto added = add_custom_ai_model(ctx_, {"Tutor", "openai", "http://127.0.0.1:9", "sk-new", "m", false});
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().full_message().find(config::kKeyringUnavailableText), std::string::npos)
      << added.error().full_message();
  // Starts at 1 so that the 0 expected below can only come from the read.
  std::size_t n = 1;
  config_.read([&](const config::AppConfig& c) { n = c.ai_models.custom_models.size(); });
  EXPECT_EQ(n, 0u);
  // The key comes first: when it cannot be stored, the configuration file is not even created.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace velmor::llm_client
