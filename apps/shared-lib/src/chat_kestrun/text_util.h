#pragma once
// Small text helpers of the chat: white-space splitting.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::chat_kestrun::detail {

// The words between runs of Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace velmor::chat_kestrun::detail
