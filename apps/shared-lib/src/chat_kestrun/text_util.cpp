#include "chat_kestrun/text_util.h"

#include "core/text.h"

namespace velmor::chat_kestrun::detail {

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const core::Utf8Char ch = core::decode_utf8(text, i);
    if (ch.ok && core::is_unicode_whitespace(ch.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace velmor::chat_kestrun::detail
