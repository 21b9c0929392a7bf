/*
 * Turns message HTML into searchable text: system events and blank bodies yield nothing, other
 * bodies are converted, stripped of mentions and rebuilt line by line. The index text builds on
 * that result and puts the sender in front, while the preview shortens text it is handed. The
 * functions share no state except patterns compiled on first use.
 */
#include "teams_processor/teams_text.h"

#include "core/regex.h"
#include "core/text.h"
#include "html_text/html_text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <vector>

namespace velmor::teams_processor {
namespace {

constexpr std::size_t kPreviewChars = 200;

const core::Regex& mention_tags() {
  static const core::Regex re("<at>@?[^<]+</at>");
  return re;
}
const core::Regex& bracket_mentions() {
  static const core::Regex re("@\\[[^\\]]+\\]");
  return re;
}
// Matches plain spaces only; line breaks must survive, because the text is split at them
// afterwards.
const core::Regex& space_runs() {
  static const core::Regex re("  +");
  return re;
}

}  // namespace

bool is_system_event_message(std::string_view body) {
  const std::string_view t = core::trim(body);
  if (t.empty()) return true;
  if (t == "<systemEventMessage/>") return true;
  // The closing is checked too, so a body with ordinary text after the event element is treated as
  // a normal message.
  if (t.starts_with("<systemEventMessage")) return t.ends_with("/>") || t.ends_with("</systemEventMessage>");
  return false;
}

std::string extract_teams_message_text(std::string_view body) {
  logger::debug(kLogModule, fmt::format("Extracting text from message ({} bytes)", body.size()));
  if (core::trim(body).empty()) {
    logger::warn(kLogModule, "Empty message content provided");
    return {};
  }
  if (is_system_event_message(body)) {
    logger::debug(kLogModule, "Skipping system event message");
    return {};
  }
  std::string text = html_text::html_to_text(body);
  const auto nothing = [](const core::RegexMatch&) { return std::string(); };
  text = mention_tags().replace_all(text, nothing);
  text = bracket_mentions().replace_all(text, nothing);
  // Has to follow the mention removal, which leaves gaps: "Hi @[Sales Team] there" becomes "Hi
  // there" and only then "Hi there".
  text = space_runs().replace_all(text, [](const core::RegexMatch&) { return std::string(" "); });

  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = core::trim(line);
    if (line.empty()) continue;
    // The break goes before every line but the first, so the result neither starts nor ends with
    // one.
    if (!out.empty()) out += '\n';
    out += line;
  }
  logger::debug(kLogModule, fmt::format("Extracted {} chars of text from {} bytes HTML", out.size(), body.size()));
  return out;
}

std::optional<std::string> compose_message_index_text(std::string_view body,
                                                      const std::optional<std::string>& sender_name) {
  std::string text = extract_teams_message_text(body);
  if (text.empty()) return std::nullopt;
  if (sender_name && !sender_name->empty()) return fmt::format("From: {}\n\n{}", *sender_name, text);
  return text;
}

std::string make_body_preview(std::string_view text) {
  if (core::char_count(text) <= kPreviewChars) return std::string(text);
  std::string_view head = core::truncate_chars(text, kPreviewChars);
  // Cut before the last white space character of the first 200.
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < head.size();) {
    const core::Utf8Char c = core::decode_utf8(head, i);
    // Steps at least one byte even where decoding fails, so the loop ends on malformed text.
    const std::size_t len = c.len == 0 ? 1 : c.len;
    if (c.ok && core::is_unicode_whitespace(c.cp)) cut = i;
    i += len;
  }
  // Without white space the full 200 characters stay. With the last space at position 195, the
  // first 195 remain before the dots.
  if (cut != std::string_view::npos) head = head.substr(0, cut);
  return std::string(core::trim(head)) + "...";
}

}  // namespace velmor::teams_processor
