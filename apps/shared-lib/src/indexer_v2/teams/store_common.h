#pragma once
// What the two Teams stores share beside the readers of every store.

#include "pipeline/item_storage.h"
#include "pipeline/storage_values.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmor::indexer_v2::teams::detail {

using namespace pipeline::storage_values;

inline bool meta_bool(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}
inline store::Value optional_text(const std::optional<std::string>& v) {
  return v ? store::Value(*v) : store::Value();
}

inline pipeline::ItemStorage::Done run(const store::Store& db, const char* sql, const store::Params& params) {
  auto r = db.execute(sql, params);
  if (!r.ok()) return db_error(r.error());
  return std::nullopt;
}

}  // namespace velmor::indexer_v2::teams::detail
