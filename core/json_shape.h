#pragma once
// The shape of the JSON a value is written as: what a field table writes,
// or what an answer built by hand holds. Shapes are data; the desktop's
// answer table prints them as the page's types and checks real answers
// against them, so the two cannot drift apart.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::core::json {

namespace detail {
struct RecordInfo;
}

struct Shape;

// One key of an object shape; an optional one may be left out.
struct ShapeField {
  std::string key;
  std::vector<Shape> shape;  // exactly one
  bool optional = false;
};

struct Shape {
  enum class Kind {
    String,
    Number,
    Boolean,
    Null,
    Unknown,
    Literal,  // one string
    Array,    // items[0] for each element
    Map,      // items[0] for each value, any keys
    Object,   // fields, and items[0] for keys the fields do not name when `open`
    Union,    // items: the alternatives
    Named,    // a record declared elsewhere under `text`
    Record,   // a field table's record, read from `record` when needed (records may nest)
  };
  Kind kind = Kind::Unknown;
  std::string text;  // Literal: its text; Named, Record: the record's name
  std::vector<Shape> items;
  std::vector<ShapeField> fields;
  bool open = false;
  const detail::RecordInfo* record = nullptr;
};

namespace shape {

inline Shape of_kind(Shape::Kind kind) {
  Shape s;
  s.kind = kind;
  return s;
}
inline Shape str() { return of_kind(Shape::Kind::String); }
inline Shape num() { return of_kind(Shape::Kind::Number); }
inline Shape flag() { return of_kind(Shape::Kind::Boolean); }
inline Shape null() { return of_kind(Shape::Kind::Null); }
inline Shape any() { return of_kind(Shape::Kind::Unknown); }
inline Shape lit(std::string text) {
  Shape s = of_kind(Shape::Kind::Literal);
  s.text = std::move(text);
  return s;
}
inline Shape list(Shape item) {
  Shape s = of_kind(Shape::Kind::Array);
  s.items.push_back(std::move(item));
  return s;
}
inline Shape map(Shape value) {
  Shape s = of_kind(Shape::Kind::Map);
  s.items.push_back(std::move(value));
  return s;
}
inline Shape either(std::vector<Shape> alternatives) {
  Shape s = of_kind(Shape::Kind::Union);
  s.items = std::move(alternatives);
  return s;
}
// The shape, or null.
inline Shape maybe(Shape value) { return either({std::move(value), null()}); }
inline Shape named(std::string name) {
  Shape s = of_kind(Shape::Kind::Named);
  s.text = std::move(name);
  return s;
}
inline ShapeField req(std::string key, Shape value) { return {std::move(key), {std::move(value)}, false}; }
inline ShapeField opt(std::string key, Shape value) { return {std::move(key), {std::move(value)}, true}; }
// An object with exactly these keys.
inline Shape object(std::vector<ShapeField> fields) {
  Shape s = of_kind(Shape::Kind::Object);
  s.fields = std::move(fields);
  return s;
}
// An object with these keys, and any others holding `rest`.
inline Shape open_object(std::vector<ShapeField> fields, Shape rest) {
  Shape s = object(std::move(fields));
  s.open = true;
  s.items.push_back(std::move(rest));
  return s;
}

}  // namespace shape

}  // namespace velmor::core::json
