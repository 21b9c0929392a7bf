#pragma once
// The cloud side of vision: the chat client and model through which images
// go to a cloud vision model, the OCR of one rendered page, and the builders
// of multi-part chat messages shared with the image captions.

#include "config/config_access.h"
#include "core/result.h"
#include "llm_client/api_client.h"
#include "llm_client/chat_types.h"
#include "llm_client/token_provider.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::vision {

inline constexpr std::string_view kVisionLogModule = "vision";
inline constexpr std::string_view kGpt4oLogModule = "gpt4o_vision";

struct VisionClient {
  std::shared_ptr<const llm_client::ApiClient> client;
  std::string model;
};

struct VisionClientContext {
  // The configuration with its model keys (they live in the secret store).
  std::shared_ptr<config::ConfigAccess> config;
  // Absent when nobody is signed in.
  std::shared_ptr<llm_client::TokenProvider> tokens;
};

// The back end's proxy when a back-end address is set (with the token
// holder), else the active Azure OpenAI entry's own endpoint and key.
core::Result<VisionClient> create_vision_client(const VisionClientContext& cx);
std::optional<VisionClient> vision_client_ok(core::Result<VisionClient> result);

// The page's text as the cloud model reads it; errors are "Vision OCR
// failed: {}" around the cause. Blocks until the answer is in.
core::Result<std::string> gpt4o_ocr_page_image(const llm_client::ApiClient& client, std::string_view model,
                                               std::string_view png_bytes);

// The OCR system prompt.
std::string_view ocr_prompt();

llm_client::ChatMessage chat_message_system(std::string prompt);
llm_client::ContentPart content_part_text(std::string text);
llm_client::ContentPart content_part_image(std::string url, std::string detail);
llm_client::ChatMessage chat_message_user_parts(std::vector<llm_client::ContentPart> parts);

// The same value, or an error whose message is `context` and whose cause is
// the error it replaces.
template <class T>
core::Result<T> with_vision_error_context(core::Result<T> result, std::string context) {
  return std::move(result).context(std::move(context));
}

// A text content as it is; the text parts of a list joined by one space.
std::string message_content_text(const llm_client::ChatMessage& message);

// The first choice's text of an answer; errors with `no_choices` or `empty`.
core::Result<std::string> first_choice_text(const llm_client::ChatResponse& response, std::string_view no_choices,
                                            std::string_view empty);

}  // namespace velmor::vision
