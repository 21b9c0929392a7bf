#pragma once
// Strict JSON records: a field table declared once per record drives both
// the reader and the writer.
//
//   struct Folder {
//     std::string id;
//     std::int32_t unread = 0;
//     std::optional<std::string> parent;
//     static const core::json::Record<Folder>& json_table();
//   };
//   const core::json::Record<Folder>& Folder::json_table() {
//     static const auto table = core::json::Record<Folder>("Folder")
//         .required("id", &Folder::id)
//         .defaulted("unreadItemCount", &Folder::unread)
//         .optional("parentFolderId", &Folder::parent);
//     return table;
//   }
//   auto folder = core::json::from_text<Folder>(body);   // Result<Folder>
//   std::string text = core::json::to_text(*folder, 2);  // fields in table order
//
// The kind of a field follows from the member's type: std::string (text),
// bool, std::int8_t .. std::uint64_t (range-checked integers), float (f32),
// double (f64), nlohmann::json (any value, kept as parsed), std::vector<X>
// (list), std::map<std::string, X> (map), std::optional<X> (null gives no
// value), and any type with a table of its own: a record, an Enum, a Tagged
// union or an Untagged one. Enumerations and std::variant unions declare their table as
// a free function found by argument-dependent lookup:
//   const core::json::Enum<Mode>& json_table(core::json::Tag<Mode>);
//
// Reading rules: keys are matched exactly; keys the table does not list are
// skipped whatever they hold; a listed key given twice fails ("duplicate field
// `id`"); after all keys the required fields are checked in table order
// ("missing field `id`"). From text, keys come in document order, messages end
// with " at line L column C", objects and arrays may nest 127 levels (skipped
// values excepted) and only white space may follow. From an nlohmann::json the
// keys come in ascending byte order and there is no position and no depth limit.
// A failed read yields no value at all.
//
// Writing: a record becomes an object with its fields in table order; an
// optional without value is written as null unless the field is skip_if_absent.
// Floats are written in their shortest form and as null when not finite.

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_shape.h"
#include "core/json_source.h"

