#pragma once
// Text helpers shared by every area: UTF-8 characters and boundaries, Unicode
// white space, the quoted debug form used in log lines, duration text and
// HTTP status text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

// ---- UTF-8 ---------------------------------------------------------------

// One decoded character. When `ok` is false, `len` spans the maximal
// ill-formed subsequence at that place (at least one byte) and `cp` is U+FFFD.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// The character that starts at byte `i` of `bytes` (`i` < bytes.size()).
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
Utf8Char decode_utf8(std::string_view bytes, std::size_t i);

// The byte length of a character whose first byte is `lead`: 1 to 4, or 0
// when no well-formed character starts with it.
std::size_t utf8_sequence_length(unsigned char lead);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of characters; an ill-formed subsequence counts as one character
// (the U+FFFD it would become).
std::size_t char_count(std::string_view text);

// The longest prefix holding at most `max_chars` characters.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// multi-byte character; `text` itself when it already fits.
std::string_view safe_truncate(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// ---- White space ---------------------------------------------------------

// The Unicode White_Space property (tab..CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t cp);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The words of `text`: the non-empty runs between Unicode white space.
// Bytes that are not UTF-8 belong to the word they stand in.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The words of `text` joined by one blank ("  a \u00A0 b\n" gives "a b").
std::string collapse_whitespace(std::string_view text);

// ---- Debug forms ---------------------------------------------------------

// "..." with \" \\ \n \r \t \0 escaped, other control, format, separator,
// private-use, unassigned and combining characters as \u{hex}, bytes that are
// not UTF-8 as \xHH; every other character as it is. Also the form of paths
// (pass path.native()).
std::string debug_quoted(std::string_view text);

// "Some(" + inner + ")"; `inner` is already in debug form.
std::string debug_some(std::string_view inner);

inline constexpr std::string_view kDebugNone = "None";

// Some("x") / None.
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_optional(const std::optional<std::string_view>& value);
// Some(5) / None.
std::string debug_optional(const std::optional<std::int64_t>& value);

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);

// ---- Durations -----------------------------------------------------------

// A duration with its unit chosen by magnitude and no trailing fraction zeros:
// "30s", "1.5s", "2.000000001s", "250ms", "1.000001ms", "10µs", "7ns", "0ns".
std::string duration_text(std::uint64_t seconds, std::uint32_t nanos);
// Negative durations get a leading "-".
std::string duration_text(std::chrono::nanoseconds d);

// ---- HTTP status ---------------------------------------------------------

// The standard reason phrase of `code`, or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(int code);

// "404 Not Found"; "499 <unknown status code>" for a code without a phrase.
std::string http_status_text(int code);

// ---- ASCII case ----------------------------------------------------------

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
// The five XML entities, so text cannot end an attribute, a tag or an element.
std::string escape_xml(std::string_view text);

std::string to_ascii_lower(std::string_view text);
// Simple Unicode lower case, character by character; ill-formed bytes pass through.
std::string unicode_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);
bool contains_ignore_ascii_case(std::string_view text, std::string_view needle);

}  // namespace velmor::core
