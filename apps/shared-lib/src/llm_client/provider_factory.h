#pragma once
// Turns a configured model entry into a model client: direct access with the
// entry's own endpoint and key, or routed through the institution's back end
// with the signed-in user's token.

#include "config/models.h"
#include "core/result.h"
#include "llm_client/anthropic_client.h"
#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"
#include "llm_client/llm_client.h"
#include "llm_client/token_provider.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmor::llm_client {

// A client that speaks to the entry's provider directly.
core::Result<LlmClientPtr> create_llm_client(const config::AIModelEntry& entry);

// A client that reaches the entry's model through the back end: Anthropic
// entries under "{backend}/anthropic/v1", every other kind under
// "{backend}/v1" with the model only in the body.
core::Result<LlmClientPtr> create_backend_routed_client(const config::AIModelEntry& entry,
                                                        std::string_view backend_url,
                                                        std::shared_ptr<TokenProvider> tokens);

std::shared_ptr<AnthropicClient> create_anthropic_client(std::string base_url, std::string api_key,
                                                         std::string anthropic_version, std::string model,
                                                         std::uint32_t default_max_tokens);

std::shared_ptr<AzureLlmClient> create_azure_client(std::shared_ptr<const ApiClient> api, std::string model);

// The request client of a direct OpenAI-compatible kind (not Anthropic).
std::shared_ptr<ApiClient> provider_client_settings(const config::ProviderConfig& provider);

// "Azure OpenAI", "OpenAI", "Anthropic", "Ollama", "LM Studio", "vLLM", "Custom".
std::string_view provider_display_name(const config::ProviderConfig& provider);

// A direct Azure OpenAI request client with API version "2025-01-01-preview".
std::shared_ptr<ApiClient> azure_provider_config(std::string base_url, std::string api_key);

// The back end as a Chat Completions proxy: "{backend}/v1" (trailing "/"
// removed), the token provider's bearer token, and `X-User-Email` with the
// saved e-mail when one is saved (and holds no control characters).
std::shared_ptr<ApiClient> build_backend_proxy_client(std::string_view backend_url,
                                                      std::shared_ptr<TokenProvider> tokens);

// The saved user e-mail as a header value; none when nothing is saved or
// when it holds control characters (which could split the request).
std::optional<std::string> saved_user_email_header();

}  // namespace velmor::llm_client
