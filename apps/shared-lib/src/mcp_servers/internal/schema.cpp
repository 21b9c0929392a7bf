/*
 * Handles null in tool schemas in two stages. admit_null widens one optional field while the
 * schema is being built, and rewrite_nullable later turns those nulls into "nullable": true across
 * the finished tree.
 */
#include "mcp_servers/internal/schema.h"

#include <algorithm>

namespace velmor::mcp_servers::schema::detail {

nlohmann::json admit_null(nlohmann::json schema) {
  // A reference has no type of its own to widen, so null becomes a second anyOf branch.
  if (schema.contains("$ref")) return {{"anyOf", nlohmann::json::array({std::move(schema), {{"type", "null"}}})}};
  if (schema.contains("type")) {
    auto& type = schema["type"];
    if (type.is_string()) type = nlohmann::json::array({type, "null"});
    else if (type.is_array()) type.push_back("null");
  }
  return schema;
}

// Edits in place, depth first. ["string","null"] becomes "string" plus nullable, while a lone
// "null" becomes const null plus nullable.
void rewrite_nullable(nlohmann::json& schema) {
  if (schema.is_array()) {
    for (auto& item : schema) rewrite_nullable(item);
    return;
  }
  if (!schema.is_object()) return;
  auto type = schema.find("type");
  if (type != schema.end()) {
    if (type->is_string() && *type == "null") {
      schema.erase(type);
      schema["const"] = nullptr;
      schema["nullable"] = true;
    } else if (type->is_array() && std::find(type->begin(), type->end(), "null") != type->end()) {
      nlohmann::json rest = nlohmann::json::array();
      for (const auto& t : *type)
        if (t != "null") rest.push_back(t);
      schema["nullable"] = true;
      if (rest.empty()) {
        schema.erase("type");
        schema["const"] = nullptr;
      } else if (rest.size() == 1) {
        schema["type"] = rest[0];
      } else {
        schema["type"] = std::move(rest);
      }
    }
  }
  for (auto& [key, value] : schema.items())
    if (value.is_object() || value.is_array()) rewrite_nullable(value);
}

}  // namespace velmor::mcp_servers::schema::detail
