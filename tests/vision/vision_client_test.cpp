// The cloud vision client's selection, the page OCR against the fake model
// server, and the message builders.

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "support/fake_llm_servers.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>

namespace vision = velmor::vision;
namespace config = velmor::config;
namespace llm = velmor::llm_client;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

namespace {

// These tests check how a configuration and an optional token provider turn into a vision client,
// and what that client then sends. The helpers build an in-memory configuration,
// create_vision_client picks the route and model name from it, and the OCR tests send a page to a
// local fake server and inspect the recorded request. The message builders are checked without a
// server. This provider stands for a logged-in user: it hands out a fixed token and ignores
// cancellation.
class FixedToken final : public llm::TokenProvider {
 public:
  velmor::core::Result<std::string> get_access_token(const velmor::core::CancellationToken&) override {
    return std::string("tok");
  }
};

// The model id differs from the deployment name "vision-dep", so a test can tell which of the two
// the client uses.
config::AIModelEntry azure_entry(std::string endpoint, std::string key) {
  config::AIModelEntry e;
  e.id = "mine";
  e.name = "Mine";
  e.model_id = "modelo-prueba-1";
  e.provider_config.kind = config::AzureOpenAIProvider{std::move(endpoint), std::move(key), "vision-dep"};
  return e;
}

// The system models are cleared so that the active id can only match an entry passed in. An empty
// backend leaves routing off.
std::shared_ptr<config::ConfigAccess> configured(std::vector<config::AIModelEntry> entries, std::string active,
                                                 std::string backend) {
  auto c = config::AppConfig::default_config();
  c.ai_models.custom_models = std::move(entries);
  c.ai_models.system_models.clear();
  c.ai_models.active_selection.model_entry_id = std::move(active);
  c.backend_url = std::move(backend);
  // The callback just reports success, so it writes nothing to disk.
  return std::make_shared<config::LockedConfig>(c, [](const config::AppConfig&) { return velmor::core::ok(); });
}

TEST(CreateVisionClient, Selection) {
  config::AIModelEntry openai;
  openai.id = "oa";
  openai.model_id = "modelo-prueba-2";
  openai.provider_config.kind = config::OpenAIProvider{"https://api.example.test/v1", "sk"};
  auto tokens = std::make_shared<FixedToken>();
  struct Case {
    const char* name;
    std::shared_ptr<config::ConfigAccess> cfg;
    std::shared_ptr<llm::TokenProvider> tokens;
    const char* error;
    const char* model;
    const char* base_url;
  };
  // A null error marks a case that must succeed. Together the rows fix the order of choice: an
  // active entry is needed first, then a backend URL wins even over an Azure entry with its own
  // key, and only without a backend are the Azure credentials used. A token provider alone does
  // not turn routing on. Trailing slashes on either URL must not double up in the base URL.
  const Case cases[] = {
      {"azure entry with key and endpoint", configured({azure_entry("https://res.example.test/", "k")}, "mine", ""),
       nullptr, nullptr, "vision-dep", "https://res.example.test/openai/deployments"},
      {"azure entry without key", configured({azure_entry("https://res.example.test", "")}, "mine", ""), tokens,
       "No vision client available. Backend routing not enabled and no Azure credentials.", nullptr, nullptr},
      {"other provider", configured({openai}, "oa", ""), tokens,
       "No vision client available. Backend routing not enabled and no Azure credentials.", nullptr, nullptr},
      {"routing without token holder", configured({openai}, "oa", "https://backend.example.test"), nullptr,
       "Backend routing enabled but no token manager available. Please log in.", nullptr, nullptr},
      {"routing", configured({openai}, "oa", "https://backend.example.test/"), tokens, nullptr, "modelo-prueba-2",
       "https://backend.example.test/v1"},
      {"routing keeps the deployment name", configured({azure_entry("https://r", "k")}, "mine", "https://b"), tokens,
       nullptr, "vision-dep", "https://b/v1"},
      {"no active entry", configured({openai}, "", ""), tokens, "No active model configured. Please log in first.",
       nullptr, nullptr},
      {"unknown active id", configured({openai}, "gone", "https://b"), tokens,
       "No active model configured. Please log in first.", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = vision::create_vision_client({c.cfg, c.tokens});
    if (c.error) {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), c.error);
      // This moves the result away, so it has to follow the check of the error message. The
      // failure becomes an empty optional.
      EXPECT_FALSE(vision::vision_client_ok(std::move(client)).has_value());
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->model, c.model);
    EXPECT_EQ(client->client->base_url(), c.base_url);
  }
}

