/*
 * Converts bytes to and from URL escapes and base64, and to hex. The two base64 variants share
 * encode64 and decode64, differing in the alphabet passed in and in whether padding is written or
 * required. Base64 decoding is strict and reports the first problem as a Parse error, whereas
 * percent-decoding can't fail and copies malformed escapes through. The form functions add the
 * plus-for-space rule on top of the percent rules.
 */
#include "core/encoding.h"

#include "core/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace velmor::core {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  // High half first: '/' is 0x2F, so it becomes "%2F".
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0F]);
}

// Returns -1 for a character that is not a hex digit; both cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 24 bits and then four 6-bit indexes: "Man" is 0x4D616E and gives "TWFu".
// One or two bytes left over give two or three symbols, filled up with "=" if pad is set.
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
  // neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24-bit group, so the second symbol holds its last two bits
    // and four zero bits: "M" gives "TQ==".
    const std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Error b64_error(std::string message) { return Error(std::move(message), ErrorKind::Parse); }

Result<std::string> decode64(std::string_view text, const char* alphabet, bool padded) {
  // Maps each byte value to its 6-bit index, with -1 for bytes outside the alphabet. "=" is among
  // those, so one in the middle of the text is an invalid symbol.
  std::array<int, 256> value;
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;

  // Every character before the padding must be in the alphabet.
  for (std::size_t k = 0; k < data_len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (value[c] < 0) return b64_error(fmt::format("Invalid symbol {}, offset {}.", c, k));
  }
  // A lone symbol after the full groups carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return b64_error("Invalid input length.");
  // With padding, symbols and "=" together must fill groups of four: "TQ==" passes, "TQ=" and
  // "TWFu====" do not.
  if (padded ? (pad_len > 2 || (data_len + pad_len) % 4 != 0 || (data_len % 4 == 0 && pad_len > 0))
             : pad_len > 0)
    return b64_error("Invalid padding.");

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data_len; ++k) {
    // Old bits may shift out of the top of acc, which is harmless: at most 6 bits are pending
    // before this step, and bytes are taken from the low end.
    acc = (acc << 6) | static_cast<std::uint32_t>(value[static_cast<unsigned char>(text[k])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over from the last character must be zero, or two texts
  // would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: R is 17, binary 010001, and its low four bits belong to no byte. Only
    // "TQ==" decodes to "M".
    const std::size_t last = data_len - 1;
    return b64_error(fmt::format("Invalid last symbol {}, offset {}.",
                                 static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view also_keep) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // "%" is escaped too unless also_keep lists it, which lets percent_decode restore the input.
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || also_keep.find(ch) != std::string_view::npos)
      out.push_back(ch);
    else append_escape(out, c);
  }
  return out;
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A literal "+" is not kept but becomes "%2B", so it can't be confused with a space. "~" is
    // escaped here, unlike in percent_encode.
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(ch);
    else if (c == ' ') out.push_back('+');
    else append_escape(out, c);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Skips the digits so that the output is not decoded again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  // Must come before percent-decoding; otherwise a "+" that was written as "%2B" would turn into a
  // space.
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode(spaced));
}

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) { return decode64(text, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kUrlSafe, false); }

Result<std::string> base64url_decode(std::string_view text) { return decode64(text, kUrlSafe, false); }

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0x0F]);
  }
  return out;
}

}  // namespace velmor::core
