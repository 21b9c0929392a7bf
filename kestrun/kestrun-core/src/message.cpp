/*
 * Builds messages, tool definitions and tool outputs from plain texts, and flattens JSON values
 * and tool results back into strings.
 */
#include "kestrun/message.h"

#include "kestrun/tool_def.h"

namespace kestrun {

AgentMessage user_text_message(std::string text) {
  return UserMessage{{user::Text{std::move(text)}}};
}

AgentMessage assistant_text_message(std::string text) {
  return AssistantMessage{{assistant::Text{std::move(text)}}};
}

std::string compact_json(const nlohmann::json& value) {
  // An indent of -1 puts everything on one line. The replace handler writes U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string join_text_parts(const std::vector<ToolResultPart>& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    const auto* text = std::get_if<part::Text>(&p);
    if (!text) continue;
    // The flag, not an empty `out`, marks the first text: the parts "" and "b" joined with ","
    // give ",b". Parts that are not text add no separator either.
    if (!first) out.append(separator);
    out.append(text->text);
    first = false;
  }
  return out;
}

std::string ToolTag::name() const {
  switch (kind) {
    case Kind::ReadOnly: return "read_only";
    case Kind::Destructive: return "destructive";
    case Kind::Network: return "network";
    case Kind::Expensive: return "expensive";
    case Kind::Custom: break;
  }
  return text;
}

// One shared tag is enough, and custom tags match by their text. An empty list on either side
// gives false.
bool ToolDef::has_any_tag(const std::vector<ToolTag>& wanted) const {
  for (const auto& tag : tags)
    for (const auto& w : wanted)
      if (tag == w) return true;
  return false;
}

ToolDef tool_def_new(std::string name, std::string description, nlohmann::json parameters,
                     std::vector<ToolTag> tags) {
  // time_limit stays unset; a caller that wants one sets it on the returned value.
  ToolDef def;
  def.name = std::move(name);
  def.description = std::move(description);
  def.tags = std::move(tags);
  def.parameters = std::move(parameters);
  return def;
}

ToolOutput ToolOutput::text(std::string text) { return {{part::Text{std::move(text)}}, false}; }

ToolOutput ToolOutput::error(std::string text) { return {{part::Text{std::move(text)}}, true}; }

}  // namespace kestrun
