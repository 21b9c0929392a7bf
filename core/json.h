#pragma once
// Strict JSON text parsing and the dump helpers.
//
// The parser accepts exactly one JSON value followed by white space only.
// Objects and arrays may nest at most 127 levels deep. In an object that
// repeats a key the last value wins (records, which reject repeated keys,
// are read with core/json_record.h). Failures read like
// "expected value at line 1 column 1"; line and column are 1-based.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_fwd.h"
#include "core/result.h"

namespace velmor::core::json {

Result<nlohmann::json> parse(std::string_view text);

// Compact with indent -1, otherwise pretty-printed with that many spaces.
// Non-ASCII text stays UTF-8; invalid UTF-8 becomes U+FFFD instead of failing.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);
// Dumps with the keys of every object in ascending byte order.
std::string dump_sorted(const nlohmann::ordered_json& value, int indent = -1);

// A 32-bit float as the double whose shortest text is the float's shortest
// text (0.7f becomes 0.7, not 0.699999988079071). Non-finite stays non-finite.
double f32_to_double(float value);
// A 32-bit float as a JSON number in its shortest form, or null when not finite.
nlohmann::json f32_value(float value);
// A double as a JSON number, or null when not finite.
nlohmann::json f64_value(double value);

}  // namespace velmor::core::json