namespace velmor::core::json {

struct FieldOptions {
  std::string alias = {};       // a second key accepted when reading
  bool skip_if_absent = false;  // an optional without value is left out when writing
  bool secret = false;          // its value is never shown in a log line
  // A required field may be absent when the record holds this key (a
  // removed item that carries only its id and the mark of its removal).
  std::string unless_present = {};
};

// The options of an optional field that is left out when it has no value.
inline FieldOptions skip_if_absent() { return {.skip_if_absent = true}; }
// The options of a field whose value must stay out of the logs.
inline FieldOptions secret() { return {.secret = true}; }

namespace detail {

enum class Presence { Required, Optional, Defaulted };

struct FieldEntry {
  std::string key;
  std::string alias;
  Presence presence = Presence::Required;
  bool skip_if_absent = false;
  bool secret = false;
  std::string unless_present;
  std::function<Status(Source&, void*)> read;
  std::function<void(void*)> when_absent;  // may be empty: the member keeps its value
  std::function<nlohmann::ordered_json(const void*)> write;
  std::function<bool(const void*)> has_value;
  Shape (*shape)() = nullptr;  // what `write` gives
};

struct RecordInfo {
  std::string name;
  bool accept_array = false;
  std::vector<FieldEntry> fields;
};

struct EnumInfo {
  std::vector<std::string> texts;
};

struct TaggedInfo {
  std::string name;
  std::string tag;
  std::vector<std::string> texts;
};

Status read_record(Source& src, const RecordInfo& info, void* out);
nlohmann::ordered_json write_record(const RecordInfo& info, const void* in);
// The index of the variant text read.
Result<std::size_t> read_enum(Source& src, const EnumInfo& info);
// Finds the tag of the object ahead and rewinds to the object's start.
Result<std::size_t> read_tag(Source& src, const TaggedInfo& info);

Status read_signed(Source& src, std::int64_t& out, std::int64_t min, std::int64_t max,
                   const char* name);
Status read_unsigned(Source& src, std::uint64_t& out, std::uint64_t max, const char* name);
Status read_float(Source& src, double& out, const char* name);
Status read_string(Source& src, std::string& out);
Status read_bool(Source& src, bool& out);
Status read_list(Source& src, const std::function<Status(Source&)>& element);
Status read_map(Source& src, const std::function<Status(Source&, std::string&&)>& entry);

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class X>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};
template <class X>
struct is_text_map : std::false_type {};
template <class X, class C, class A>
struct is_text_map<std::map<std::string, X, C, A>> : std::true_type {};

template <class X>
inline constexpr bool always_false = false;

template <class T>
concept MemberTable = requires { T::json_table(); };
template <class T>
concept FreeTable = requires { json_table(Tag<T>{}); };
template <class T>
concept HasTable = MemberTable<T> || FreeTable<T>;

template <class T>
const auto& table_of() {
  if constexpr (MemberTable<T>)
    return T::json_table();
  else
    return json_table(Tag<T>{});
}

template <class X>
constexpr const char* integer_name() {
  constexpr bool s = std::is_signed_v<X>;
  switch (sizeof(X)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class X>
Status read_value(Source& src, X& out);
template <class X>
nlohmann::ordered_json write_value(const X& value);
template <class X>
Shape shape_of();

}  // namespace detail

template <class T>
class Record {
 public:
  explicit Record(std::string name) { info_.name = std::move(name); }

  // The key must be present. A std::optional member also takes null.
  template <class M>
  Record& required(std::string key, M T::*member, FieldOptions options = {}) {
    add(std::move(key), member, detail::Presence::Required, std::move(options));
    return *this;
  }
  // The key must be present; null gives no value.
  template <class M>
  Record& nullable(std::string key, std::optional<M> T::*member, FieldOptions options = {}) {
    return required(std::move(key), member, std::move(options));
  }
  // An absent key and null both give no value.
  template <class M>
  Record& optional(std::string key, std::optional<M> T::*member, FieldOptions options = {}) {
    auto& f = add(std::move(key), member, detail::Presence::Optional, std::move(options));
    f.when_absent = [member](void* o) { (static_cast<T*>(o)->*member).reset(); };
    return *this;
  }
  // An absent key keeps the member's value in a value-initialised T; a
  // present key must hold a value of the member's type (null fails unless
  // the member is a std::optional).
  template <class M>
  Record& defaulted(std::string key, M T::*member, FieldOptions options = {}) {
    add(std::move(key), member, detail::Presence::Defaulted, std::move(options));
    return *this;
  }
  // As above, with the given value when the key is absent.
  template <class M, class V>
    requires(std::is_constructible_v<M, V> &&
             !std::is_same_v<std::remove_cvref_t<V>, FieldOptions>)
  Record& defaulted(std::string key, M T::*member, V&& value, FieldOptions options = {}) {
    auto& f = add(std::move(key), member, detail::Presence::Defaulted, std::move(options));
    f.when_absent = [member, v = M(std::forward<V>(value))](void* o) {
      static_cast<T*>(o)->*member = v;
    };
    return *this;
  }
  // Also accept a JSON array holding every field's value in table order.
  Record& accept_array() {
    info_.accept_array = true;
    return *this;
  }

  const detail::RecordInfo& info() const { return info_; }

 private:
  template <class M>
  detail::FieldEntry& add(std::string key, M T::*member, detail::Presence presence,
                          FieldOptions options) {
    detail::FieldEntry f;
    f.key = std::move(key);
    f.alias = std::move(options.alias);
    f.presence = presence;
    f.skip_if_absent = options.skip_if_absent;
    f.secret = options.secret;
    f.unless_present = std::move(options.unless_present);
    f.read = [member](detail::Source& s, void* o) -> Status {
      return detail::read_value(s, static_cast<T*>(o)->*member);
    };
    f.write = [member](const void* o) {
      return detail::write_value(static_cast<const T*>(o)->*member);
    };
    f.has_value = [member](const void* o) {
      if constexpr (detail::is_optional<M>::value)
        return (static_cast<const T*>(o)->*member).has_value();
      else
        return true;
    };
    f.shape = &detail::shape_of<M>;
    info_.fields.push_back(std::move(f));
    return info_.fields.back();
  }

  detail::RecordInfo info_;
};

template <class E>
class Enum {
 public:
  Enum(std::initializer_list<std::pair<E, const char*>> variants) {
    for (const auto& [value, text] : variants) {
      values_.push_back(value);
      info_.texts.emplace_back(text);
    }
  }
  const detail::EnumInfo& info() const { return info_; }
  E value(std::size_t index) const { return values_[index]; }
  // Null when the value has no text.
  nlohmann::ordered_json text(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return info_.texts[i];
    return nullptr;
  }

 private:
  std::vector<E> values_;
  detail::EnumInfo info_;
};

// A JSON object whose `tag` key names the alternative, e.g. {"type": "url", "url": ...}.
// The texts are given in the order of the variant's alternatives, each of
// which is a record; the tag key is written first.
template <class V>
class Tagged;

template <class... A>
class Tagged<std::variant<A...>> {
 public:
  using Variant = std::variant<A...>;
  Tagged(std::string name, std::string tag, std::vector<std::string> texts) {
    assert(texts.size() == sizeof...(A));
    info_.name = std::move(name);
    info_.tag = std::move(tag);
    info_.texts = std::move(texts);
  }
  const detail::TaggedInfo& info() const { return info_; }

  Status read_alternative(detail::Source& src, std::size_t index, Variant& out) const {
    return read_at(src, index, out, std::index_sequence_for<A...>{});
  }
  nlohmann::ordered_json write(const Variant& value) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[info_.tag] = info_.texts[value.index()];
    std::visit(
        [&out](const auto& alt) {
          nlohmann::ordered_json fields = detail::write_value(alt);
          for (auto& [k, v] : fields.items()) out[k] = std::move(v);
        },
        value);
    return out;
  }

 private:
  template <std::size_t... I>
  static Status read_at(detail::Source& src, std::size_t index, Variant& out,
                        std::index_sequence<I...>) {
    Status st;
    ((index == I ? (st = read_one<I>(src, out), true) : false) || ...);
    return st;
  }
  template <std::size_t I>
  static Status read_one(detail::Source& src, Variant& out) {
    std::variant_alternative_t<I, Variant> alt{};
    VELMOR_TRY(detail::read_value(src, alt));
    out.template emplace<I>(std::move(alt));
    return {};
  }

  detail::TaggedInfo info_;
};

// A std::variant told apart by shape alone, e.g. a string or a list of parts.
// Read from the whole value: the first alternative that reads it wins, and
// when none does the read fails with "data did not match any variant of
// untagged enum <name>" (no position). Written as the alternative it holds.
template <class V>
class Untagged;

template <class... A>
class Untagged<std::variant<A...>> {
 public:
  using Variant = std::variant<A...>;
  explicit Untagged(std::string name) : name_(std::move(name)) {}

