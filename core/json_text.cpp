// The text side of the reader. Positions follow one rule: an error raised
// while looking at the next character names that character's column; an
// error raised after consuming a character names the column of the last
// character consumed. Columns count bytes from 1; line feeds start new lines.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/json.h"
#include "core/json_messages.h"
#include "core/json_source.h"
#include "core/text.h"

namespace velmor::core::json::detail {
namespace {

// Counts down per open object or array; reaching zero fails, so the 128th
// level is the first refused.
constexpr int kDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit, which hex4() turns into "invalid escape". Both
// letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number's value is at least 1 in magnitude, read from its text
// alone: the place of its first significant digit plus its exponent.
bool at_least_one(std::string_view text) {
  // The sign plays no part in the magnitude. For -0.0025e3 the loop below counts two fraction
  // zeros and no integer digits, the exponent is 3, and the order comes to -3 + 3 = 0, so the
  // answer is true (the value is -2.5).
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long lead = 0;   // integer digits from the first significant one
  long zeros = 0;  // fraction zeros before the first significant digit
  bool significant = false;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    if (!significant && text[i] == '0') {
      if (fraction) ++zeros;
      continue;
    }
    significant = true;
    if (!fraction) ++lead;
  }
  long exponent = 0;
  bool negative_exponent = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
  }
  // The power of ten of the first significant digit: 250 has three integer digits and gives 2,
  // while 0.0025 has two fraction zeros and gives -3.
  const long order = lead > 0 ? lead - 1 : -(zeros + 1);
  return order + (negative_exponent ? -exponent : exponent) >= 0;
}

// The value of a number whose text is already checked, in any locale. Out of
// range it is infinity when too large and zero when too small (what strtod
// answers there).
double number_value(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow and underflow with the same code and leaves `value` untouched, so
  // the text itself has to tell them apart: 1e400 becomes infinity, 1e-400 becomes zero. Infinity
  // is what scan_number() later refuses as out of range.
  if (ec != std::errc::result_out_of_range) return value;
  const double limit = at_least_one(text) ? HUGE_VAL : 0.0;
  return text.starts_with('-') ? -limit : limit;
}

