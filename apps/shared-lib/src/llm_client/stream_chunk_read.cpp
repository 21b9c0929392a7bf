// A direct reader for the common shape of a streamed chat chunk: text or
// reasoning deltas, finish reasons and usage. It is a shortcut of the table
// reader and must agree with it: it answers only for input it has read
// completely and that the table reader accepts with the same value; anything
// else (errors, escapes in keys, tool-call deltas, records given as arrays,
// numbers that are not plain integers) is left to the table reader.

#include "llm_client/stream_chunk_read.h"

#include "core/text.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::llm_client::detail {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters and (unless the text is known to be well-formed)
// every non-ASCII byte.
constexpr auto special_bytes(bool non_ascii) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || (non_ascii && c >= 0x80);
  return t;
}
constexpr auto kSpecial = special_bytes(true);
constexpr auto kSpecialInValidText = special_bytes(false);

// Whether any of the eight bytes of `w` is a quote, a backslash or a control
// character, or (with `non_ascii`) has its high bit set.
inline bool word_has_special(std::uint64_t w, bool non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Bytes below 0x20: subtracting 0x20 borrows into the high bit (or the
  // byte had it already, which the ASCII test below covers).
  const std::uint64_t control = (w - 0x2020202020202020ULL) & ~w & kHigh;
  const std::uint64_t found = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | control;
  return found != 0 || (non_ascii && (w & kHigh) != 0);
}

#if defined(__SSE2__)
// One bit for each of the 16 bytes at s that is a quote, a backslash or a
// control character, and (with `non_ascii`) each byte with its high bit set.
inline unsigned special_mask16(const char* s, bool non_ascii) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // min(v, 0x1F) == v exactly for the bytes up to 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i hit = _mm_or_si128(_mm_or_si128(quote, backslash), control);
  return static_cast<unsigned>(_mm_movemask_epi8(hit) | (non_ascii ? _mm_movemask_epi8(v) : 0));
}
#endif

// Where the first quote, backslash or control character of s[i, n) is (n
// when there is none); other bytes, non-ASCII ones included, pass.
inline std::size_t find_special(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const unsigned mask = special_mask16(s + i, false);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word_has_special(word, false)) break;
    i += 8;
  }
