#pragma once
// The two ways of cutting text to a token limit: whole lines within a running
// budget (Markdown with a marker line), or at an exact token position.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::text_extractors_v2 {

struct TruncatedText {
  std::string content;
  bool truncated = false;
};

// Keeps whole lines while the running token sum stays within `max_tokens`
// (0: no limit, the content stays as it is). A first line holding the marker
// prefix is not counted; the first line that overflows is dropped with every
// line after it. Kept lines end with "\n" (a "\r" before it is dropped).
TruncatedText truncate_by_line_budget(std::string_view content, std::uint64_t max_tokens);

// The text of the first `max_tokens` tokens, or the text itself when it has
// no more. An error (Parse) when the cut ends inside a character.
core::Result<std::string> truncate_to_tokens(std::string_view text, std::uint64_t max_tokens);

// The exact cut as its callers apply it: the text cut when the limit is not
// 0 (kept whole when the cut fails, the failure in `cut_error`), its token
// count, and `truncated` when the limit is not 0 and the final text has at
// least `max_tokens` tokens.
struct ExactCut {
  std::string content;
  bool truncated = false;
  std::uint64_t token_count = 0;
  std::optional<core::Error> cut_error;
};
ExactCut apply_exact_token_cut(std::string text, std::uint64_t max_tokens);

}  // namespace velmor::text_extractors_v2
