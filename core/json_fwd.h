#pragma once
// Light declarations for headers that declare JSON records but do not read
// or write them. Include "core/json_record.h" where the field tables are
// defined and where records are read or written.

#include <nlohmann/json_fwd.hpp>

namespace velmor::core::json {

// Selects the field table of T by argument-dependent lookup:
//   const Record<Foo>& json_table(Tag<Foo>);        // next to Foo
// A class may instead have a static member `json_table()`.
template <class T>
struct Tag {};

template <class T>
class Record;  // field table of a record (a C++ struct read from a JSON object)
template <class E>
class Enum;    // variant texts of an enumeration
template <class V>
class Tagged;  // tagged union over std::variant<A, B, ...>, selected by a key

struct FieldOptions;

}  // namespace velmor::core::json
