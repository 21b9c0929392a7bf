#pragma once
// Conversation messages and their content blocks.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/source.h"

namespace kestrun {

// One part of a tool's result.
namespace part {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Image {
  Source source;
  bool operator==(const Image&) const = default;
};
}  // namespace part

using ToolResultPart = std::variant<part::Text, part::Image>;

// Blocks of a user message: the user's text and attachments, and the results
// of the previous assistant message's tool calls.
namespace user {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::vector<ToolResultPart> content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct Image {
  Source source;
  bool operator==(const Image&) const = default;
};
struct Document {
  Source source;
  bool operator==(const Document&) const = default;
};
}  // namespace user

using UserBlock = std::variant<user::Text, user::ToolResult, user::Image, user::Document>;

// Blocks of one model turn, in stream order.
namespace assistant {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolUse&) const = default;
};
struct Reasoning {
  std::string text;
  std::optional<std::string> signature;
  bool operator==(const Reasoning&) const = default;
};
struct RedactedReasoning {
  std::string data;
  bool operator==(const RedactedReasoning&) const = default;
};
}  // namespace assistant

using AssistantBlock =
    std::variant<assistant::Text, assistant::ToolUse, assistant::Reasoning, assistant::RedactedReasoning>;

struct UserMessage {
  std::vector<UserBlock> blocks;
  bool operator==(const UserMessage&) const = default;
};

struct AssistantMessage {
  std::vector<AssistantBlock> blocks;
  bool operator==(const AssistantMessage&) const = default;
};

// There is no system message: the system text travels in the request.
using AgentMessage = std::variant<UserMessage, AssistantMessage>;

// A user message with one text block.
AgentMessage user_text_message(std::string text);
// An assistant message with one text block.
AgentMessage assistant_text_message(std::string text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string compact_json(const nlohmann::json& value);

// The text parts of a tool result joined with `separator`; images are left out.
std::string join_text_parts(const std::vector<ToolResultPart>& parts, std::string_view separator);

}  // namespace kestrun