  Status read(detail::Source& src, Variant& out) const {
    VELMOR_ASSIGN_OR_RETURN(nlohmann::json value, src.read_any());
    if (!read_first(value, out, std::index_sequence_for<A...>{}))
      return Error("data did not match any variant of untagged enum " + name_, ErrorKind::Parse);
    return {};
  }
  nlohmann::ordered_json write(const Variant& value) const {
    return std::visit([](const auto& alt) { return detail::write_value(alt); }, value);
  }

 private:
  template <std::size_t... I>
  static bool read_first(const nlohmann::json& value, Variant& out, std::index_sequence<I...>) {
    return (read_one<I>(value, out) || ...);
  }
  template <std::size_t I>
  static bool read_one(const nlohmann::json& value, Variant& out) {
    std::variant_alternative_t<I, Variant> alt{};
    const Status st = detail::read_json(
        value, [&alt](detail::Source& s) -> Status { return detail::read_value(s, alt); });
    if (!st.ok()) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }

  std::string name_;
};

namespace detail {

template <class X>
Status read_value(Source& src, X& out) {
  if constexpr (std::is_same_v<X, std::string>) {
    return read_string(src, out);
  } else if constexpr (std::is_same_v<X, bool>) {
    return read_bool(src, out);
  } else if constexpr (std::is_integral_v<X>) {
    if constexpr (std::is_signed_v<X>) {
      std::int64_t v = 0;
      VELMOR_TRY(read_signed(src, v, std::numeric_limits<X>::min(), std::numeric_limits<X>::max(),
                             integer_name<X>()));
      out = static_cast<X>(v);
    } else {
      std::uint64_t v = 0;
      VELMOR_TRY(read_unsigned(src, v, std::numeric_limits<X>::max(), integer_name<X>()));
      out = static_cast<X>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<X>) {
    static_assert(sizeof(X) == 4 || sizeof(X) == 8);
    double v = 0;
    VELMOR_TRY(read_float(src, v, sizeof(X) == 4 ? "f32" : "f64"));
    out = static_cast<X>(v);
    return {};
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    VELMOR_ASSIGN_OR_RETURN(out, src.read_any());
    return {};
  } else if constexpr (is_optional<X>::value) {
    VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
    if (type == Type::Null) {
      VELMOR_TRY(src.read_null());
      out.reset();
      return {};
    }
    typename X::value_type v{};
    VELMOR_TRY(read_value(src, v));
    out = std::move(v);
    return {};
  } else if constexpr (is_vector<X>::value) {
    X list;
    VELMOR_TRY(read_list(src, [&list](Source& s) -> Status {
      typename X::value_type v{};
      VELMOR_TRY(read_value(s, v));
      list.push_back(std::move(v));
      return {};
    }));
    out = std::move(list);
    return {};
  } else if constexpr (is_text_map<X>::value) {
    X map;
    VELMOR_TRY(read_map(src, [&map](Source& s, std::string&& key) -> Status {
      typename X::mapped_type v{};
      VELMOR_TRY(read_value(s, v));
      map.insert_or_assign(std::move(key), std::move(v));
      return {};
    }));
    out = std::move(map);
    return {};
  } else if constexpr (HasTable<X>) {
    const auto& table = table_of<X>();
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (std::is_same_v<Table, Record<X>>) {
      X record{};
      VELMOR_TRY(read_record(src, table.info(), &record));
      out = std::move(record);
    } else if constexpr (std::is_same_v<Table, Enum<X>>) {
      VELMOR_ASSIGN_OR_RETURN(std::size_t index, read_enum(src, table.info()));
      out = table.value(index);
    } else if constexpr (std::is_same_v<Table, Untagged<X>>) {
      VELMOR_TRY(table.read(src, out));
    } else {
      static_assert(std::is_same_v<Table, Tagged<X>>,
                    "json_table must give Record, Enum, Tagged or Untagged");
      VELMOR_ASSIGN_OR_RETURN(std::size_t index, read_tag(src, table.info()));
      VELMOR_TRY(table.read_alternative(src, index, out));
    }
    return {};
  } else {
    static_assert(always_false<X>, "no JSON kind for this member type");
  }
}

template <class X>
nlohmann::ordered_json write_value(const X& value) {
  if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, bool> ||
                std::is_integral_v<X>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_same_v<X, float>) {
    if (!std::isfinite(value)) return nullptr;
    return nlohmann::ordered_json(f32_to_double(value));
  } else if constexpr (std::is_same_v<X, double>) {
    if (!std::isfinite(value)) return nullptr;
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (is_optional<X>::value) {
    if (!value) return nullptr;
    return write_value(*value);
  } else if constexpr (is_vector<X>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto&& element : value) out.push_back(write_value<typename X::value_type>(element));
    return out;
  } else if constexpr (is_text_map<X>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : value) out[k] = write_value(v);
    return out;
  } else if constexpr (HasTable<X>) {
    const auto& table = table_of<X>();
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (std::is_same_v<Table, Record<X>>)
      return write_record(table.info(), &value);
    else if constexpr (std::is_same_v<Table, Enum<X>>)
      return table.text(value);
    else
      return table.write(value);
  } else {
    static_assert(always_false<X>, "no JSON kind for this member type");
  }
}

// The shape of what write_value writes for an X.
template <class X>
Shape shape_of() {
  if constexpr (std::is_same_v<X, std::string>) {
    return shape::str();
  } else if constexpr (std::is_same_v<X, bool>) {
    return shape::flag();
  } else if constexpr (std::is_integral_v<X> || std::is_floating_point_v<X>) {
    return shape::num();  // a float that is not finite is written as null: no answer holds one
  } else if constexpr (std::is_same_v<X, nlohmann::json>) {
    return shape::any();
  } else if constexpr (is_optional<X>::value) {
    return shape::maybe(shape_of<typename X::value_type>());
  } else if constexpr (is_vector<X>::value) {
    return shape::list(shape_of<typename X::value_type>());
  } else if constexpr (is_text_map<X>::value) {
    return shape::map(shape_of<typename X::mapped_type>());
  } else if constexpr (HasTable<X>) {
    const auto& table = table_of<X>();
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (std::is_same_v<Table, Record<X>>) {
      Shape s = shape::of_kind(Shape::Kind::Record);
      s.text = table.info().name;
      s.record = &table.info();
      return s;
    } else if constexpr (std::is_same_v<Table, Enum<X>>) {
      std::vector<Shape> texts;
      for (const std::string& text : table.info().texts) texts.push_back(shape::lit(text));
      return texts.size() == 1 ? texts.front() : shape::either(std::move(texts));
    } else {
      return shape::any();  // a union of records: its alternatives are not spelled out
    }
  } else {
    static_assert(always_false<X>, "no JSON kind for this member type");
  }
}

}  // namespace detail

