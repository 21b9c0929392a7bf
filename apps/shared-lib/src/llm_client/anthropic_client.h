#pragma once
// The model client over Anthropic's Messages API, called directly with a key
// or routed through the institution's back end with the user's token. Its
// stream yields the same events as the Chat Completions stream.

#include "core/clock.h"
#include "core/http_client.h"
#include "llm_client/api_client.h"
#include "llm_client/llm_client.h"
#include "llm_client/token_provider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmor::llm_client {

inline constexpr std::uint32_t kDefaultAnthropicMaxTokens = 8192;

struct AnthropicTextBlock {
  std::string text;
  bool operator==(const AnthropicTextBlock&) const = default;
};
struct AnthropicToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const AnthropicToolUseBlock&) const = default;
};
struct AnthropicToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool operator==(const AnthropicToolResultBlock&) const = default;
};
using AnthropicContentBlock = std::variant<AnthropicTextBlock, AnthropicToolUseBlock, AnthropicToolResultBlock>;

struct AnthropicMessage {
  std::string role;  // user, assistant
  std::variant<std::string, std::vector<AnthropicContentBlock>> content;
  bool operator==(const AnthropicMessage&) const = default;
};

struct AnthropicTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

struct AnthropicRequest {
  std::string model;
  std::optional<std::string> system;
  std::vector<AnthropicMessage> messages;
  std::uint32_t max_tokens = kDefaultAnthropicMaxTokens;
  std::optional<float> temperature;
  std::optional<bool> stream;
  std::optional<std::vector<AnthropicTool>> tools;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
};

// The body in wire order; absent optionals are left out.
nlohmann::ordered_json to_json(const AnthropicRequest& request);

struct AnthropicSettings {
  std::string base_url;  // API prefix, ".../v1"
  std::string api_key;   // empty for back-end routed clients
  std::string anthropic_version;
  std::string model;
  std::uint32_t default_max_tokens = kDefaultAnthropicMaxTokens;
  std::shared_ptr<TokenProvider> token_provider;  // back-end routed clients only
  // The saved user e-mail, read at each routed request.
  std::function<std::optional<std::string>()> user_email;
  HttpTimeouts timeouts;
  core::Clock* clock = nullptr;  // null: the system clock
};

class AnthropicClient final : public LlmClient {
 public:
  explicit AnthropicClient(AnthropicSettings settings);

  core::Result<LlmResponse> chat(LlmRequest request, const core::CancellationToken& token) override;
  core::Result<std::unique_ptr<LlmStream>> chat_stream(LlmRequest request,
                                                       const core::CancellationToken& token) override;
  LlmProviderType provider_type() const override { return LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return true; }
  std::string display_name() const override { return settings_.model; }

  const AnthropicSettings& settings() const { return settings_; }
  const core::HttpClient& http() const { return http_; }
  core::Clock& clock() const { return *clock_; }

  // The request body for `request`; `stream` is set only for streaming.
  AnthropicRequest build_request(const LlmRequest& request, bool stream) const;

 private:
  AnthropicSettings settings_;
  core::HttpClient http_;
  core::Clock* clock_;
};

struct ConvertedMessages {
  std::optional<std::string> system;
  std::vector<AnthropicMessage> messages;
};

// System texts apart (joined with a blank line), tool calls as tool_use
// blocks, consecutive tool answers gathered into one user message.
ConvertedMessages convert_messages_to_anthropic(const std::vector<LlmMessage>& messages);
std::optional<std::vector<AnthropicTool>> convert_tools_to_anthropic(
    const std::optional<std::vector<ToolDefinition>>& tools);
// ASCII letters, digits and "-" stay, every other character becomes "_";
// an empty id becomes "tool_id_missing".
std::string sanitize_tool_id(std::string_view id);

// Posts the body to "{base_url}/messages" and answers a success response.
// Failures: "Failed to obtain backend token: {}", "Request failed: {}",
// "API error ({status}): {body}".
core::Result<core::HttpResponse> anthropic_send_request(
    const AnthropicClient& client, const AnthropicRequest& body,
    const core::CancellationToken& token = core::CancellationToken::none());

}  // namespace velmor::llm_client
