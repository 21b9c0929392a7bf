#pragma once
// Teams message bodies (HTML with mention markup) as the plain text that is
// stored, previewed, embedded and searched.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::teams_processor {

inline constexpr std::string_view kLogModule = "teams_processor";

// True for a blank body and for the system-event markup Teams sends for
// members added, calls started and the like.
bool is_system_event_message(std::string_view body);

// The body's plain text, one trimmed line per block, mentions removed; empty
// for a blank body or a system event.
std::string extract_teams_message_text(std::string_view body);

// "From: {name}\n\n{text}" (the text alone without a name); none when the
// body has no text.
std::optional<std::string> compose_message_index_text(std::string_view body,
                                                      const std::optional<std::string>& sender_name);

// The text itself up to 200 characters; else its first 200 cut before their
// last white space, trimmed, followed by "...".
std::string make_body_preview(std::string_view text);

}  // namespace velmor::teams_processor
