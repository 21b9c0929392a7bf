/*
 * Numbers, strings and whole JSON values are turned into the short phrases that the reader puts
 * into its errors. The two describe functions choose the wording by kind and hand the details to
 * float_text and debug_quoted. No function here keeps state or reads from a source.
 */
#include "core/json_messages.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace velmor::core::json::detail {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.7 gives "7e-01".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e±xx": collect the digits and the exponent of the last one.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  // For 1234.5, sci is "1.2345e+03": digits "12345", length 5, exp10 3, so k = -1 and kk = 4, the
  // number of digits before the decimal point.
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Whole numbers below 1e16 are written out: 1e15 has k = 15 and kk = 16 and gets 15 zeros, while
  // 1e16 has kk = 17 and takes the exponent form. Zero has digits "0" and kk = 1, which gives
  // "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so kk is less than length and at least one digit follows the point:
    // 1234.5 splits into "1234" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk = -3, so three zeros go between the point and the digits. The
    // smallest power of ten written this way is 1e-5, with kk = -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // With one digit before the point the exponent is kk - 1: 1.5e20 has kk = 21.
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    // C1 control characters arrive as two bytes.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        code = d;
        ++i;
      }
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", code);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::U64: return "integer `" + std::to_string(number.u) + "`";
    case Number::I64: return "integer `" + std::to_string(number.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + float_text(number.f) + "`";
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case T::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case T::array:
    case T::binary: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

std::string expected_one_of(const std::vector<std::string>& names) {
  auto q = [](const std::string& n) { return "`" + n + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "expected " + q(names[0]);
  if (names.size() == 2) return "expected " + q(names[0]) + " or " + q(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

}  // namespace velmor::core::json::detail
