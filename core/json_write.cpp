/*
 * Turns JSON values into text and floating-point numbers into JSON values, with NaN and infinities
 * becoming null.
 */
#include <charconv>
#include <cmath>

#include "core/json.h"

namespace velmor::core::json {

std::string dump(const nlohmann::json& value, int indent) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_sorted(const nlohmann::ordered_json& value, int indent) {
  // Converting to nlohmann::json is what sorts the keys, at every nesting level.
  return dump(nlohmann::json(value), indent);
}

// Goes through the shortest decimal text that identifies the float, so 0.1f becomes 0.1; a plain
// cast would print as 0.10000000149011612.
double f32_to_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

nlohmann::json f32_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return f32_to_double(value);
}

nlohmann::json f64_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace velmor::core::json
