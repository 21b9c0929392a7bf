#pragma once
// Shared by the rows' JSON writers (internal).

#include <nlohmann/json.hpp>

#include <optional>

namespace velmor::store::rows_detail {

// An absent value is written as null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace velmor::store::rows_detail
