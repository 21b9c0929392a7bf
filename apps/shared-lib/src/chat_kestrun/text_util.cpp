#include "chat_kestrun/text_util.h"

#include "core/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace velmor::chat_kestrun::detail {

namespace {

// The UTF-8 C locale gives towlower its full Unicode table.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_ctype();
  std::size_t i = 0;
  while (i < text.size()) {
    const core::Utf8Char ch = core::decode_utf8(text, i);
    if (ch.ok && ch.cp < 0x80) {
      out += core::ascii_lower(static_cast<char>(ch.cp));
    } else if (ch.ok && loc) {
      core::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch.cp), loc)));
    } else {
      out.append(text.substr(i, ch.len));  // ill-formed bytes pass through
    }
    i += ch.len;
  }
  return out;
}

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
