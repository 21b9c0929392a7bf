#pragma once
// Internal to the JSON reader: the wording of values in error messages.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_source.h"

namespace velmor::core::json::detail {

// A double as "5.0", "0.7", "1e20", "1e-7": shortest digits, a decimal point
// when written without exponent.
std::string float_text(double value);
// A string in double quotes with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quoted(std::string_view text);
// "integer `5`" or "floating point `5.0`".
std::string describe_number(const Number& number);
// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`"
// ("there are no variants" for none).
std::string expected_one_of(const std::vector<std::string>& names);

}  // namespace velmor::core::json::detail
