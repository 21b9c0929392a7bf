#pragma once
// Internal to the record reader: one cursor interface over either JSON text
// (with positions, a nesting limit and duplicate keys visible) or an already
// parsed nlohmann::json value. Only core/json_record.h and its sources use it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace velmor::core::json::detail {

enum class Type { Null, Bool, Number, String, Array, Object };

struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Reading follows the value structure: peek() tells the type of the next
// value, one read_* or begin_* consumes it. On a type mismatch the caller
// returns invalid_type(), which (for text) consumes the scalar it names.
class Source {
 public:
  virtual ~Source() = default;

  virtual Result<Type> peek() = 0;
  virtual Error invalid_type(std::string_view expected) = 0;
  // An error of the reader's own at the current place (text: with position).
  virtual Error fail(std::string message) = 0;
  virtual void skip_whitespace() = 0;
  // True when reading text (positions, nesting limit, duplicate keys visible).
  virtual bool is_text() const = 0;

  virtual Status read_null() = 0;
  virtual Result<bool> read_bool() = 0;
  virtual Result<Number> read_number() = 0;
  virtual Result<std::string> read_string() = 0;
  virtual Result<nlohmann::json> read_any() = 0;

  virtual Status begin_object() = 0;
  // False at the end of the object; the value follows after colon().
  virtual Result<bool> next_key(std::string& key) = 0;
  virtual Status colon() = 0;
  virtual Status skip_value() = 0;
  virtual Status end_object() = 0;

  virtual Status begin_array() = 0;
  virtual Result<bool> next_element() = 0;
  // Also fails when elements are left over.
  virtual Status end_array() = 0;

  // Rewinding, for readers that look ahead in an object.
  struct Mark {
    std::size_t offset = 0;   // text: byte offset
    std::size_t levels = 0;   // open objects and arrays
    int depth_left = 0;       // text: nesting still allowed
    const void* value = nullptr;  // parsed value: the current node
  };
  virtual Mark mark() const = 0;
  virtual void reset(const Mark& m) = 0;
};

// Runs fn over a text source and requires only white space after the value.
Status read_text(std::string_view text, const std::function<Status(Source&)>& fn);
Status read_json(const nlohmann::json& value, const std::function<Status(Source&)>& fn);

}  // namespace velmor::core::json::detail
