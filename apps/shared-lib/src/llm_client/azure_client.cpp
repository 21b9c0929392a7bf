/*
 * Turns interface requests into Chat Completions requests and sends them through the shared
 * ApiClient. The blocking call builds the request, waits for the whole reply and reduces its first
 * choice to plain text, while the streaming call hands over to azure_chat_stream. Both routes
 * convert messages with build_multimodal_message, so roles and image parts come out the same way.
 * The presence of a reasoning effort decides both the system role's name and whether sampling
 * settings are sent.
 */
#include "llm_client/azure_client.h"

#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::llm_client {

namespace {
constexpr std::string_view kAzureClientModule = "azure_llm_client";
}

AzureLlmClient::AzureLlmClient(std::string model, std::shared_ptr<const ApiClient> api)
    : model_(std::move(model)), api_(std::move(api)) {}

ChatMessage build_multimodal_message(const LlmMessage& message, bool use_developer_role) {
  ChatMessage out;
  // The && binds tighter than ?:, so only "system" is renamed; with the flag set, "user" still
  // goes out as "user".
  out.role = use_developer_role && message.role == "system" ? "developer" : message.role;
  const bool has_calls = message.tool_calls.has_value();
  // This test comes before the one for parts, so a message with calls and empty text sends no
  // parts either.
  if (has_calls && message.content.empty()) {
    // content stays absent (written as null)
  } else if (!message.parts) {
    out.content = MessageContent(message.content);
  } else {
    std::vector<ContentPart> parts;
    parts.reserve(message.parts->size() + 1);
    // The text always takes the first slot, even when empty, hence the extra one reserved: two
    // images give three parts.
    parts.emplace_back(TextPart{message.content});
    parts.insert(parts.end(), message.parts->begin(), message.parts->end());
    logger::info(kAzureClientModule,
                 fmt::format("Building multimodal message: role={}, text_len={}, image_parts={}, total_parts={}",
                             out.role, message.content.size(), message.parts->size(), parts.size()));
    out.content = MessageContent(std::move(parts));
  }
  out.name = message.name;
  out.tool_calls = message.tool_calls;
  out.tool_call_id = message.tool_call_id;
  return out;
}

core::Result<LlmResponse> AzureLlmClient::chat(LlmRequest options, const core::CancellationToken& token) {
  logger::debug(kAzureClientModule,
                fmt::format("Processing chat completion via Azure OpenAI ({} messages)", options.messages.size()));
  const bool reasoning = options.reasoning_effort.has_value();

  ChatRequest request;
  request.model = model_;
  request.messages.reserve(options.messages.size());
  for (const auto& m : options.messages) request.messages.push_back(build_multimodal_message(m, reasoning));
  // With a reasoning effort set, both stay absent; the writer then sends temperature as null and
  // omits top_p.
  if (!reasoning) {
    request.temperature = options.temperature;
    request.top_p = options.top_p;
  }
  request.max_completion_tokens = options.max_tokens;
  request.frequency_penalty = options.frequency_penalty;
  request.reasoning_effort = options.reasoning_effort;
  request.stream = options.stream;

  VELMOR_ASSIGN_OR_RETURN(ChatResponse response, send_chat_completion_request(*api_, request, token));
  // Must come before front(), which is undefined on an empty vector.
  if (response.choices.empty()) return core::Error("No choices in API response");

  const Choice& first = response.choices.front();
  LlmResponse answer;
  answer.content = content_text(first.message.content);
  answer.finish_reason = first.finish_reason.value_or("stop");
  answer.model = std::string(kAzureDisplayName);
  logger::info(kAzureClientModule, fmt::format("Azure response generated: {} chars", answer.content.size()));
  return answer;
}

core::Result<std::unique_ptr<LlmStream>> AzureLlmClient::chat_stream(LlmRequest request,
                                                                     const core::CancellationToken& token) {
  return azure_chat_stream(*this, std::move(request), token);
}

}  // namespace velmor::llm_client
