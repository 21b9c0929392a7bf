/*
 * Turns a page's HTML into plain text, a short preview of that text, and cleaned HTML for display.
 * The preview is cut from the plain text and so has the same trimmed lines, while the display form
 * edits the raw markup and keeps whatever its patterns do not name. Nothing is kept between calls
 * except the compiled patterns, and blank input gives an empty result in all three forms.
 */
#include "onenote_processor/onenote_text.h"

#include "core/regex.h"
#include "core/text.h"
#include "html_text/html_text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmor::onenote_processor {
namespace {

// Pieces of `text` between occurrences of `separator`, trimmed, empty ones
// dropped, joined again with `separator`.
std::string normalise_pieces(std::string_view text, std::string_view separator) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    piece = core::trim(piece);
    if (!piece.empty()) {
      // The separator goes in only ahead of a later non-empty piece, so " a \n\n b" split on "\n"
      // gives "a\nb", with no separator at either end.
      if (!out.empty()) out += separator;
      out += piece;
    }
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return out;
}

}  // namespace

std::string onenote_html_to_text(std::string_view html) {
  logger::debug(kLogModule, fmt::format("Extracting text from HTML ({} bytes)", html.size()));
  if (core::trim(html).empty()) {
    logger::warn(kLogModule, "Empty HTML content provided");
    return {};
  }
  const std::string rendered = html_text::html_to_text(html);
  std::string lines = normalise_pieces(rendered, "\n");
  std::string text = normalise_pieces(lines, "\n\n");
  logger::debug(kLogModule, fmt::format("Extracted {} chars of text from {} bytes HTML", text.size(), html.size()));
  return text;
}

std::string preview_of_text(std::string_view text) {
  if (core::char_count(text) <= kPreviewChars) return std::string(text);
  std::string_view head = core::truncate_chars(text, kPreviewChars);
  // The last white-space character of the head, by code points.
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < head.size();) {
    const core::Utf8Char c = core::decode_utf8(head, i);
    if (core::is_unicode_whitespace(c.cp)) cut = i;
    // A decoded length of zero would leave `i` where it is and loop for ever, so at least one byte
    // is stepped over.
    i += c.len == 0 ? 1 : c.len;
  }
  // `cut` is the byte offset where the white space starts, so the word after it is dropped even
  // when it ends exactly at character 500, since the next character is not looked at. Without
  // white space all 500 characters stay.
  if (cut != std::string_view::npos) head = head.substr(0, cut);
  return std::string(core::trim(head)) + "...";
}

std::string onenote_html_to_preview(std::string_view html) { return preview_of_text(onenote_html_to_text(html)); }

std::string onenote_clean_html_for_display(std::string_view html) {
  logger::debug(kLogModule, fmt::format("Cleaning HTML for display ({} bytes)", html.size()));
  std::string_view body = html;
  // The tag search is case-sensitive. Without an opening tag, its ">" and a later "</body>", the
  // whole input is cleaned instead.
  if (const std::size_t open = html.find("<body"); open != std::string_view::npos) {
    const std::size_t gt = html.find('>', open);
    const std::size_t close = html.find("</body>");
    if (gt != std::string_view::npos && close != std::string_view::npos && close > gt)
      body = html.substr(gt + 1, close - gt - 1);
  }
  // Compiled once; applied in this order.
  static const std::vector<std::pair<std::unique_ptr<core::Regex>, std::string>> kSteps = [] {
    // Left and top take a preceding semicolon with them: "position:absolute;left:48px;top:120px"
    // becomes "position:relative;left:48px;top:120px" and ends as "position:relative". The
    // blank-line step stays last because the removals before it can leave empty lines behind.
    const std::pair<const char*, const char*> patterns[] = {
        {R"((?is)<script[^>]*>.*?</script>)", ""},
        {R"((?is)<style[^>]*>.*?</style>)", ""},
        {R"((?i)<meta[^>]*>)", ""},
        {R"((?i)<link[^>]*>)", ""},
        {R"((?is)<title[^>]*>.*?</title>)", ""},
        {R"(\s*data-[a-zA-Z0-9-]+="[^"]*")", ""},
        {R"(position:\s*absolute)", "position:relative"},
        {R"(;?\s*left:\s*\d+px)", ""},
        {R"(;?\s*top:\s*\d+px)", ""},
        {R"(\n\s*\n\s*\n+)", "\n\n"},
    };
    std::vector<std::pair<std::unique_ptr<core::Regex>, std::string>> steps;
    for (const auto& [pattern, replacement] : patterns) steps.emplace_back(std::make_unique<core::Regex>(pattern), replacement);
    return steps;
  }();
  std::string text(body);
  for (const auto& [regex, replacement] : kSteps)
    text = regex->replace_all(text, [&replacement = replacement](const core::RegexMatch&) { return replacement; });
  logger::debug(kLogModule, fmt::format("Cleaned HTML: {} bytes", text.size()));
  return std::string(core::trim(text));
}

}  // namespace velmor::onenote_processor
