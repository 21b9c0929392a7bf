#pragma once
// The log module of the chat threads, turns and context items.

#include <string_view>

namespace velmor::chat {

inline constexpr std::string_view kChatLogModule = "chat";

}  // namespace velmor::chat
