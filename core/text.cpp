/*
 * Handles text as UTF-8 byte views: character-level functions step through it with decode_utf8,
 * which reports at least one byte consumed even for ill-formed input, so their loops always
 * advance. Each caller decides what a failed decode means: replace it, escape it, copy it or treat
 * it as ordinary non-space content. Trimming, truncating and splitting return views into the
 * caller's bytes, which must outlive them. The other functions build new strings, such as debug
 * forms, durations, HTTP status lines and case-changed copies, or compare bytes without regard to
 * ASCII case.
 */
#include "core/text.h"

#include "core/regex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::core {

namespace {

// Characters that the debug form shows as \u{...}: separators other than the
// plain space, controls, format characters, surrogates, private use,
// unassigned code points and grapheme extenders (combining marks), which
// would otherwise be invisible or attach to the quote.
bool is_non_printable(char32_t cp, std::string_view bytes) {
  // ASCII is settled by these two tests, so the regular expression runs just for characters from
  // U+0080 up.
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  // Built once, on the first character that gets this far. The anchors make it match a single
  // whole character, so `bytes` must be the encoding of `cp` and nothing more.
  static const Regex table("^[\\p{Zs}\\p{Zl}\\p{Zp}\\p{Cc}\\p{Cf}\\p{Cs}\\p{Co}\\p{Cn}\\p{Gr_Ext}]$");
  return table.search(bytes);
}

}  // namespace

// ---- UTF-8 ---------------------------------------------------------------

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Zero marks a byte that cannot start a character: a continuation byte 80..BF, C0 or C1 (which
  // could only begin overlong forms), or F5 and above (past U+10FFFF).
  return 0;
}

// Needs i < s.size(), as the first byte is read unchecked. On failure `len` covers the bytes that
// fitted so far and leaves out the one that did not, so the caller resumes on that byte. For E2 82
// 41 the result is len 2 and not ok, and the next call decodes 41 as "A".
Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t size = utf8_sequence_length(b0);
  if (size == 1) return {b0, 1, true};
  if (size == 0) return {0xFFFD, 1, false};

  // The allowed range of the second byte excludes overlong forms, surrogates
  // and everything past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  // Strips the length marker from the lead byte; each continuation byte then adds six bits. For C3
  // A9, C3 leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t cp = b0 & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);

  std::size_t len = 1;
  for (; len < size; ++len) {
    // The text ends inside the character: `len` is then exactly the number of bytes left, so the
    // caller's index lands on the end.
    if (i + len >= s.size()) return {0xFFFD, len, false};
    const unsigned char b = at(i + len);
    const unsigned char l = len == 1 ? lo : 0x80;
    const unsigned char h = len == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

// Runs of ASCII and two-byte characters (most of a chat stream) are checked
// in line; anything else goes through decode_utf8.
bool is_valid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // ASCII a block at a time, then straight to the block's first other byte.
    while (i + 16 <= n) {
      // Bit k of the mask is the top bit of byte k, so zero means sixteen ASCII bytes and the
      // count of trailing zeros is the offset of the first other byte. The load has no alignment
      // requirement.
      const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i)));
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    // Eight bytes at a time for what the block loop left over, or for the whole text without SSE2.
    // memcpy reads the word without needing alignment; byte order is irrelevant since only the
    // presence of a top bit is tested.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The loops above may have consumed everything, and bytes[i] would then be past the end.
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // U+0080..U+07FF: a lead byte C2..DF and one continuation byte.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    // Gets three- and four-byte characters and everything malformed, including a two-byte lead
    // with no continuation byte after it.
    const Utf8Char ch = decode_utf8(bytes, i);
    if (!ch.ok) return false;
    i += ch.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size only: a single bad byte turns into the three bytes of U+FFFD, so the result
  // can outgrow the input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char st = decode_utf8(bytes, i);
    if (st.ok) out.append(bytes.substr(i, st.len));
    else out.append("\xEF\xBF\xBD");
    i += st.len;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  // Counts code points, not what a reader sees as one character: a letter with a separate
  // combining mark is two. Each ill-formed sequence counts as one, which agrees with the number of
  // characters utf8_lossy produces.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8(text, i).len;
  return n;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Stops at whichever comes first, the limit or the end, so a short text comes back whole and a
  // limit of 0 gives an empty view.
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += decode_utf8(text, i).len;
  return text.substr(0, i);
}

std::string_view safe_truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[i] is the first byte to be cut off, and it exists because the text is longer than
  // max_bytes. While it is a continuation byte the cut would split a character, so the cut moves
  // left. For 61 C3 A9 with max_bytes 2 it moves from A9 to C3 and leaves just 61.
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(0, i);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes well formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The bits are split 4, 6 and 6 here: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- White space ---------------------------------------------------------

