#pragma once
// A result row: copies of its column values plus the statement's column names
// (shared between the rows of one statement). Decoding it touches neither the
// statement nor the connection.

#include "store/sqlite/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::store {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

class Row {
 public:
  Row() : names_(std::make_shared<const std::vector<std::string>>()) {}
  Row(ColumnNames names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::string& name(std::size_t i) const { return (*names_)[i]; }
  const Value& value(std::size_t i) const { return values_[i]; }
  const ColumnNames& names() const { return names_; }

  // The index of the column with this exact name; the last one when several
  // share it (so a computed column placed after `*` overrides the stored one).
  std::optional<std::size_t> index_of(std::string_view name) const {
    for (std::size_t i = values_.size(); i-- > 0;)
      if ((*names_)[i] == name) return i;
    return std::nullopt;
  }

 private:
  ColumnNames names_;
  std::vector<Value> values_;
};

}  // namespace velmor::store
