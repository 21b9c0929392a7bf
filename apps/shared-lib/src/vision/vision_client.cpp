/*
 * Picks the chat client and model that images are sent through, builds multi-part chat messages,
 * and runs the OCR of one page on top of both. The choice of client reads the configuration once
 * and yields a client and model pair, which a caller hands to the OCR call together with the PNG
 * bytes. That call builds a system and a user message, sends one non-streamed request and reduces
 * the answer to the text of its first choice. Nothing is kept between calls, and failures travel
 * back as error results.
 */
#include "vision/vision_client.h"

#include "config/models.h"
#include "core/encoding.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::vision {

namespace {

// The last rule gives a page without text a fixed marker as its answer, so a model that follows it
// does not trigger the empty-result error of first_choice_text.
constexpr std::string_view kOcrPrompt =
    "Extrae todo el texto visible en esta imagen de página PDF.\n"
    "Preserva la estructura original del documento:\n"
    "- Títulos y encabezados en markdown (# ## ###)\n"
    "- Párrafos separados por línea en blanco\n"
    "- Listas como listas markdown (- o 1.)\n"
    "- Tablas en formato markdown\n"
    "- No agregues comentarios, descripciones ni análisis\n"
    "- Si no hay texto legible, responde: [Página sin texto legible]";

}  // namespace

std::string_view ocr_prompt() { return kOcrPrompt; }

// The model name comes from the active entry on either route, so a missing entry is an error even
// when a back-end address is set.
core::Result<VisionClient> create_vision_client(const VisionClientContext& cx) {
  if (!cx.config) return core::Error("Failed to load config: no configuration");
  std::optional<config::AIModelEntry> entry;
  std::string backend_url;
  cx.config->read([&](const config::AppConfig& c) {
    // Entry and address are copied out in a single read, so both come from the same view of the
    // configuration and nothing below points into it.
    if (const auto* e = config::find_ai_model_entry(c.ai_models)) entry = *e;
    backend_url = c.backend_url;
  });
  if (!entry) return core::Error("No active model configured. Please log in first.");
  const auto* azure = std::get_if<config::AzureOpenAIProvider>(&entry->provider_config.kind);
  VisionClient out;
  out.model = azure ? azure->deployment_name : entry->model_id;

  // A back-end address takes precedence over Azure credentials: without a token holder this ends
  // in an error and does not fall back to the entry's own key.
  if (!backend_url.empty()) {
    if (!cx.tokens) return core::Error("Backend routing enabled but no token manager available. Please log in.");
    out.client = llm_client::build_backend_proxy_client(backend_url, cx.tokens);
    return out;
  }
  // Any old deployments suffix is stripped before the path is appended, so a base URL saved with
  // or without it does not end up with the path twice.
  if (azure && !azure->api_key.empty() && !azure->base_url.empty()) {
    // The deployment is the model of every request: "{resource}/openai/deployments/{deployment}/...".
    out.client = llm_client::azure_provider_config(
        config::strip_azure_deployments_suffix(azure->base_url) + "/openai/deployments", azure->api_key);
    return out;
  }
  return core::Error("No vision client available. Backend routing not enabled and no Azure credentials.");
}

std::optional<VisionClient> vision_client_ok(core::Result<VisionClient> result) {
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

llm_client::ChatMessage chat_message_system(std::string prompt) {
  llm_client::ChatMessage m;
  m.role = "system";
  m.content = llm_client::MessageContent(std::move(prompt));
  return m;
}

llm_client::ContentPart content_part_text(std::string text) { return llm_client::TextPart{std::move(text)}; }

llm_client::ContentPart content_part_image(std::string url, std::string detail) {
  return llm_client::ImageUrlPart{llm_client::ImageUrl{std::move(url), std::move(detail)}};
}

llm_client::ChatMessage chat_message_user_parts(std::vector<llm_client::ContentPart> parts) {
  llm_client::ChatMessage m;
  m.role = "user";
  m.content = llm_client::MessageContent(std::move(parts));
  return m;
}

// Parts that are not text are skipped without leaving a gap: "a", an image, "b" gives "a b".
// Missing content gives an empty string.
std::string message_content_text(const llm_client::ChatMessage& message) {
  if (!message.content) return {};
  if (const auto* text = std::get_if<std::string>(&*message.content)) return *text;
  std::string out;
  bool first = true;
  for (const auto& part : std::get<std::vector<llm_client::ContentPart>>(*message.content)) {
    const auto* text = std::get_if<llm_client::TextPart>(&part);
    if (!text) continue;
    // The flag, not the length of the output, decides on the space, so an empty first text part is
    // still followed by one.
    if (!first) out += ' ';
    out += text->text;
    first = false;
  }
  return out;
}

core::Result<std::string> first_choice_text(const llm_client::ChatResponse& response, std::string_view no_choices,
                                            std::string_view empty) {
  // Must come before front(), which is undefined on an empty vector.
  if (response.choices.empty()) return core::Error(std::string(no_choices));
  std::string text = message_content_text(response.choices.front().message);
  if (text.empty()) return core::Error(std::string(empty));
  return text;
}

core::Result<std::string> gpt4o_ocr_page_image(const llm_client::ApiClient& client, std::string_view model,
                                               std::string_view png_bytes) {
  logger::debug(kGpt4oLogModule, fmt::format("Starting OCR for page image ({} bytes)", png_bytes.size()));
  llm_client::ChatRequest request;
  request.model = std::string(model);
  request.messages.push_back(chat_message_system(std::string(kOcrPrompt)));
  request.messages.push_back(chat_message_user_parts(
      {content_part_text("Extrae el texto de esta página PDF."),
       content_part_image("data:image/png;base64," + core::base64_encode(png_bytes), "high")}));
  request.temperature = 0.1f;
  request.max_completion_tokens = 4000;
  request.stream = false;

  // The macro returns from this lambda, not from the function, so a failed request and an unusable
  // answer both reach the one place that adds the prefix.
  auto run = [&]() -> core::Result<std::string> {
    logger::info(kGpt4oLogModule, "Sending page image to GPT-4o Vision OCR");
    VELMOR_ASSIGN_OR_RETURN(auto response,
                            with_vision_error_context(llm_client::send_chat_completion_request(client, request),
                                                      "Failed to get OCR response from GPT-4o Vision API"));
    return first_choice_text(response, "No choices in GPT-4o Vision OCR response",
                             "GPT-4o Vision returned empty OCR result");
  };
  auto text = run();
  if (!text.ok()) return text.error().outermost().prefixed("Vision OCR failed");
  logger::info(kGpt4oLogModule, fmt::format("OCR extracted {} chars", text->size()));
  return text;
}

}  // namespace velmor::vision