// The keys of a record as it is written: a field that is left out without
// a value is optional.
inline std::vector<ShapeField> written_fields(const detail::RecordInfo& info) {
  std::vector<ShapeField> out;
  for (const detail::FieldEntry& f : info.fields) out.push_back({f.key, {f.shape()}, f.skip_if_absent});
  return out;
}

// The shape of what to_value writes for a T.
template <class T>
Shape shape_of() {
  return detail::shape_of<T>();
}

// The keys (aliases too) of a record's fields marked secret.
template <class T>
std::vector<std::string> secret_keys() {
  std::vector<std::string> out;
  if constexpr (requires { detail::table_of<T>().info().fields; }) {
    for (const auto& f : detail::table_of<T>().info().fields) {
      if (!f.secret) continue;
      out.push_back(f.key);
      if (!f.alias.empty()) out.push_back(f.alias);
    }
  }
  return out;
}

// Reads a whole document: the value, then white space only.
template <class T>
Result<T> from_text(std::string_view text) {
  T out{};
  VELMOR_TRY(detail::read_text(
      text, [&out](detail::Source& s) -> Status { return detail::read_value(s, out); }));
  return out;
}

// Reads an already parsed value.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  VELMOR_TRY(detail::read_json(
      value, [&out](detail::Source& s) -> Status { return detail::read_value(s, out); }));
  return out;
}

template <class T>
nlohmann::ordered_json to_value(const T& value) {
  return detail::write_value(value);
}

// Compact with indent -1, otherwise pretty-printed with that many spaces.
template <class T>
std::string to_text(const T& value, int indent = -1) {
  return dump(to_value(value), indent);
}

}  // namespace velmor::core::json
