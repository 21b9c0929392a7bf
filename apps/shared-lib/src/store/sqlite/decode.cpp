/*
 * Turns single column values of a result row into C++ values, refusing a storage class that does
 * not fit instead of converting it. read_column in decode.h checks the index and handles NULL
 * first, then calls one of these readers, so a NULL that reached one directly would be a mismatch.
 * Failures carry the Parse kind and, once a column is known, its name and index.
 */
#include "store/sqlite/decode.h"

#include "core/text.h"

#include <fmt/format.h>

#include <limits>

namespace velmor::store {

const char* storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Real: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
  }
  return "NULL";
}

namespace detail {
namespace {

std::string column_label(const Row& row, std::size_t index) {
  return fmt::format("column \"{}\" (index {})", row.name(index), index);
}

// `expected` is the wanted kind, not always a storage class: read_boolean passes BOOLEAN though it
// needs an INTEGER.
core::Error mismatch(const Row& row, std::size_t index, const char* expected) {
  return core::Error(fmt::format("error decoding {}: expected {}, found {}", column_label(row, index),
                                 expected, storage_class_name(row.value(index).storage_class())),
                     core::ErrorKind::Parse);
}

}  // namespace

core::Error column_not_found(std::string_view name) {
  return core::Error(fmt::format("no column named \"{}\" in the result", name), core::ErrorKind::Parse);
}

// Indexes count from 0, so with 3 columns index 3 is the first one refused.
core::Error column_index_out_of_bounds(std::size_t index, std::size_t columns) {
  return core::Error(
      fmt::format("column index {} out of bounds: the result has {} columns", index, columns),
      core::ErrorKind::Parse);
}

core::Result<std::string> read_text(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  if (v.storage_class() != StorageClass::Text) return mismatch(row, index, "TEXT");
  // SQLite stores TEXT without checking its encoding, so bad bytes can come back from a query.
  if (!core::is_valid_utf8(v.text()))
    return core::Error(fmt::format("error decoding {}: text is not valid UTF-8", column_label(row, index)),
                       core::ErrorKind::Parse);
  return v.text();
}

core::Result<std::int64_t> read_integer(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  if (v.storage_class() != StorageClass::Integer) return mismatch(row, index, "INTEGER");
  return v.integer();
}

core::Result<std::int32_t> read_small_integer(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  if (v.storage_class() != StorageClass::Integer) return mismatch(row, index, "INTEGER");
  const std::int64_t n = v.integer();
  // Compared in 64 bits before narrowing: 2147483647 passes, while 2147483648 fails instead of
  // wrapping to a negative number.
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return core::Error(
        fmt::format("error decoding {}: {} does not fit in a 32-bit integer", column_label(row, index), n),
        core::ErrorKind::Parse);
  return static_cast<std::int32_t>(n);
}

core::Result<bool> read_boolean(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  if (v.storage_class() != StorageClass::Integer) return mismatch(row, index, "BOOLEAN");
  // Any non-zero integer is true, so 2 and -1 both count.
  return v.integer() != 0;
}

core::Result<double> read_real(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  // The value's own class decides: `SELECT 3` fails here and `SELECT 3.0` passes.
  if (v.storage_class() != StorageClass::Real) return mismatch(row, index, "REAL");
  return v.real();
}

core::Result<Bytes> read_bytes(const Row& row, std::size_t index) {
  const Value& v = row.value(index);
  if (v.storage_class() == StorageClass::Blob) return v.blob();
  // Text is taken byte for byte with no UTF-8 check, so a two-byte character gives two elements.
  if (v.storage_class() == StorageClass::Text) return Bytes(v.text().begin(), v.text().end());
  return mismatch(row, index, "BLOB");
}

}  // namespace detail
}  // namespace velmor::store
