/*
 * Tries out model settings by sending the one-word message "test" and asking for a single token
 * back. The arguments are first parsed into a provider config; Anthropic then goes through a
 * client's chat call, the other providers through a plain chat completion request. Only success or
 * failure counts: the answer's content is not read, and a failure becomes a short Spanish message.
 * Nothing is written to the app config.
 */
#include "llm_client/http_errors.h"
#include "llm_client/model_service.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::llm_client {

namespace {

// The service's reply mentions a quota ("insufficient_quota" among them).
bool reply_mentions_quota(const core::Error& error) {
  // The payload is null for failures that carry no service reply, such as a refused connection;
  // those count as not mentioning a quota. The search is case-sensitive.
  const auto* reply = error.payload<ServiceReply>();
  return reply && reply->body.find("quota") != std::string::npos;
}

// Decided on the answer's status and reply, never on the error's text.
core::Error classify_failure(const core::Error& error) {
  const std::string text = error.full_message();
  const std::optional<int> status = error.http_status();
  // The order decides when several cases fit: a 401 whose reply mentions a quota is reported as a
  // key problem, a 404 that mentions one as a quota problem. An error without a status equals
  // neither number and ends in the general message.
  if (status == 401) {
    logger::warn(kModelCommandsLogModule, "Connection test failed: Invalid API key");
    return core::Error("API key inválida o sin autorización.");
  }
  if (reply_mentions_quota(error)) {
    logger::warn(kModelCommandsLogModule, fmt::format("Connection test failed: quota exceeded: {}", text));
    return core::Error("Sin cuota disponible. Revisa tu plan y facturación en el proveedor.");
  }
  if (status == 404) {
    logger::error(kModelCommandsLogModule, fmt::format("Connection test failed: endpoint not found: {}", text));
    return core::Error("Endpoint no encontrado (404). Verifica la URL y el modelo.");
  }
  // A refused request (400 included) is no working connection.
  logger::error(kModelCommandsLogModule, fmt::format("Connection test failed: {}", text));
  return core::Error(fmt::format("No se pudo conectar: {}", text));
}

}  // namespace

core::Result<bool> test_custom_model_connection(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view provider) {
  logger::info(kModelCommandsLogModule, fmt::format("Testing connection to {} model at {}", provider, endpoint));
  VELMOR_ASSIGN_OR_RETURN(config::ProviderConfig config, parse_provider_kind(provider, endpoint, api_key, model_id));

  // Starts out as success; the branches below overwrite it only when their request fails.
  core::Status outcome;
  if (const auto* a = std::get_if<config::AnthropicProvider>(&config.kind)) {
    auto client = create_anthropic_client(a->base_url, a->api_key, a->anthropic_version, std::string(model_id),
                                          kDefaultAnthropicMaxTokens);
    LlmRequest request;
    request.messages.push_back({"user", "test", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    request.max_tokens = 1;
    auto answer = client->chat(std::move(request), core::CancellationToken::none());
    if (!answer.ok()) outcome = std::move(answer).error();
  } else {
    auto api = provider_client_settings(config);
    ChatRequest request;
    // For Azure the deployment path travels in the model field: model_id "m1" becomes
    // "openai/deployments/m1".
    request.model = std::holds_alternative<config::AzureOpenAIProvider>(config.kind)
                        ? fmt::format("openai/deployments/{}", model_id)
                        : std::string(model_id);
    ChatMessage message;
    message.role = "user";
    message.content = MessageContent(std::string("test"));
    request.messages.push_back(std::move(message));
    request.max_tokens = 1;
    auto answer = send_chat_completion_request(*api, request);
    if (!answer.ok()) outcome = std::move(answer).error();
  }
  if (!outcome.ok()) return classify_failure(outcome.error());
  logger::info(kModelCommandsLogModule, "Connection test successful");
  return true;
}

}  // namespace velmor::llm_client
