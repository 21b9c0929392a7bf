#pragma once

// Row and metadata readers every ItemStorage shares.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "pipeline/item_storage.h"
#include "store/sqlite/value.h"

namespace velmor::pipeline::storage_values {

inline StorageError db_error(const core::Error& e) { return StorageError::database(e.message()); }

// A column that is NULL or of another type reads as absent.
inline std::optional<std::string> text_at(const store::Value& v) {
  if (v.storage_class() == store::StorageClass::Text) return v.text();
  return std::nullopt;
}
inline std::int64_t int_at(const store::Value& v) {
  return v.storage_class() == store::StorageClass::Integer ? v.integer() : 0;
}

// A metadata value that is absent or not text binds NULL.
inline store::Value meta_text(const nlohmann::json& m, const char* key) {
  if (m.is_object())
    if (auto it = m.find(key); it != m.end() && it->is_string()) return store::Value(it->get<std::string>());
  return store::Value();
}

}  // namespace velmor::pipeline::storage_values
