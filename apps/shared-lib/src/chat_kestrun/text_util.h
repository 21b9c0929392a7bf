#pragma once
// Small text helpers of the chat: Unicode lower case and white-space splitting.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat_kestrun::detail {

// Simple Unicode lower case, character by character; ill-formed bytes pass through.
std::string unicode_lower(std::string_view text);

// The words between runs of Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace velmor::chat_kestrun::detail