#endif
  while (i < n && !kSpecialInValidText[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

class ChunkScanner {
 public:
  ChunkScanner(std::string_view text, bool known_utf8)
      : s_(text), known_utf8_(known_utf8), special_(known_utf8 ? kSpecialInValidText : kSpecial) {}

  bool chunk(StreamChunk& out) {
    bool choices = false, usage = false;
    out.choices.clear();
    out.usage.reset();
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "choices") {
        if (choices || !choice_list(out.choices)) return false;
        choices = true;
      } else if (key == "usage") {
        if (usage) return false;
        usage = true;
        if (null()) {
          out.usage.reset();
        } else {
          StreamUsage u;
          if (!stream_usage(u)) return false;
          out.usage = std::move(u);
        }
      } else if (!skip_value(0)) {
        return false;
      }
    }
    if (!choices) return false;
    ws();
    return i_ == s_.size();
  }

  // The plain delta chunk, its texts as views; the text is known to be
  // well-formed UTF-8.
  bool delta_chunk(DeltaChunk& out) {
    bool choices = false, usage = false;
    out = DeltaChunk{};
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "choices") {
        // Exactly one choice: none (a usage chunk) or more are read in full.
        if (choices || !take('[') || !delta_choice(out) || !take(']')) return false;
        choices = true;
      } else if (key == "usage") {
        if (usage || !null()) return false;
        usage = true;
      } else if (!skip_value(0)) {
        return false;
      }
    }
    if (!choices) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  bool eof() const { return i_ >= s_.size(); }

  bool delta_choice(DeltaChunk& out) {
    bool delta = false, finish = false;
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "delta") {
        if (delta || !delta_object(out)) return false;
        delta = true;
      } else if (key == "finish_reason") {
        if (finish || !optional_raw(out.finish_reason)) return false;
        finish = true;
      } else if (!skip_value(0)) {
        return false;
      }
    }
    return delta;
  }

  bool delta_object(DeltaChunk& out) {
    return delta_fields(out.content, out.reasoning, &ChunkScanner::optional_raw);
  }

  // A delta's text fields, read by `read_text`; tool and function calls
  // only as absent, since their fragments go to the full reader.
  template <class Text>
  bool delta_fields(Text& content_out, Text& reasoning_out, bool (ChunkScanner::*read_text)(Text&)) {
    bool content = false, reasoning = false, tools = false, function = false, refusal = false;
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "content") {
        if (content || !(this->*read_text)(content_out)) return false;
        content = true;
      } else if (key == "reasoning_content") {
        if (reasoning || !(this->*read_text)(reasoning_out)) return false;
        reasoning = true;
      } else if (key == "tool_calls") {
        if (tools || !null()) return false;
        tools = true;
      } else if (key == "function_call") {
        if (function || !null()) return false;
        function = true;
      } else if (key == "refusal") {
        // A refusal's text goes to the full reader.
        if (refusal || !null()) return false;
        refusal = true;
      } else if (!skip_value(0)) {
        return false;
      }
    }
    return true;
  }

  bool optional_raw(DeltaText& out) {
    if (null()) return true;
    return raw_string(out);
  }

  // A string left as it stands, its escapes checked as string() checks them.
  bool raw_string(DeltaText& out) {
    ws();
    if (eof() || s_[i_] != '"') return false;
    const std::size_t open = ++i_;
    for (;;) {
      i_ = find_special(s_.data(), i_, s_.size());
      if (eof()) return false;
      const char c = s_[i_];
      if (c == '"') {
        out.raw = s_.substr(open, i_ - open);
        out.present = true;
        ++i_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      out.escaped = true;
      if (++i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          if (n >= 0xD800 && n <= 0xDFFF) {
            if (n > 0xDBFF || s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }


  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  bool take(char c) {
    ws();
    if (eof() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  bool begin_object() {
    if (!take('{')) return false;
    first_ = true;
    return true;
  }

  // 1: a key (its colon consumed), 0: the object's end, -1: anything else.
  // Keys with escapes are left to the full reader.
  int next_key(std::string_view& key) {
    ws();
    if (eof()) return -1;
    if (s_[i_] == '}') {
      ++i_;
      first_ = false;
      return 0;
    }
    if (!first_) {
      if (s_[i_] != ',') return -1;
      ++i_;
      ws();
    }
    first_ = false;
    if (eof() || s_[i_] != '"') return -1;
    const std::size_t start = ++i_;
    if (known_utf8_) {
      i_ = find_special(s_.data(), i_, s_.size());
    } else {
      while (i_ < s_.size() && !kSpecial[static_cast<unsigned char>(s_[i_])]) ++i_;
    }
    if (eof() || s_[i_] != '"') return -1;
    key = std::string_view(s_.data() + start, i_ - start);
    ++i_;
    return take(':') ? 1 : -1;
  }

  bool null() {
    ws();
    if (s_.size() - i_ < 4 || std::memcmp(s_.data() + i_, "null", 4) != 0) return false;
    const std::size_t after = i_ + 4;
    // "nullx" is no null; the caller then fails on it as a value.
    if (after < s_.size() && s_[after] != ',' && s_[after] != '}' && s_[after] != ']' && s_[after] != ' ' &&
        s_[after] != '\n' && s_[after] != '\t' && s_[after] != '\r')
      return false;
    i_ = after;
    return true;
  }

  // A string value, decoded; false for anything the full reader might
  // judge otherwise.
  bool string(std::string& out) {
    out.clear();
    return string_value(&out);
  }

  // Checks a string as string() does; `out`, when given, receives it decoded.
  bool string_value(std::string* out) {
    ws();
    if (eof() || s_[i_] != '"') return false;
    const std::size_t open = ++i_;
    bool wide = false;
    std::size_t run = i_;
    for (;;) {
      // Most of a string is plain: pass over it a block, then a table
      // lookup, at a time.
      if (known_utf8_) {
        i_ = find_special(s_.data(), i_, s_.size());
      } else {
        while (i_ + 8 <= s_.size()) {
          std::uint64_t word;
          std::memcpy(&word, s_.data() + i_, 8);
          if (word_has_special(word, true)) break;
          i_ += 8;
        }
        while (i_ < s_.size() && !special_[static_cast<unsigned char>(s_[i_])]) ++i_;
      }
      if (eof()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->append(s_.data() + run, i_ - run);
        const std::size_t close = i_++;
        // Escapes are ASCII, so the raw text is well-formed exactly when the
        // decoded one is.
        return !wide || known_utf8_ || core::is_valid_utf8(s_.substr(open, close - open));
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        wide = true;
        ++i_;
        continue;
      }
      // A backslash.
      if (out) out->append(s_.data() + run, i_ - run);
      if (++i_ >= s_.size()) return false;
      char plain = 0;
      switch (s_[i_++]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t n = 0;
          if (!hex4(n)) return false;
          if (n >= 0xD800 && n <= 0xDFFF) {
            // A pair: high then low, else the full reader fails.
            if (n > 0xDBFF || s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) core::append_utf8(*out, n);
          break;
        }
        default: return false;
      }
      if (plain != 0 && out) *out += plain;
      run = i_;
    }
  }

  bool hex4(std::uint32_t& n) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int h = -1;
      if (c >= '0' && c <= '9') h = c - '0';
      else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
      if (h < 0) return false;
      n = n * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    std::string v;
    if (!string(v)) return false;
    out = std::move(v);
    return true;
  }

  // A plain non-negative integer (no sign, fraction or exponent) up to `max`.
  bool unsigned_integer(std::uint64_t& out, std::uint64_t max) {
    ws();
    if (eof() || s_[i_] < '0' || s_[i_] > '9') return false;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
    std::uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = v;
    return true;
  }

  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!unsigned_integer(v, std::numeric_limits<std::uint32_t>::max())) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // Into `out` (empty), whose room is reused.
  bool choice_list(std::vector<StreamChoice>& out) {
    if (!take('[')) return false;
    std::vector<StreamChoice>& list = out;
    ws();
    if (!eof() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!stream_choice(list.emplace_back())) return false;
      ws();
      if (eof()) return false;
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
    return true;
  }

  bool stream_choice(StreamChoice& out) {
    bool delta = false, finish = false;
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "delta") {
        if (delta || !stream_delta(out.delta)) return false;
        delta = true;
      } else if (key == "finish_reason") {
        if (finish || !optional_string(out.finish_reason)) return false;
        finish = true;
      } else if (!skip_value(0)) {
        return false;
      }
      first_ = false;
    }
    return delta;
  }

  bool stream_delta(StreamDelta& out) {
    return delta_fields(out.content, out.reasoning_content, &ChunkScanner::optional_string);
  }

  bool stream_usage(StreamUsage& out) {
    bool prompt = false, completion = false, total = false, details = false;
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "prompt_tokens") {
        if (prompt || !u32(out.prompt_tokens)) return false;
        prompt = true;
      } else if (key == "completion_tokens") {
        if (completion || !u32(out.completion_tokens)) return false;
        completion = true;
      } else if (key == "total_tokens") {
        if (total || !u32(out.total_tokens)) return false;
        total = true;
      } else if (key == "completion_tokens_details") {
        if (details) return false;
        details = true;
        if (null()) {
          out.completion_tokens_details.reset();
        } else {
          CompletionTokensDetails d;
          if (!tokens_details(d)) return false;
          out.completion_tokens_details = d;
        }
      } else if (!skip_value(0)) {
        return false;
      }
    }
    return prompt && completion && total;
  }

  bool tokens_details(CompletionTokensDetails& out) {
    bool reasoning = false;
    if (!begin_object()) return false;
    std::string_view key;
    for (;;) {
      const int more = next_key(key);
      if (more < 0) return false;
      if (more == 0) break;
      if (key == "reasoning_tokens") {
        if (reasoning) return false;
        reasoning = true;
        if (null()) {
          out.reasoning_tokens.reset();
        } else {
          std::uint32_t v = 0;
          if (!u32(v)) return false;
          out.reasoning_tokens = v;
        }
      } else if (!skip_value(0)) {
        return false;
      }
    }
    return true;
  }

  // Passes over a value of a key not read here, checking its syntax as the
  // full reader does (or more strictly).
  bool skip_value(int depth) {
    if (depth > 32) return false;
    ws();
    if (eof()) return false;
    const char c = s_[i_];
    if (c == '"') return skip_string();
    if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '[') {
      ++i_;
      ws();
      if (!eof() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      for (;;) {
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eof()) return false;
        if (s_[i_] == ']') {
          ++i_;
          return true;
        }
        if (s_[i_] != ',') return false;
        ++i_;
      }
    }
    if (c == '{') {
      ++i_;
      const bool outer_first = first_;
      first_ = true;
      std::string_view key;
      for (;;) {
        const int more = next_key(key);
        if (more < 0) return false;
        if (more == 0) break;
        if (!skip_value(depth + 1)) return false;
      }
      first_ = outer_first;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (s_.size() - i_ < word.size() || std::memcmp(s_.data() + i_, word.data(), word.size()) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool skip_string() { return string_value(nullptr); }

  bool skip_number() {
    if (s_[i_] == '-') ++i_;
    if (eof()) return false;
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      if (eof() || s_[i_] < '0' || s_[i_] > '9') return false;
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof() || s_[i_] < '0' || s_[i_] > '9') return false;
      while (!eof() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool first_ = true;  // no member read yet in the innermost open object
  const bool known_utf8_;
  const std::array<bool, 256>& special_;
};

// The four hex digits at `p`, known to be there.
std::uint32_t hex_value(const char* p) {
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    const std::uint32_t h = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                     : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
    n = n * 16 + h;
  }
  return n;
}

// Whether a[0, n) and b[0, n) hold the same bytes; in line, for the short
// runs compared once a line.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const auto block_equal = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
    };
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16)
      if (!block_equal(at)) return false;
    // The last bytes as one block ending at n (it overlaps the one before).
    return at == n || block_equal(n - 16);
  }