TEST(CreateVisionClient, AzureClientReachesTheDeployment) {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::completion("# Página 1"));
  // There is no token provider here, so the request has to authenticate with the entry's own key.
  // The endpoint is the bare server URL; the deployment path checked below is added by the client.
  auto client = vision::create_vision_client({configured({azure_entry(server.url(), "azure-key")}, "mine", ""), nullptr});
  ASSERT_TRUE(client.ok());
  // The page bytes need not be a real PNG, since they are only encoded and sent on.
  auto text = vision::gpt4o_ocr_page_image(*client->client, client->model, "png");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "# Página 1");
  const auto req = server.last_request();
  EXPECT_EQ(req.path, "/openai/deployments/vision-dep/chat/completions");
  EXPECT_EQ(req.query, "api-version=2025-01-01-preview");
  EXPECT_EQ(req.header("api-key"), "azure-key");
}

TEST(PageOcr, RequestAndAnswers) {
  FakeOpenAiServer server;
  auto client = llm::ApiClient::create(server.base_url(), llm::auth::NoAuth{}, std::nullopt);
  server.respond(FakeOpenAiServer::completion("  texto  "));
  // The explicit length keeps the trailing zero byte, which a plain C string would drop. It shows
  // that the image is handled as binary data.
  auto text = vision::gpt4o_ocr_page_image(*client, "ocr-model", std::string("\x89PNG\0", 5));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "  texto  ");  // unchanged

  const auto body = server.last_body();
  EXPECT_EQ(body["model"], "ocr-model");
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.1f);
  EXPECT_EQ(body["max_completion_tokens"], 4000);
  // The token limit must go out under the newer name only, not under both.
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_EQ(body["messages"][0]["content"], vision::ocr_prompt());
  // The size counts bytes, not characters, so it catches any edit that changes the prompt's
  // length.
  EXPECT_EQ(vision::ocr_prompt().size(), 384u);
  const auto& parts = body["messages"][1]["content"];
  EXPECT_EQ(parts[0]["text"], "Extrae el texto de esta página PDF.");
  // The five bytes encode to "iVBORwA=", so a lost zero byte would change the end of the URL.
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + velmor::core::base64_encode(std::string("\x89PNG\0", 5)));
  EXPECT_EQ(parts[1]["image_url"]["detail"], "high");

  struct Case {
    const char* name;
    FakeHttpResponse response;
    const char* error;
  };
  // Text of spaces around a word came back untouched above, but an empty answer is an error. The
  // 500 case also shows that the server's body stays out of the top message.
  const Case cases[] = {
      {"empty text", FakeOpenAiServer::completion(""), "Vision OCR failed: GPT-4o Vision returned empty OCR result"},
      {"no choices", FakeHttpResponse::json(200, R"({"id":"x","choices":[]})"),
       "Vision OCR failed: No choices in GPT-4o Vision OCR response"},
      {"server error", FakeHttpResponse::text(500, "boom"),
       "Vision OCR failed: Failed to get OCR response from GPT-4o Vision API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(c.response);
    auto failed = vision::gpt4o_ocr_page_image(*client, "ocr-model", "png");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

TEST(MessageBuilders, TextOfAMessage) {
  auto user = vision::chat_message_user_parts({vision::content_part_text("a"),
                                               vision::content_part_image("data:image/png;base64,AA==", "high"),
                                               vision::content_part_text("b")});
  // The image part is skipped and the two texts are joined with a single space.
  EXPECT_EQ(vision::message_content_text(user), "a b");
  EXPECT_EQ(user.role, "user");
  EXPECT_FALSE(user.name || user.tool_calls || user.tool_call_id || user.function_call);
  auto system = vision::chat_message_system("prompt");
  EXPECT_EQ(system.role, "system");
  EXPECT_EQ(vision::message_content_text(system), "prompt");
  // A message whose content was never set reads as empty text instead of failing.
  EXPECT_EQ(vision::message_content_text(llm::ChatMessage{.role = "assistant"}), "");
  // Comparing the dump also fixes the key order: "type" comes before "image_url" and "url" before
  // "detail", which an object with sorted keys would not give.
  EXPECT_EQ(llm::to_json(user)["content"][1].dump(),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"high"}})");

  // The new context goes in front of the original error, which stays in the chain. A successful
  // result passes through with its value unchanged.
  velmor::core::Result<int> failed = velmor::core::Error("inner");
  auto wrapped = vision::with_vision_error_context(std::move(failed), "outer");
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(*vision::with_vision_error_context(velmor::core::Result<int>(3), "outer"), 3);
}

}  // namespace
