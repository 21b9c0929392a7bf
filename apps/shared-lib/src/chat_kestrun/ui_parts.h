#pragma once
// The ordered parts the window draws an assistant message from, and the
// escaping of paths written into media tags.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat_kestrun {

// Reasoning first, then per step its text, its tool calls and a step
// boundary; tool calls of steps past the last text segment come last.
std::vector<nlohmann::json> build_ui_parts(const std::vector<std::string>& text_segments,
                                           const std::vector<nlohmann::json>& tool_calls,
                                           const std::optional<std::string>& reasoning);

// & " < > as entities (ampersand first); apostrophes stay.
std::string escape_html_entities(std::string_view text);

}  // namespace velmor::chat_kestrun