#endif
  return std::memcmp(a, b, n) == 0;
}

// The escape that starts at s[i] (a backslash), checked as the scanner
// checks it: its length, or 0 when it is none or does not end within s.
std::size_t escape_length(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  const auto hex4 = [&](std::size_t at) {
    if (at + 4 > s.size()) return false;
    for (std::size_t k = at; k < at + 4; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
    return true;
  };
  if (!hex4(i + 2)) return 0;
  const std::uint32_t n = hex_value(s.data() + i + 2);
  if (n < 0xD800 || n > 0xDFFF) return 6;
  // A pair: high then low, as the scanner wants it.
  if (n > 0xDBFF || s.substr(i + 6, 2) != "\\u" || !hex4(i + 8)) return 0;
  const std::uint32_t low = hex_value(s.data() + i + 8);
  return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// Where the closing quote of the string body that starts at s[i] is, with
// its escapes and its bytes checked as the scanner and core::is_valid_utf8 check
// them, in one pass; npos when the body is not one, or does not end before n.
// `escaped` tells whether it holds an escape.
std::size_t string_body_end(const char* s, std::size_t i, std::size_t n, bool& escaped) {
  for (;;) {
    bool found = false;
#if defined(__SSE2__)
    while (i + 16 <= n) {
      // Non-ASCII bytes stop the block too: their sequences are checked here.
      const unsigned mask = special_mask16(s + i, true);
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(mask));
        found = true;
        break;
      }
      i += 16;
    }
#endif
    // Byte by byte only near the end, where no whole block is left.
    if (!found) {
      while (i < n && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
      if (i >= n) return std::string_view::npos;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i;
    if (c == '\\') {
      const std::size_t len = escape_length(std::string_view(s, n), i);
      if (len == 0) return std::string_view::npos;
      escaped = true;
      i += len;
    } else if (c < 0x20) {
      return std::string_view::npos;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
    } else {
      const core::Utf8Char ch = core::decode_utf8(std::string_view(s, n), i);
      if (!ch.ok) return std::string_view::npos;
      i += ch.len;
    }
  }
}

}  // namespace

void DeltaLayout::learn(std::string_view text, const DeltaChunk& chunk) {
  if (chunk.finish_reason.present || chunk.content.present == chunk.reasoning.present) return;
  const DeltaText& varying = chunk.content.present ? chunk.content : chunk.reasoning;
  const auto begin = static_cast<std::size_t>(varying.raw.data() - text.data());
  prefix_.assign(text.substr(0, begin));
  suffix_.assign(text.substr(begin + varying.raw.size()));
  line_prefix_.assign("data: ").append(prefix_);
  member_ = chunk.content.present ? Member::Content : Member::Reasoning;
}

DeltaLayout::Member DeltaLayout::match_line(const char* line, const char* end, DeltaText& out,
                                            const char** next) const {
  const auto n = static_cast<std::size_t>(end - line);
  if (member_ == Member::None || n < line_prefix_.size() + suffix_.size() + 1 ||
      !same_bytes(line, line_prefix_.data(), line_prefix_.size()))
    return Member::None;
  bool escaped = false;
  const std::size_t close = string_body_end(line, line_prefix_.size(), n, escaped);
  if (close == std::string_view::npos || n - close < suffix_.size() + 1 ||
      !same_bytes(line + close, suffix_.data(), suffix_.size()))
    return Member::None;
  // The line must end right there, as a line that needs no trimming.
  std::size_t after = close + suffix_.size();
  if (line[after] == '\r' && after + 1 < n) ++after;
  if (line[after] != '\n') return Member::None;
  out.raw = std::string_view(line + line_prefix_.size(), close - line_prefix_.size());
  out.present = true;
  out.escaped = escaped;
  *next = line + after + 1;
  return member_;
}

DeltaLayout::Member DeltaLayout::match(std::string_view text, DeltaText& out) const {
  if (member_ == Member::None || text.size() < prefix_.size() + suffix_.size()) return Member::None;
  if (!same_bytes(text.data(), prefix_.data(), prefix_.size()) ||
      !same_bytes(text.data() + text.size() - suffix_.size(), suffix_.data(), suffix_.size()))
    return Member::None;
  // The bytes between must be a whole string body: its closing quote is
  // the first byte of the suffix.
  const std::string_view raw = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
  bool escaped = false;
  for (std::size_t i = 0;;) {
    i = find_special(raw.data(), i, raw.size());
    if (i == raw.size()) break;
    if (raw[i] != '\\') return Member::None;
    const std::size_t len = escape_length(raw, i);
    if (len == 0) return Member::None;
    escaped = true;
    i += len;
  }
  // The bytes around it are those of a line found well-formed, and quotes
  // delimit it: the line is well-formed exactly when the text is.
  if (!core::is_valid_utf8(raw)) return Member::None;
  // Member by member: a whole-struct copy through the stack stalls on its
  // partly forwarded stores.
  out.raw = raw;
  out.present = true;
  out.escaped = escaped;
  return member_;
}

bool read_delta_chunk(std::string_view text, DeltaChunk& out) { return ChunkScanner(text, true).delta_chunk(out); }

void append_delta_text(std::string& out, const DeltaText& text) {
  std::string_view raw = text.raw;
  if (!text.escaped) {
    out.append(raw);
    return;
  }
  // The escapes were checked when the text was read.
  for (;;) {
    const std::size_t slash = raw.find('\\');
    out.append(raw.substr(0, slash));
    if (slash == std::string_view::npos) return;
    const char kind = raw[slash + 1];
    raw.remove_prefix(slash + 2);
    switch (kind) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t n = hex_value(raw.data());
        raw.remove_prefix(4);
        if (n >= 0xD800 && n <= 0xDBFF) {
          const std::uint32_t low = hex_value(raw.data() + 2);
          raw.remove_prefix(6);
          n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        core::append_utf8(out, n);
        break;
      }
      default: out += kind; break;  // '"', '\\' and '/' stand for themselves
    }
  }
}

std::optional<StreamChunk> read_common_stream_chunk(std::string_view text) {
  StreamChunk out;
  if (!read_common_stream_chunk_into(text, out, false)) return std::nullopt;
  return out;
}

bool read_common_stream_chunk_into(std::string_view text, StreamChunk& out, bool known_utf8) {
  return ChunkScanner(text, known_utf8).chunk(out);
}

}  // namespace velmor::llm_client::detail
