#pragma once
// The text of a OneNote page as it is stored, embedded and shown.

#include <string>
#include <string_view>

namespace velmor::onenote_processor {

inline constexpr std::string_view kLogModule = "onenote_processor";
inline constexpr std::size_t kPreviewChars = 500;

// Plain text without wrapping: one line per block, each line trimmed, no
// empty lines. Blank input gives an empty text.
std::string onenote_html_to_text(std::string_view html);

// The text when it has at most 500 characters; else its first 500 cut before
// their last white space (when there is one), trimmed, followed by "...".
std::string onenote_html_to_preview(std::string_view html);
// The same cut applied to a text already extracted.
std::string preview_of_text(std::string_view text);

// The body of the page without scripts, styles, meta and link tags, titles,
// data attributes and absolute placement, trimmed.
std::string onenote_clean_html_for_display(std::string_view html);

}  // namespace velmor::onenote_processor
