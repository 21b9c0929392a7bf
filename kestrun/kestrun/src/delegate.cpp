/*
 * Answers a tool call by running a sub-agent on the given prompt and returning the text it ends
 * with. The input is checked and turned into one user message, which is sent to the stored agent;
 * the run is then driven to its end on the calling thread. Problems along the way come back as
 * error results with a "sub-agent" prefix. Sending changes the agent's conversation, so mu_ is
 * held from before the send until the result is ready.
 */
#include "kestrun/delegate.h"

#include "kestrun/attachment.h"

namespace kestrun {

nlohmann::json delegate_parameters_schema() {
  using nlohmann::json;
  // Describes one form of source: the type is fixed to the tag, and each listed field is a
  // required string. For "url" with the field url, required becomes ["type", "url"].
  auto alternative = [](const char* tag, std::vector<const char*> fields) {
    json properties = {{"type", {{"const", tag}}}};
    json required = json::array({"type"});
    for (const char* f : fields) {
      properties[f] = {{"type", "string"}};
      required.push_back(f);
    }
    return json{{"properties", properties}, {"required", required}};
  };
  // The fixed type differs between the three forms, so a source can match no more than one of
  // them, as oneOf demands.
  json source = {{"type", "object"},
                 {"oneOf", json::array({alternative("base64", {"media_type", "data"}), alternative("url", {"url"}),
                                        alternative("file_id", {"id"})})}};
  json item = {{"type", "object"},
               {"properties", {{"type", {{"type", "string"}, {"enum", {"image", "document"}}}}, {"source", source}}},
               {"required", {"type", "source"}}};
  return {
      {"type", "object"},
      {"properties",
       {{"prompt", {{"type", "string"}, {"description", "Instruction or question to delegate to the sub-agent."}}},
        {"attachments",
         {{"type", "array"},
          {"description",
           "Optional images or documents to attach to the prompt. Each entry mirrors Anthropic's content shape: "
           "{\"type\": \"image\"|\"document\", \"source\": {\"type\": \"base64\", \"media_type\": \"\u2026\", "
           "\"data\": \"\u2026\"} | {\"type\": \"url\", \"url\": \"\u2026\"} | {\"type\": \"file_id\", \"id\": "
           "\"\u2026\"}}."},
          {"items", item}}}}},
      {"required", {"prompt"}}};
}

DelegateTool::DelegateTool(std::string name, std::string description, Agent sub_agent, Limits limits)
    : name_(std::move(name)), description_(std::move(description)), limits_(limits), agent_(std::move(sub_agent)) {}

ToolDef DelegateTool::definition() const { return tool_def_new(name_, description_, delegate_parameters_schema()); }

namespace {

// The text blocks of the last assistant message, joined with nothing between.
std::string final_answer(const std::vector<AgentMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* a = std::get_if<AssistantMessage>(&*it);
    if (!a) continue;
    std::string text;
    for (const auto& block : a->blocks)
      if (const auto* t = std::get_if<assistant::Text>(&block)) text += t->text;
    // Returns even when this message holds no text, so an earlier message's text is never passed
    // off as the final answer.
    return text;
  }
  return {};
}

}  // namespace

ToolOutput DelegateTool::call(nlohmann::json input, const ToolContext& context) {
  std::string prompt;
  // A missing or non-text prompt is not an error here; it stays empty and is dealt with when the
  // message is built.
  if (auto it = input.find("prompt"); it != input.end() && it->is_string()) prompt = it->get<std::string>();

  std::vector<UserBlock> attachments;
  bool has_attachments = false;
  // An explicit null counts as no attachments.
  if (auto it = input.find("attachments"); it != input.end() && !it->is_null()) {
    if (!it->is_array())
      return ToolOutput::error("sub-agent error: invalid attachments: `attachments` must be an array");
    auto read = read_attachments(*it);
    if (!read) return ToolOutput::error("sub-agent error: invalid attachments: " + read.error());
    attachments = std::move(*read);
    has_attachments = !attachments.empty();
  }

  SendOptions options;
  options.max_iterations = limits_.max_iterations;
  options.max_tokens = limits_.max_tokens;
  options.time_limit = limits_.time_limit;
  options.cancel = context.cancel.child();

  // Taken after the input checks, so a malformed call fails without waiting for a running one.
  std::lock_guard lock(mu_);

  UserMessage message;
  // An empty prompt is left out only when attachments can stand in for it; with neither, an empty
  // text block keeps the message from having no blocks.
  if (!has_attachments || !prompt.empty()) message.blocks.push_back(user::Text{std::move(prompt)});
  for (auto& block : attachments) message.blocks.push_back(std::move(block));

  auto stream = agent_.send(std::move(message), std::move(options));
  // Covers failures before the run starts, such as a failed compaction; the check after finish()
  // covers failures of the run itself.
  if (!stream) return ToolOutput::error("sub-agent error: " + stream.error().text());
  auto outcome = stream->finish();
  if (!outcome) return ToolOutput::error("sub-agent error: " + outcome.error().text());

  std::string answer = final_answer(outcome->new_messages);
  const StopReason& reason = outcome->stop_reason;
  // An abort is an error even if text was produced, but that text is kept: detail "stopped" and
  // answer "42" give "sub-agent aborted (stopped): 42".
  if (reason.is_aborted()) {
    if (answer.empty()) return ToolOutput::error("sub-agent aborted: " + reason.detail);
    return ToolOutput::error("sub-agent aborted (" + reason.detail + "): " + answer);
  }
  // Any other stop reason counts as success, and the text may be empty.
  return ToolOutput::text(std::move(answer));
}

}  // namespace kestrun
