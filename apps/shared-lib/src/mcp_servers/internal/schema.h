#pragma once
// Argument schemas for the built-in tools, built from the same record types
// the readers use: draft 2020-12, sub-records under $defs, optional fields
// rewritten from ["T","null"] to "T" with "nullable": true. Each record's
// schema is built once per process (function-local static per type).
//
// A record opts in with a free function found by argument-dependent lookup:
//   const schema::Fields<R>& schema_table(core::json::Tag<R>);
// listing its fields in declared order; which fields are required comes
// from the record's json_table().

#include "core/json_record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmor::mcp_servers::schema {

using Defs = std::map<std::string, nlohmann::json>;

template <class T>
class Fields;

namespace detail {

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class X>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};

template <class T>
concept HasFields = requires { schema_table(core::json::Tag<T>{}); };

// The object shape of a record: type, properties, required (absent when none).
template <class T>
nlohmann::json object_schema(Defs& defs);

template <class X>
nlohmann::json kind_schema(Defs& defs) {
  using nlohmann::json;
  if constexpr (std::is_same_v<X, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<X, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<X, std::uint64_t>) {
    return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<X, std::uint32_t>) {
    return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<X, std::uint8_t>) {
    return {{"type", "integer"}, {"format", "uint8"}, {"minimum", 0}, {"maximum", 255}};
  } else if constexpr (std::is_same_v<X, std::int32_t>) {
    return {{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<X, std::int64_t>) {
    return {{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<X, double>) {
    return {{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    return json::object();
  } else if constexpr (is_vector<X>::value) {
    return {{"type", "array"}, {"items", kind_schema<typename X::value_type>(defs)}};
  } else if constexpr (HasFields<X>) {
    const std::string name = core::json::detail::table_of<X>().info().name;
    if (!defs.contains(name)) {
      defs[name] = json::object();  // placeholder against self-reference
      defs[name] = object_schema<X>(defs);
    }
    return {{"$ref", "#/$defs/" + name}};
  } else {
    static_assert(sizeof(X) == 0, "no schema for this member type");
  }
}

// Adds null to what an optional field admits.
nlohmann::json admit_null(nlohmann::json schema);

// The one pass over the finished schema: null in a type list becomes
// "nullable": true.
void rewrite_nullable(nlohmann::json& schema);

}  // namespace detail

template <class T>
class Fields {
 public:
  // A field whose schema follows from its member's type.
  template <class M>
  Fields& field(std::string name, M T::*, std::string description = {}) {
    entries_.push_back(Entry{std::move(name), std::move(description), [](Defs& defs) {
                               if constexpr (detail::is_optional<M>::value)
                                 return detail::admit_null(detail::kind_schema<typename M::value_type>(defs));
                               else
                                 return detail::kind_schema<M>(defs);
                             }});
    return *this;
  }
  // A field with a hand-written schema, used exactly as given.
  template <class M>
  Fields& custom(std::string name, M T::*, std::function<nlohmann::json()> schema) {
    entries_.push_back(Entry{std::move(name), {}, [s = std::move(schema)](Defs&) { return s(); }});
    return *this;
  }

  struct Entry {
    std::string name;
    std::string description;
    std::function<nlohmann::json(Defs&)> schema;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

namespace detail {

template <class T>
nlohmann::json object_schema(Defs& defs) {
  nlohmann::json out = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  const auto& fields = core::json::detail::table_of<T>().info().fields;
  for (const auto& entry : schema_table(core::json::Tag<T>{}).entries()) {
    nlohmann::json property = entry.schema(defs);
    if (!entry.description.empty()) property["description"] = entry.description;
    // A defaulted field shows its (absent) default.
    for (const auto& f : fields)
      if (f.key == entry.name && f.presence == core::json::detail::Presence::Defaulted) property["default"] = nullptr;
    out["properties"][entry.name] = std::move(property);
  }
  nlohmann::json required = nlohmann::json::array();
  for (const auto& f : core::json::detail::table_of<T>().info().fields)
    if (f.presence == core::json::detail::Presence::Required) required.push_back(f.key);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

}  // namespace detail

// The full schema of record T; the same object on every call.
template <class T>
const nlohmann::json& schema_of() {
  static const nlohmann::json schema = [] {
    Defs defs;
    nlohmann::json root = detail::object_schema<T>(defs);
    root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    root["title"] = core::json::detail::table_of<T>().info().name;
    if (!defs.empty()) {
      root["$defs"] = nlohmann::json::object();
      for (auto& [name, def] : defs) root["$defs"][name] = std::move(def);
    }
    detail::rewrite_nullable(root);
    return root;
  }();
  return schema;
}

}  // namespace velmor::mcp_servers::schema
