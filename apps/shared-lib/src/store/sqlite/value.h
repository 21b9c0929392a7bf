#pragma once
// One SQLite value: the stored value of a result column or a bound parameter.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::store {

using Bytes = std::vector<std::uint8_t>;

// SQLite's five storage classes.
enum class StorageClass { Null, Integer, Real, Text, Blob };

// "NULL", "INTEGER", "REAL", "TEXT" or "BLOB".
const char* storage_class_name(StorageClass c);

class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  // An absent optional binds NULL.
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  StorageClass storage_class() const { return static_cast<StorageClass>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Each accessor requires the matching storage class.
  std::int64_t integer() const { return std::get<1>(v_); }
  double real() const { return std::get<2>(v_); }
  const std::string& text() const { return std::get<3>(v_); }
  const Bytes& blob() const { return std::get<4>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v_;
};

// Readers of a fetched column that take NULL or another storage class as
// absent (text) or zero (numbers).
inline std::optional<std::string> text_at(const Value& v) {
  if (v.storage_class() == StorageClass::Text) return v.text();
  return std::nullopt;
}
inline std::int64_t int_at(const Value& v) {
  return v.storage_class() == StorageClass::Integer ? v.integer() : 0;
}
// An integer column reads as its value too.
inline double real_at(const Value& v) {
  if (v.storage_class() == StorageClass::Real) return v.real();
  if (v.storage_class() == StorageClass::Integer) return static_cast<double>(v.integer());
  return 0.0;
}

// Bound parameters of one statement, in placeholder order.
using Params = std::vector<Value>;

}  // namespace velmor::store
