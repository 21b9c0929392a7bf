#pragma once
// The one set of rules by which a result row becomes a typed value.
//
// A field's C++ type is its kind:
//   std::string   text            accepts TEXT (valid UTF-8)   NULL -> ""
//   std::int64_t  integer         accepts INTEGER              NULL -> 0
//   std::int32_t  small integer   accepts INTEGER in 32 bits   NULL -> 0
//   bool          boolean         accepts INTEGER (!= 0)       NULL -> false
//   double        real            accepts REAL                 NULL -> 0.0
//   Bytes         bytes           accepts BLOB or TEXT         NULL -> empty
//   std::optional<K> of any of these: NULL -> absent.
// Any other storage class fails the row; an INTEGER is never a real and a
// REAL never an integer.
//
// Records read their fields by column name (the last column of that name
// wins) through RowReader::named; positional rows read column i for element
// i through RowReader::next. A record type T with a static
// `core::Result<T> decode(const Row&)` can be fetched directly; the row
// records of store/rows/ decode through their column tables (rows/columns.h).

#include "core/result.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmor::store {

namespace detail {

// Readers of a non-NULL value at column `index`; each checks the storage class.
core::Result<std::string> read_text(const Row& row, std::size_t index);
core::Result<std::int64_t> read_integer(const Row& row, std::size_t index);
core::Result<std::int32_t> read_small_integer(const Row& row, std::size_t index);
core::Result<bool> read_boolean(const Row& row, std::size_t index);
core::Result<double> read_real(const Row& row, std::size_t index);
core::Result<Bytes> read_bytes(const Row& row, std::size_t index);

core::Error column_not_found(std::string_view name);
core::Error column_index_out_of_bounds(std::size_t index, std::size_t columns);

template <class T>
struct FieldKind;

template <>
struct FieldKind<std::string> {
  static core::Result<std::string> read(const Row& r, std::size_t i) { return read_text(r, i); }
};
template <>
struct FieldKind<std::int64_t> {
  static core::Result<std::int64_t> read(const Row& r, std::size_t i) { return read_integer(r, i); }
};
template <>
struct FieldKind<std::int32_t> {
  static core::Result<std::int32_t> read(const Row& r, std::size_t i) { return read_small_integer(r, i); }
};
template <>
struct FieldKind<bool> {
  static core::Result<bool> read(const Row& r, std::size_t i) { return read_boolean(r, i); }
};
template <>
struct FieldKind<double> {
  static core::Result<double> read(const Row& r, std::size_t i) { return read_real(r, i); }
};
template <>
struct FieldKind<Bytes> {
  static core::Result<Bytes> read(const Row& r, std::size_t i) { return read_bytes(r, i); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

}  // namespace detail

// A type that can be one field: one of the kinds above or an optional of one.
template <class T>
concept FieldType = requires { detail::FieldKind<T>::read; } ||
                    (detail::IsOptional<T>::value && requires {
                      detail::FieldKind<typename T::value_type>::read;
                    });

// A record type with its own decoder.
template <class T>
concept RecordType = requires(const Row& row) {
  { T::decode(row) } -> std::same_as<core::Result<T>>;
};

// Reads column `index` as kind T.
template <FieldType T>
core::Result<T> read_column(const Row& row, std::size_t index) {
  if (index >= row.size()) return detail::column_index_out_of_bounds(index, row.size());
  if constexpr (detail::IsOptional<T>::value) {
    if (row.value(index).is_null()) return T(std::nullopt);
    auto v = detail::FieldKind<typename T::value_type>::read(row, index);
    if (!v.ok()) return std::move(v).error();
    return T(std::move(v).value());
  } else {
    if (row.value(index).is_null()) return T{};
    return detail::FieldKind<T>::read(row, index);
  }
}

// Reads the column named `name` (the last one of that name) as kind T.
template <FieldType T>
core::Result<T> read_column(const Row& row, std::string_view name) {
  const auto index = row.index_of(name);
  if (!index) return detail::column_not_found(name);
  return read_column<T>(row, *index);
}

// Reads the fields of one record in order; the first failure sticks and the
// later reads are skipped.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  // A field of a named record.
  template <FieldType T>
  RowReader& named(std::string_view name, T& out) {
    if (!error_) take(read_column<T>(row_, name), out);
    return *this;
  }

  // The next element of a positional row: column 0, then 1, ...
  template <FieldType T>
  RowReader& next(T& out) {
    if (!error_) take(read_column<T>(row_, position_), out);
    ++position_;
    return *this;
  }

  // The record, or the first error; no partial record leaves the reader.
  template <class T>
  core::Result<T> finish(T record) {
    if (error_) return std::move(*error_);
    return record;
  }

 private:
  template <class T>
  void take(core::Result<T> r, T& out) {
    if (r.ok())
      out = std::move(r).value();
    else
      error_ = std::move(r).error();
  }

  const Row& row_;
  std::size_t position_ = 0;
  std::optional<core::Error> error_;
};

// A positional row as a tuple: element i from column i.
template <class... Ts>
core::Result<std::tuple<Ts...>> decode_tuple(const Row& row) {
  std::tuple<Ts...> out;
  RowReader reader(row);
  std::apply([&](auto&... element) { (reader.next(element), ...); }, out);
  return reader.finish(std::move(out));
}

// Decodes one row as T: a record through T::decode, a tuple positionally, a
// single field from column 0.
template <class T>
core::Result<T> decode_row(const Row& row) {
  if constexpr (RecordType<T>) {
    return T::decode(row);
  } else if constexpr (detail::IsTuple<T>::value) {
    return [&]<class... Ts>(std::tuple<Ts...>*) { return decode_tuple<Ts...>(row); }(
        static_cast<T*>(nullptr));
  } else {
    static_assert(FieldType<T>, "decode_row: T must be a record, a tuple or a field kind");
    return read_column<T>(row, std::size_t{0});
  }
}

}  // namespace velmor::store
