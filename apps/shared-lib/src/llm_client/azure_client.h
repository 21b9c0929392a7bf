#pragma once
// The model client of every Chat Completions provider (Azure OpenAI, OpenAI,
// Ollama, LM Studio, vLLM, custom endpoints, the back end's routed models)
// over a shared ApiClient.

#include "llm_client/api_client.h"
#include "llm_client/llm_client.h"

#include <memory>
#include <string>

namespace velmor::llm_client {

inline constexpr std::string_view kAzureDisplayName = "GPT-4o (Azure)";

class AzureLlmClient final : public LlmClient {
 public:
  // For direct Azure entries the model is "openai/deployments/{deployment}".
  AzureLlmClient(std::string model, std::shared_ptr<const ApiClient> api);

  // A text-only answer; tool definitions are not sent and tool calls in the
  // reply are not passed on.
  core::Result<LlmResponse> chat(LlmRequest request, const core::CancellationToken& token) override;
  core::Result<std::unique_ptr<LlmStream>> chat_stream(LlmRequest request,
                                                       const core::CancellationToken& token) override;
  LlmProviderType provider_type() const override { return LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return true; }
  std::string display_name() const override { return std::string(kAzureDisplayName); }

  const std::string& model() const { return model_; }
  const ApiClient& api() const { return *api_; }
  const std::shared_ptr<const ApiClient>& api_handle() const { return api_; }

 private:
  std::string model_;
  std::shared_ptr<const ApiClient> api_;
};

// One interface message as a wire message. With `use_developer_role` a
// "system" message becomes "developer".
ChatMessage build_multimodal_message(const LlmMessage& message, bool use_developer_role);

// The streaming request of an AzureLlmClient (its chat_stream).
core::Result<std::unique_ptr<LlmStream>> azure_chat_stream(
    const AzureLlmClient& client, LlmRequest request,
    const core::CancellationToken& token = core::CancellationToken::none());

}  // namespace velmor::llm_client
