/*
 * Checks which client each kind of model entry becomes and what that client sends. The direct
 * tests pass entries from entry_with to create_llm_client; the routed ones pass them to
 * create_backend_routed_client together with a back-end address and a token source. Where the
 * request matters, a fake server gives a canned answer, one chat is sent and the recorded path,
 * headers or body are compared. Elsewhere the result is cast to its concrete class and its
 * settings are read without traffic. The routed tests share one e-mail marker in the config
 * folder, so the fixture removes it after each of them.
 */
#include "llm_client/provider_factory.h"
#include "llm_client/fake_tokens.h"
#include "support/fake_llm_servers.h"
#include "config/markers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmor::llm_client {
namespace {

using velmor::testing::FakeAnthropicServer;
using velmor::testing::FakeOpenAiServer;

// Capabilities and is_system keep their defaults; a test that depends on them sets them on the
// returned entry.
config::AIModelEntry entry_with(config::ProviderConfig::Kind kind, std::string model_id = "model-x") {
  config::AIModelEntry e;
  e.id = "id-1";
  e.name = "Entry";
  e.model_id = std::move(model_id);
  e.provider_config.kind = std::move(kind);
  return e;
}

LlmRequest hello_request() {
  LlmRequest r;
  r.messages.push_back({"user", "hola", {}, {}, {}, {}});
  return r;
}

TEST(ProviderFactory, DirectClientsAuthenticateAsTheirKindSays) {
  // One canned completion answers the chats of all the cases. last_request holds just the newest
  // request, so each case has to read it before the next one chats.
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("ok"));
  const std::string base = server.base_url();
  using Expect = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    config::ProviderConfig::Kind kind;
    std::string path;
    // A nullopt value means the header must be absent, not merely empty.
    Expect headers;
  };
  // The custom rows show how the three optional parts combine. Without a key nothing is sent, even
  // when a header name is set; a key alone goes out as "Authorization: Bearer ck"; with "X-Key"
  // and "Token" it becomes "X-Key: Token ck" and Authorization stays away.
  const Case cases[] = {
      {"azure", config::AzureOpenAIProvider{server.url(), "ak", "modelo-prueba-1", "2025-01-01-preview"},
       "/openai/deployments/modelo-prueba-1/chat/completions", {{"api-key", "ak"}, {"Authorization", std::nullopt}}},
      {"openai", config::OpenAIProvider{base, "ok"}, "/v1/chat/completions", {{"Authorization", "Bearer ok"}}},
      {"ollama", config::OllamaProvider{base}, "/v1/chat/completions", {{"Authorization", std::nullopt}}},
      {"lm studio", config::LMStudioProvider{base}, "/v1/chat/completions", {{"Authorization", std::nullopt}}},
      {"vllm without key", config::VLLMProvider{base, std::nullopt}, "/v1/chat/completions",
       {{"Authorization", std::nullopt}}},
      {"vllm with key", config::VLLMProvider{base, "vk"}, "/v1/chat/completions", {{"Authorization", "Bearer vk"}}},
      {"custom without key", config::CustomProvider{base, std::nullopt, "X-Key", "Token"}, "/v1/chat/completions",
       {{"Authorization", std::nullopt}, {"X-Key", std::nullopt}}},
      {"custom key only", config::CustomProvider{base, "ck", std::nullopt, std::nullopt}, "/v1/chat/completions",
       {{"Authorization", "Bearer ck"}}},
      {"custom header and prefix", config::CustomProvider{base, "ck", "X-Key", "Token"}, "/v1/chat/completions",
       {{"X-Key", "Token ck"}, {"Authorization", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto client = create_llm_client(entry_with(c.kind));
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(client.ok()) << c.name;
    ASSERT_TRUE((*client)->chat(hello_request(), {}).ok()) << c.name;
    const auto req = server.last_request();
    EXPECT_EQ(req.path, c.path) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(req.header(name), value) << c.name << ": " << name;
  }
}

TEST(ProviderFactory, ModelsAndTimeLimits) {
  auto azure = std::dynamic_pointer_cast<AzureLlmClient>(
      *create_llm_client(entry_with(config::AzureOpenAIProvider{"https://r", "k", "modelo-prueba-1", "v"}, "ignored")));
  ASSERT_TRUE(azure);
  // The deployment name decides the model here; the entry's own model_id, "ignored", must not show
  // up.
  EXPECT_EQ(azure->model(), "openai/deployments/modelo-prueba-1");
  EXPECT_EQ(azure->api().timeouts().request, std::chrono::seconds(120));
  EXPECT_EQ(azure->api().timeouts().connect, std::chrono::seconds(60));

  // Ollama is served by the same client class as Azure, but it takes the model from the entry and
  // allows 600 seconds for a request instead of 120.
  auto ollama = std::dynamic_pointer_cast<AzureLlmClient>(*create_llm_client(entry_with(config::OllamaProvider{})));
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->model(), "model-x");
  EXPECT_EQ(ollama->api().timeouts().request, std::chrono::seconds(600));

  auto entry = entry_with(config::AnthropicProvider{"https://a/v1", "k", "2023-06-01"});
  auto plain = std::dynamic_pointer_cast<AnthropicClient>(*create_llm_client(entry));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->settings().default_max_tokens, 8192u);
  EXPECT_EQ(plain->settings().model, "model-x");
  // Without a limit in the entry's capabilities the default is 8192. The limit is read when a
  // client is built, so the entry is changed and a second client made from it.
  entry.capabilities.max_output_tokens = 4096;
  EXPECT_EQ(std::dynamic_pointer_cast<AnthropicClient>(*create_llm_client(entry))->settings().default_max_tokens, 4096u);

  EXPECT_EQ(azure_provider_config("https://r", "k")->api_version(), "2025-01-01-preview");
}

