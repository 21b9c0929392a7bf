#pragma once
// Text that a LIKE pattern takes literally.

#include <string>
#include <string_view>

namespace velmor::store {

// `text` with "%", "_" and "\" escaped, for a pattern written with
// ESCAPE '\': a folder named "50%_off" matches only itself.
inline std::string like_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmor::store
