/*
 * Small inline helpers that sit between SQLite values, JSON metadata and the pipeline's error
 * type. The readers never fail: a value of the wrong type becomes an absent text, 0, false or
 * NULL.
 */
#pragma once
// What the two Teams stores share: error mapping, value reading and the
// metadata readers.

#include "pipeline/item_storage.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmor::indexer_v2::teams::detail {

inline pipeline::StorageError db_error(const core::Error& e) { return pipeline::StorageError::database(e.message()); }

// SQLite types each value, not just the column, so the storage class is checked before the text is
// read.
inline std::optional<std::string> text_at(const store::Value& v) {
  if (v.storage_class() == store::StorageClass::Text) return v.text();
  return std::nullopt;
}
// No conversion is tried: the text "7" reads as 0, just like NULL.
inline std::int64_t int_at(const store::Value& v) {
  return v.storage_class() == store::StorageClass::Integer ? v.integer() : 0;
}

// A metadata entry that is missing or not text binds NULL.
inline store::Value meta_text(const nlohmann::json& m, const char* key) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return store::Value(it->get<std::string>());
  }
  return store::Value();
}
// Only a JSON true counts; 1 and "true" give false.
inline bool meta_bool(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}
// An empty string is bound as empty text, not as NULL.
inline store::Value optional_text(const std::optional<std::string>& v) {
  return v ? store::Value(*v) : store::Value();
}

// Here an empty result means success, and a value is the error.
inline pipeline::ItemStorage::Done run(const store::Store& db, const char* sql, const store::Params& params) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

}  // namespace velmor::indexer_v2::teams::detail