TEST(ProviderFactory, DisplayNames) {
  // The providers are default-built, so the name can come from nothing but the kind.
  const std::pair<config::ProviderConfig::Kind, const char*> cases[] = {
      {config::AzureOpenAIProvider{}, "Azure OpenAI"}, {config::OpenAIProvider{}, "OpenAI"},
      {config::AnthropicProvider{}, "Anthropic"},      {config::OllamaProvider{}, "Ollama"},
      {config::LMStudioProvider{}, "LM Studio"},       {config::VLLMProvider{}, "vLLM"},
      {config::CustomProvider{}, "Custom"}};
  for (const auto& [kind, name] : cases) EXPECT_EQ(provider_display_name(config::ProviderConfig{kind}), name);
}

class RoutedClients : public ::testing::Test {
 protected:
  // AnthropicThroughTheBackEnd expects no X-User-Email header, so a marker left by another test
  // would break it. Removing a file that does not exist is not an error, which covers the tests
  // that never write one.
  void TearDown() override {
    if (auto dir = config::ensure_config_dir(); dir.ok()) std::filesystem::remove(*dir / ".user_email");
  }
  std::shared_ptr<testing::FakeTokens> tokens = std::make_shared<testing::FakeTokens>(std::string("T"));
};

TEST_F(RoutedClients, ChatCompletionsThroughTheBackEnd) {
  // The blank and the line feed around the address are there to be trimmed: the header checked at
  // the end holds the bare address.
  ASSERT_TRUE(config::write_user_email_marker(" ana@uni.edu.example\n").ok());
  FakeOpenAiServer backend;
  backend.respond(FakeOpenAiServer::completion("ok"));
  // Endpoint, key and version are empty, so the address and the credentials of the request can
  // only come from the back end and the token source.
  auto entry = entry_with(config::AzureOpenAIProvider{"", "", "modelo-prueba-1", ""}, "modelo-prueba-1");
  entry.is_system = true;
  auto client = create_backend_routed_client(entry, backend.url("/"), tokens);
  ASSERT_TRUE(client.ok());
  auto azure = std::dynamic_pointer_cast<AzureLlmClient>(*client);
  ASSERT_TRUE(azure);
  EXPECT_EQ(azure->model(), "modelo-prueba-1");
  // The address was given with a trailing slash, and it must not turn into "//v1".
  EXPECT_EQ(azure->api().base_url(), backend.url("/v1"));

  ASSERT_TRUE((*client)->chat(hello_request(), {}).ok());
  const auto req = backend.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(backend.last_body()["model"], "modelo-prueba-1");
  EXPECT_EQ(req.header("Authorization"), "Bearer T");
  EXPECT_EQ(req.header("X-User-Email"), "ana@uni.edu.example");
}

TEST_F(RoutedClients, AnthropicThroughTheBackEnd) {
  FakeAnthropicServer backend;
  // An empty content array with a stop reason is enough for the chat to succeed.
  backend.respond(FakeAnthropicServer::message(nlohmann::json::array(), "end_turn"));
  auto client = create_backend_routed_client(entry_with(config::AnthropicProvider{"", "", "2023-06-01"}, "modelo-prueba-3"),
                                             backend.url(), tokens);
  ASSERT_TRUE(client.ok());
  auto anthropic = std::dynamic_pointer_cast<AnthropicClient>(*client);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->settings().base_url, backend.url("/anthropic/v1"));
  // The key stays empty; the request is authenticated by the bearer token checked below.
  EXPECT_EQ(anthropic->settings().api_key, "");

  ASSERT_TRUE((*client)->chat(hello_request(), {}).ok());
  const auto req = backend.last_request();
  EXPECT_EQ(req.path, "/anthropic/v1/messages");
  EXPECT_EQ(req.header("Authorization"), "Bearer T");
  EXPECT_FALSE(req.header("X-User-Email").has_value());  // none saved
}

TEST_F(RoutedClients, EmailThatCouldSplitTheRequestIsNotSent) {
  // Writing the marker succeeds; it is reading it back that yields no header. Trimming cannot help
  // here, since the line break is in the middle of the value and would end the header line.
  ASSERT_TRUE(config::write_user_email_marker("ana@uni.edu.example\r\nX-Injected: 1").ok());
  EXPECT_FALSE(saved_user_email_header().has_value());
  // No chat is sent, so nothing has to listen at this address.
  auto api = build_backend_proxy_client("http://127.0.0.1:9", tokens);
  EXPECT_FALSE(api->user_email().has_value());
  EXPECT_EQ(api->base_url(), "http://127.0.0.1:9/v1");
}

}  // namespace
}  // namespace velmor::llm_client
