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

inline core::Error db_error(const core::Error& e) {
  return StorageError::database(e.message()).caused_by(e).to_error();
}

using store::int_at;
using store::text_at;

// A metadata value that is absent or not text binds NULL.
inline store::Value meta_text(const nlohmann::json& m, const char* key) {
  if (m.is_object())
    if (auto it = m.find(key); it != m.end() && it->is_string()) return store::Value(it->get<std::string>());
  return store::Value();
}

}  // namespace velmor::pipeline::storage_values