// A cursor over text it does not own. first_ has one entry per open level and depth_left_ falls by
// one for each, so open() and close() must change the two together. Read methods for scalars trust
// that the caller has looked at the first character through peek() and do not test for the end of
// the text before using it.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  Status finish() {
    skip_whitespace();
    if (!eof()) return peek_error("trailing characters");
    return {};
  }

  // Judges by the first character alone and consumes only white space. `nul` is therefore still
  // announced as Null, and read_null() is what finds the misspelling.
  Result<Type> peek() override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n': return Type::Null;
      case 't':
      case 'f': return Type::Bool;
      case '"': return Type::String;
      case '[': return Type::Array;
      case '{': return Type::Object;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return Type::Number;
        return peek_error("expected value");
    }
  }

  // A scalar is consumed so that its value can go into the message; if it is malformed, its own
  // syntax error is returned instead of the type error. Arrays and objects are left unread, so the
  // position then names their opening bracket.
  Error invalid_type(std::string_view expected) override {
    skip_whitespace();
    if (eof()) return peek_error("expected value");
    std::string found;
    switch (s_[i_]) {
      case 'n': {
        Status st = read_null();
        if (!st.ok()) return std::move(st).error();
        found = "null";
        break;
      }
      case 't':
      case 'f': {
        auto b = read_bool();
        if (!b.ok()) return std::move(b).error();
        found = *b ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        auto s = read_string();
        if (!s.ok()) return std::move(s).error();
        found = "string " + debug_quoted(*s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (s_[i_] != '-' && !is_digit(s_[i_])) return peek_error("expected value");
        auto n = read_number();
        if (!n.ok()) return std::move(n).error();
        found = describe_number(*n);
      }
    }
    return peek_error("invalid type: " + found + ", expected " + std::string(expected));
  }

  Error fail(std::string message) override { return peek_error(std::move(message)); }

  void skip_whitespace() override {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }

  bool is_text() const override { return true; }

  // The first letter is passed without a check, because peek() or the caller's own switch has
  // already seen it.
  Status read_null() override {
    ++i_;
    return ident("ull");
  }

  Result<bool> read_bool() override {
    // Only 't' is tested; any other letter is taken as the start of `false` and fails in ident()
    // if it is not.
    bool value = s_[i_] == 't';
    ++i_;
    VELMOR_TRY(ident(value ? "rue" : "alse"));
    return value;
  }

  Result<Number> read_number() override { return scan_number(true); }

  Result<std::string> read_string() override {
    ++i_;
    return scan_string(true);
  }

  // Calls itself for each element and member. The limit enforced in open() also bounds this
  // recursion, since every nested call passes through begin_array() or begin_object() first. The
  // three number kinds are stored as they come, so an integer that fits in 64 bits does not pass
  // through a double.
  Result<nlohmann::json> read_any() override {
    VELMOR_ASSIGN_OR_RETURN(Type type, peek());
    switch (type) {
      case Type::Null: VELMOR_TRY(read_null()); return nlohmann::json(nullptr);
      case Type::Bool: {
        VELMOR_ASSIGN_OR_RETURN(bool b, read_bool());
        return nlohmann::json(b);
      }
      case Type::Number: {
        VELMOR_ASSIGN_OR_RETURN(Number n, read_number());
        if (n.kind == Number::U64) return nlohmann::json(n.u);
        if (n.kind == Number::I64) return nlohmann::json(n.i);
        return nlohmann::json(n.f);
      }
      case Type::String: {
        VELMOR_ASSIGN_OR_RETURN(std::string s, read_string());
        return nlohmann::json(std::move(s));
      }
      case Type::Array: {
        VELMOR_TRY(begin_array());
        nlohmann::json out = nlohmann::json::array();
        while (true) {
          VELMOR_ASSIGN_OR_RETURN(bool more, next_element());
          if (!more) break;
          VELMOR_ASSIGN_OR_RETURN(nlohmann::json v, read_any());
          out.push_back(std::move(v));
        }
        VELMOR_TRY(end_array());
        return out;
      }
      case Type::Object: break;
    }
    VELMOR_TRY(begin_object());
    nlohmann::json out = nlohmann::json::object();
    std::string key;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, next_key(key));
      if (!more) break;
      VELMOR_TRY(colon());
      VELMOR_ASSIGN_OR_RETURN(nlohmann::json v, read_any());
      out[key] = std::move(v);  // a repeated key keeps the last value
    }
    VELMOR_TRY(end_object());
    return out;
  }

  Status begin_object() override { return open(); }

  // Needs an open object, as it reads first_.back(). The closing brace is seen but not consumed;
  // end_object() does that and closes the level. On true, the cursor stands just after the key's
  // closing quote, so colon() has to come next.
  Result<bool> next_key(std::string& key) override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing an object");
    if (s_[i_] == '}') return false;
    // The first member needs no comma and each later one does. With `{,` the comma is not skipped
    // and fails below as a key that is not a string; with `{"a":1,}` the comma is skipped and the
    // brace after it gives "trailing comma".
    if (first_.back()) {
      first_.back() = false;
    } else if (s_[i_] == ',') {
      ++i_;
      skip_whitespace();
    } else {
      return peek_error("expected `,` or `}`");
    }
    if (eof()) return peek_error("EOF while parsing a value");
    if (s_[i_] == '"') {
      ++i_;
      VELMOR_ASSIGN_OR_RETURN(key, scan_string(true));
      return true;
    }
    if (s_[i_] == '}') return peek_error("trailing comma");
    return peek_error("key must be a string");
  }

  Status colon() override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing an object");
    if (s_[i_] != ':') return peek_error("expected `:`");
    ++i_;
    return {};
  }

  Status end_object() override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing an object");
    if (s_[i_] == ',') return peek_error("trailing comma");
    if (s_[i_] != '}') return peek_error("trailing characters");
    ++i_;
    close();
    return {};
  }

  Status begin_array() override { return open(); }

  // True leaves the cursor on the first character of the element, past the comma and white space;
  // the caller must then consume exactly one value. False leaves the `]` for end_array().
  Result<bool> next_element() override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing a list");
    if (s_[i_] == ']') return false;
    if (first_.back()) {
      first_.back() = false;
    } else if (s_[i_] == ',') {
      ++i_;
      skip_whitespace();
    } else {
      return peek_error("expected `,` or `]`");
    }
    if (eof()) return peek_error("EOF while parsing a value");
    if (s_[i_] == ']') return peek_error("trailing comma");
    return true;
  }

  Status end_array() override {
    skip_whitespace();
    if (eof()) return peek_error("EOF while parsing a list");
    // Reached when a caller stops asking for elements before next_element() has returned false.
    // The comma is consumed first so that the error names what follows it: `]` means a trailing
    // comma, anything else means leftover elements.
    if (s_[i_] == ',') {
      ++i_;
      skip_whitespace();
      if (!eof() && s_[i_] == ']') return peek_error("trailing comma");
      return peek_error("trailing characters");
    }
    if (s_[i_] != ']') return peek_error("trailing characters");
    ++i_;
    close();
    return {};
  }

  // Passes over one value of any depth without building it; the syntax is
  // still checked, the nesting limit is not.
  Status skip_value() override {
    // An explicit stack in place of recursion, so deep nesting costs heap and not call stack. The
    // name hides the member open(), and neither first_ nor depth_left_ changes during a skip.
    std::vector<char> open;  // '[' or '{' per level
    while (true) {
      // One value.
      skip_whitespace();
      if (eof()) return peek_error("EOF while parsing a value");
      char c = s_[i_];
      bool opened = false;
      if (c == 'n') {
        ++i_;
        VELMOR_TRY(ident("ull"));
      } else if (c == 't') {
        ++i_;
        VELMOR_TRY(ident("rue"));
      } else if (c == 'f') {
        ++i_;
        VELMOR_TRY(ident("alse"));
      } else if (c == '"') {
        ++i_;
        VELMOR_TRY(scan_string(false));
      } else if (c == '-' || is_digit(c)) {
        VELMOR_TRY(scan_number(false));
      } else if (c == '[') {
        ++i_;
        skip_whitespace();
        // An empty array is a finished value and is never pushed. If the text ends right after
        // `[`, the level is pushed and the next turn of the loop reports the end of the text.
        if (!eof() && s_[i_] == ']') {
          ++i_;
        } else {
          open.push_back('[');
          opened = true;
        }
      } else if (c == '{') {
        ++i_;
        skip_whitespace();
        if (eof()) return peek_error("EOF while parsing an object");
        if (s_[i_] == '}') {
          ++i_;
        } else {
          // Key and colon are passed before the level is pushed, so the outer loop always starts
          // at a value. For `{"a":[1,2]}` the stack grows to `{[`, the comma leads back for the 2,
          // then `]` and `}` empty it and the skip ends.
          VELMOR_TRY(skip_key());
          open.push_back('{');
          opened = true;
        }
      } else {
        return peek_error("expected value");
      }
      if (opened) continue;
      // Close finished levels until one wants another member.
      while (true) {
        // An empty stack means the value asked for is complete. A lone scalar gets here at once,
        // and the cursor stays right behind it.
        if (open.empty()) return {};
        skip_whitespace();
        bool list = open.back() == '[';
        if (eof()) return peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
        char d = s_[i_];
        if (d == (list ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (d != ',') return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        skip_whitespace();
        if (!eof() && s_[i_] == (list ? ']' : '}')) return peek_error("trailing comma");
        if (!list) {
          if (eof()) return peek_error("EOF while parsing a value");
          VELMOR_TRY(skip_key());
        }
        break;
      }
    }
  }

  Mark mark() const override {
    Mark m;
    m.offset = i_;
    m.levels = first_.size();
    m.depth_left = depth_left_;
    return m;
  }

  void reset(const Mark& m) override {
    i_ = m.offset;
    // Drops the levels opened since the mark. The allowance below must go back with them, or later
    // close() calls would no longer match the opens that were counted.
    first_.resize(m.levels);
    depth_left_ = m.depth_left;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }

  std::string where(std::size_t index) const {
    std::string_view before = s_.substr(0, index);
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1 + static_cast<std::size_t>(
                               std::count(before.begin(), before.begin() + line_start, '\n'));
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  // After consuming: the column of the last character consumed.
  Error error(std::string message) const {
    return Error(message + where(i_), ErrorKind::Parse);
  }
  // While looking ahead: the column of the next character.
  Error peek_error(std::string message) const {
    // At the end of the text there is no next character, so the clamp names the last one. Empty
    // text gives column 0.
    return Error(message + where(std::min(s_.size(), i_ + 1)), ErrorKind::Parse);
  }

  Status open() {
    // The count starts at 128, so 127 levels leave 1 and the next one reaches 0. The check comes
    // before the bracket is consumed, so the error points at that bracket. Which bracket it is
    // goes unchecked here.
    if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
    ++i_;
    first_.push_back(true);
    return {};
  }
  void close() {
    first_.pop_back();
    ++depth_left_;
  }

  // Takes what is left of a word after its first letter. Each character is consumed before it is
  // compared, so the error names the wrong one: column 3 for `nux`. What follows the word is not
  // looked at; `nullx` passes here and fails at the next separator or in finish().
  Status ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (eof()) return error("EOF while parsing a value");
      if (s_[i_++] != *p) return error("expected ident");
    }
    return {};
  }

  // The caller must have ruled out the end of the text, since the first character is read without
  // a test.
  Status skip_key() {
    if (s_[i_] != '"') return peek_error("key must be a string");
    ++i_;
    VELMOR_TRY(scan_string(false));
    return colon();
  }

  // With decode false the string is only checked and passed over.
  Result<std::string> scan_string(bool decode) {
    std::string out;
    // Start of the plain bytes not yet copied. They are appended in one piece when a quote or a
    // backslash ends the run, and a new run starts after each escape.
    std::size_t run = i_;
    while (true) {
      if (eof()) return error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        if (decode) out.append(s_.substr(run, i_ - run));
        ++i_;
        // Checked once over the whole decoded string, after the closing quote is consumed, so the
        // error names the column of that quote. A string that is only passed over skips this
        // check.
        if (decode && !is_valid_utf8(out)) return error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        if (decode) out.append(s_.substr(run, i_ - run));
        ++i_;
        VELMOR_TRY(escape(out, decode));
        run = i_;
        continue;
      }
      // char may be signed; without the cast, bytes from 0x80 up in UTF-8 text would count as
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
    }
  }

  // Starts just after the backslash. Short escapes are appended even when `decode` is false, which
  // does no harm because the callers that skip discard the string.
  Status escape(std::string& out, bool decode) {
    if (eof()) return error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return error("invalid escape");
    }
    VELMOR_ASSIGN_OR_RETURN(std::uint32_t n, hex4());
    // A passed-over string need not pair its surrogates.
    if (!decode) return {};
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return {};
    }
    for (char want : {'\\', 'u'}) {
      if (eof()) return error("EOF while parsing a string");
      if (s_[i_++] != want) return error("unexpected end of hex escape");
    }
    VELMOR_ASSIGN_OR_RETURN(std::uint32_t low, hex4());
    if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
    return {};
  }

  Result<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) {
      // With fewer than four characters left, the cursor moves to the end so that the error names
      // the last column.
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_++]);
      if (h < 0) return error("invalid escape");
      n = n * 16 + static_cast<std::uint32_t>(h);
    }
    return n;
  }

  // Integers that fit come back exact; a fraction, an exponent, a negative
  // zero or an integer beyond 64 bits comes back as a double.
  Result<Number> scan_number(bool compute) {
    std::size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (eof()) return error("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t mag = 0;
    bool overflow = false;
    if (c == '0') {
      // A leading zero must stand alone before the fraction or exponent: `0.5` passes, `01` is
      // refused at the 1.
      if (!eof() && is_digit(s_[i_])) return peek_error("invalid number");
    } else if (is_digit(c)) {
      mag = static_cast<std::uint64_t>(c - '0');
      while (!eof() && is_digit(s_[i_])) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests whether mag * 10 + d would pass UINT64_MAX without computing it.
        // 18446744073709551615 still fits; with a final 6 the limit drops to 1844674407370955160,
        // one below `mag`, and the flag is set. The remaining digits are then only passed over,
        // and the value is read again from the text as a double.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    bool is_float = overflow;
    if (!eof() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (!eof() && is_digit(s_[i_])) {
        ++i_;
        digit = true;
      }
      if (!digit) return peek_error(eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) return error("EOF while parsing a value");
      // Consumed before the test, so that error() names the offending character.
      if (!is_digit(s_[i_++])) return error("invalid number");
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    Number n;
    // A skipped number is checked for syntax only, so 1e999 passes here though reading it would
    // fail.
    if (!compute) return n;
    if (!is_float) {
      if (!negative) {
        n.kind = Number::U64;
        n.u = mag;
        return n;
      }
      // The bound is 2^63, the magnitude of INT64_MIN, so -9223372036854775808 stays exact and one
      // below it becomes a double. Zero is left out because an integer cannot hold the sign of -0.
      if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::I64;
        // Subtracting in unsigned arithmetic wraps to the right bit pattern even for 2^63, which
        // could not be negated as a signed value.
        n.i = static_cast<std::int64_t>(0 - mag);
        return n;
      }
    }
    n.kind = Number::F64;
    n.f = number_value(s_.substr(start, i_ - start));
    if (std::isinf(n.f)) return error("number out of range");
    return n;
  }

  std::string_view s_;
  // Byte offset of the next character not yet consumed.
  std::size_t i_ = 0;
  int depth_left_ = kDepth;
  std::vector<bool> first_;  // per open level: no member read yet
};

}  // namespace

// `fn` must consume exactly one value: its own error is returned first, and only after success
// does finish() refuse anything but white space behind it. The source lives for this call only, so
// `fn` must not keep the reference.
Status read_text(std::string_view text, const std::function<Status(Source&)>& fn) {
  TextSource source(text);
  VELMOR_TRY(fn(source));
  return source.finish();
}

}  // namespace velmor::core::json::detail

namespace velmor::core::json {

// A value that was read in full is still dropped when other characters follow it, because `out` is
// returned only after read_text() succeeds. Empty text is an error, not a null value.
Result<nlohmann::json> parse(std::string_view text) {
  nlohmann::json out;
  VELMOR_TRY(detail::read_text(text, [&out](detail::Source& s) -> Status {
    VELMOR_ASSIGN_OR_RETURN(out, s.read_any());
    return {};
  }));
  return out;
}

}  // namespace velmor::core::json