bool is_unicode_whitespace(char32_t cp) {
  // Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming and splitting
  // keep them as content.
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char st = decode_utf8(text, i);
    // An ill-formed byte ends the trimming and stays in the result.
    if (!st.ok || !is_unicode_whitespace(st.cp)) break;
    i += st.len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Char st = decode_utf8(text, start);
    // The character must end exactly at `end`. For a space followed by a stray 80, the step back
    // reaches the space, whose length 1 stops short of `end`; without this check the space and the
    // stray byte would both be dropped.
    if (!st.ok || start + st.len != end || !is_unicode_whitespace(st.cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; otherwise this is the offset where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char st = decode_utf8(text, i);
    if (st.ok && is_unicode_whitespace(st.cp)) {
      // A run of white space finds no open word after its first character, so it yields no empty
      // entries. Ill-formed bytes take the other branch and belong to a word.
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += st.len;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  // Enough for the whole result: each single space replaces at least one byte of white space, and
  // leading and trailing white space vanishes.
  out.reserve(text.size());
  for (std::string_view word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// ---- Debug forms ---------------------------------------------------------

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char st = decode_utf8(text, i);
    if (!st.ok) {
      // Each byte of an ill-formed sequence is shown separately in hex, so the exact input can
      // still be read from the output.
      for (std::size_t k = 0; k < st.len; ++k)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k]));
      i += st.len;
      continue;
    }
    const std::string_view bytes = text.substr(i, st.len);
    // Advanced before the switch, because its `continue` statements go straight to the next round
    // of the loop, which has no step of its own.
    i += st.len;
    switch (st.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_non_printable(st.cp, bytes)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(st.cp));
    else out.append(bytes);
  }
  out.push_back('"');
  return out;
}

// Inserts `inner` as it is; text must already have been through debug_quoted.
std::string debug_some(std::string_view inner) {
  std::string out = "Some(";
  out.append(inner);
  out.push_back(')');
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  // A present string is quoted inside Some(), so it cannot be mistaken for the bare kDebugNone of
  // an absent one, whatever it contains.
  return value ? debug_some(debug_quoted(*value)) : std::string(kDebugNone);
}

std::string debug_optional(const std::optional<std::string_view>& value) {
  return value ? debug_some(debug_quoted(*value)) : std::string(kDebugNone);
}

std::string debug_optional(const std::optional<std::int64_t>& value) {
  return value ? debug_some(std::to_string(*value)) : std::string(kDebugNone);
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Separators go before every item but the first, so an empty list gives "[]".
    if (k) out += ", ";
    out += debug_quoted(items[k]);
  }
  out.push_back(']');
  return out;
}

// ---- Durations -----------------------------------------------------------

namespace {

// integer part, then the fraction's significant digits; `divisor` is the
// place value of the fraction's first digit.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                              std::string_view unit) {
  std::string out = std::to_string(integer);
  if (fraction > 0) {
    out.push_back('.');
    // Stops once the rest is zero, which drops trailing zeros but keeps leading ones. With integer
    // 1, fraction 50'000'000 and divisor 100'000'000 the digits are 0 and 5, giving "1.05s". The
    // fraction must be below ten times the divisor, or the first digit would not be a single
    // character.
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string duration_text(std::uint64_t seconds, std::uint32_t nanos) {
  // Carries whole seconds out of `nanos`, so callers may pass any value and the fraction below
  // stays under one second.
  seconds += nanos / 1'000'000'000u;
  nanos %= 1'000'000'000u;
  if (seconds > 0) return decimal_with_unit(seconds, nanos, 100'000'000u, "s");
  // The largest unit with a nonzero integer part is used: 1'500'000 ns gives integer 1 and
  // fraction 500'000, hence "1.5ms". A zero duration falls through to "0ns".
  if (nanos >= 1'000'000u) return decimal_with_unit(nanos / 1'000'000u, nanos % 1'000'000u, 100'000u, "ms");
  if (nanos >= 1'000u) return decimal_with_unit(nanos / 1'000u, nanos % 1'000u, 100u, "\u00B5s");
  return decimal_with_unit(nanos, 0, 1, "ns");
}

std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Magnitude as unsigned so that the most negative value does not overflow.
  const std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string text = duration_text(mag / 1'000'000'000u, static_cast<std::uint32_t>(mag % 1'000'000'000u));
  return ns < 0 ? "-" + text : text;
}

// ---- HTTP status ---------------------------------------------------------

std::optional<std::string_view> http_reason_phrase(int code) {
  // The views refer to string literals and stay valid for the life of the program. A code outside
  // the table gives nullopt, even when its class is known, such as 299.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string http_status_text(int code) {
  const auto phrase = http_reason_phrase(code);
  // 404 gives "404 Not Found" and 299 gives "299 <unknown status code>", so the number is shown
  // either way.
  return fmt::format("{} {}", code, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// ---- ASCII case ----------------------------------------------------------

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands added here are not escaped again. Calling it on
  // text that is already escaped does escape them a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {

// The UTF-8 C locale gives towlower its full Unicode table.
locale_t utf8_ctype() {
  // Created once and kept for the life of the process. newlocale returns a null handle when the
  // system lacks this locale, and unicode_lower has to cope with that.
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
    const Utf8Char ch = decode_utf8(text, i);
    // ASCII needs no locale, so it is lowered even when the handle is null.
    if (ch.ok && ch.cp < 0x80) {
      out += ascii_lower(static_cast<char>(ch.cp));
    } else if (ch.ok && loc) {
      // Maps one code point to one code point, without regard to its neighbours. The lowered
      // character may take a different number of bytes, so offsets into the input do not carry
      // over to the result.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch.cp), loc)));
    } else {
      // Also taken by well-formed non-ASCII characters when there is no locale; they keep their
      // case.
      out.append(text.substr(i, ch.len));  // ill-formed bytes pass through
    }
    i += ch.len;
  }
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Lengths are compared in bytes, and the loop below relies on them being equal when it indexes
  // both views.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  // The size test comes first so that the slice has the full length of the prefix. An empty prefix
  // matches any text.
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  // Must be tested before the subtraction, which would wrap around for a longer suffix and make
  // substr throw.
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool contains_ignore_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  // Tries each byte offset in turn, so the cost can reach the product of both lengths. With 5
  // bytes of text and a needle of 2, i runs from 0 to 3.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (equals_ignore_ascii_case(text.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace velmor::core
