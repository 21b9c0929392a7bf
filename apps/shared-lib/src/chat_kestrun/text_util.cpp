/*
 * Copies the views found by the core splitter into strings, so the words outlive `text`.
 */
#include "chat_kestrun/text_util.h"

#include "core/text.h"

namespace velmor::chat_kestrun::detail {

std::vector<std::string> split_whitespace(std::string_view text) {
  const std::vector<std::string_view> words = core::split_whitespace(text);
  return {words.begin(), words.end()};
}

}  // namespace velmor::chat_kestrun::detail
