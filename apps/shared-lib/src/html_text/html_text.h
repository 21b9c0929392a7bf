#pragma once
// HTML to plain text: each block (paragraph, heading, list item, table row,
// line break, ...) on a line of its own, white space inside a block
// collapsed, entities decoded, scripts, styles and the head left out, and no
// empty lines. With a wrap width, longer lines are broken at spaces (a word
// longer than the width keeps a line of its own).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::html_text {

std::string html_to_text(std::string_view html, std::optional<std::size_t> wrap_width = std::nullopt);

}  // namespace velmor::html_text
