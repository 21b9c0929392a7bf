// The shapes of answer_table.cpp: checked against JSON, written out as
// TypeScript.
#include "ipc/answer_types.h"

#include "core/json_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

namespace velmor::ipc {

namespace {

using Kind = Shape::Kind;
using core::json::ShapeField;

const TypedName* find_in(const std::vector<TypedName>& rows, std::string_view name) {
  for (const TypedName& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

// The declared record written from this field table, if any.
const TypedName* record_of_table(const Shape& s) {
  for (const TypedName& row : answer_records())
    if (row.type.kind == Kind::Record && row.type.record == s.record) return &row;
  return nullptr;
}

// An object shape's keys; a field table's come from the table.
std::vector<ShapeField> fields_of(const Shape& s) {
  return s.kind == Kind::Record ? core::json::written_fields(*s.record) : s.fields;
}

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

std::string print_key(std::string_view key) {
  bool plain = !key.empty() && is_identifier_start(key.front());
  for (char c : key) plain = plain && is_identifier_char(c);
  return plain ? std::string(key) : fmt::format("\"{}\"", key);
}

// `own` is the field table being declared, printed whole rather than by its name.
std::string print(const Shape& t, int indent, bool multiline, const void* own = nullptr);

std::string print_object(const Shape& t, int indent, bool multiline) {
  const std::vector<ShapeField> fields = fields_of(t);
  if (fields.empty() && !t.open) return "Record<string, never>";
  std::vector<std::string> lines;
  for (const ShapeField& f : fields)
    lines.push_back(print_key(f.key) + (f.optional ? "?: " : ": ") + print(f.shape.front(), indent + 2, multiline));
  if (t.open) lines.push_back("[key: string]: " + print(t.items.front(), indent + 2, multiline));
  std::string out = "{";
  if (!multiline) {
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : " ") + lines[i];
    return out + " }";
  }
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  for (const std::string& line : lines) out += "\n" + pad + line + ";";
  return out + "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
}

std::string print(const Shape& t, int indent, bool multiline, const void* own) {
  switch (t.kind) {
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::Boolean: return "boolean";
    case Kind::Null: return "null";
    case Kind::Unknown: return "unknown";
    case Kind::Literal: return "\"" + t.text + "\"";
    case Kind::Named: return t.text;
    case Kind::Map: return "Record<string, " + print(t.items.front(), indent, multiline) + ">";
    case Kind::Array: {
      const std::string item = print(t.items.front(), indent, multiline);
      return t.items.front().kind == Kind::Union ? "(" + item + ")[]" : item + "[]";
    }
    case Kind::Union: {
      std::string out;
      for (const Shape& alt : t.items) out += (out.empty() ? "" : " | ") + print(alt, indent, multiline);
      return out;
    }
    case Kind::Record:
      if (t.record != own)
        if (const TypedName* named = record_of_table(t)) return std::string(named->name);
      return print_object(t, indent, multiline);
    case Kind::Object: return print_object(t, indent, multiline);
  }
  return "unknown";
}

std::string kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return fmt::format("number {}", v.dump());
  }
}

class Checker {
 public:
  std::optional<std::string> check(const Shape& t, const nlohmann::json& v, const std::string& path, int depth = 0) {
    if (depth > 64) return fault(path, "a record that names itself without end");
    switch (t.kind) {
      case Kind::Unknown: return std::nullopt;
      case Kind::String: return v.is_string() ? ok() : expected(path, t, v);
      case Kind::Number: return v.is_number() ? ok() : expected(path, t, v);
      case Kind::Boolean: return v.is_boolean() ? ok() : expected(path, t, v);
      case Kind::Null: return v.is_null() ? ok() : expected(path, t, v);
      case Kind::Literal:
        return v.is_string() && v.get_ref<const std::string&>() == t.text ? ok() : expected(path, t, v);
      case Kind::Named: {
        const TypedName* record = find_in(answer_records(), t.text);
        if (!record) return fault(path, fmt::format("the type names the unknown record {}", t.text));
        return check(record->type, v, path, depth + 1);
      }
      case Kind::Array: {
        if (!v.is_array()) return expected(path, t, v);
        for (std::size_t i = 0; i < v.size(); ++i)
          if (auto f = check(t.items.front(), v[i], fmt::format("{}[{}]", path, i), depth + 1)) return f;
        return ok();
      }
      case Kind::Map: {
        if (!v.is_object()) return expected(path, t, v);
        for (const auto& [key, item] : v.items())
          if (auto f = check(t.items.front(), item, path + "." + key, depth + 1)) return f;
        return ok();
      }
      case Kind::Object:
      case Kind::Record: return check_object(t, v, path, depth);
      case Kind::Union: {
        // The fault of the one alternative of the value's own kind says most.
        std::vector<std::string> near;
        for (const Shape& alt : t.items) {
          auto f = check(alt, v, path, depth + 1);
          if (!f) return ok();
          if (same_kind(alt, v, depth)) near.push_back(*f);
        }
        if (near.size() == 1) return near.front();
        return expected(path, t, v);
      }
    }
    return ok();
  }

 private:
  static std::optional<std::string> ok() { return std::nullopt; }
  static std::optional<std::string> fault(const std::string& path, std::string what) {
    return fmt::format("{}: {}", path, what);
  }
  static std::optional<std::string> expected(const std::string& path, const Shape& t, const nlohmann::json& v) {
    return fault(path, fmt::format("expected {}, got {}", print(t, 0, false), kind_of(v)));
  }

  bool same_kind(const Shape& t, const nlohmann::json& v, int depth) const {
    switch (t.kind) {
      case Kind::Object:
      case Kind::Record:
      case Kind::Map: return v.is_object();
      case Kind::Array: return v.is_array();
      case Kind::Named: {
        const TypedName* record = find_in(answer_records(), t.text);
        return record && depth < 64 && same_kind(record->type, v, depth + 1);
      }
      case Kind::Union:
        for (const Shape& alt : t.items)
          if (same_kind(alt, v, depth + 1)) return true;
        return false;
      default: return false;
    }
  }

  std::optional<std::string> check_object(const Shape& t, const nlohmann::json& v, const std::string& path,
                                          int depth) {
    if (!v.is_object()) return expected(path, t, v);
    const std::vector<ShapeField> fields = fields_of(t);
    std::set<std::string_view> declared;
    for (const ShapeField& f : fields) {
      declared.insert(f.key);
      auto it = v.find(f.key);
      if (it == v.end()) {
        if (!f.optional) return fault(path, fmt::format("missing field `{}`", f.key));
        continue;
      }
      if (auto fault = check(f.shape.front(), *it, path + "." + f.key, depth + 1)) return fault;
    }
    for (const auto& [key, item] : v.items()) {
      if (declared.contains(key)) continue;
      if (!t.open) return fault(path, fmt::format("unexpected field `{}`", key));
      if (auto f = check(t.items.front(), item, path + "." + key, depth + 1)) return f;
    }
    return ok();
  }
};

// The first record a shape names that is not declared.
std::optional<std::string> unknown_name(const Shape& t, int depth = 0) {
  if (t.kind == Kind::Named && !find_in(answer_records(), t.text)) return t.text;
  if (depth > 64) return std::nullopt;  // a field table that holds itself: its names are checked once
  for (const Shape& item : t.items)
    if (auto name = unknown_name(item, depth + 1)) return name;
  if (t.kind == Kind::Object || t.kind == Kind::Record)
    for (const ShapeField& f : fields_of(t))
      if (auto name = unknown_name(f.shape.front(), depth + 1)) return name;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_json_type(const Shape& type, const nlohmann::json& value) {
  return Checker().check(type, value, "$");
}

std::string typescript_of(const Shape& type) { return print(type, 0, false); }

const TypedName* find_answer_type(std::string_view command) { return find_in(answer_table(), command); }

const TypedName* find_event_type(std::string_view event) { return find_in(event_table(), event); }

std::optional<std::string> check_answer(std::string_view command, const nlohmann::json& value) {
  const TypedName* row = find_answer_type(command);
  if (!row) return fmt::format("command {} has no declared answer type", command);
  if (auto f = check_json_type(row->type, value)) return fmt::format("answer of {}: {}", command, *f);
  return std::nullopt;
}

std::optional<std::string> check_event(std::string_view event, const nlohmann::json& payload) {
  const TypedName* row = find_event_type(event);
  if (!row) return fmt::format("event {} has no declared payload type", event);
  if (auto f = check_json_type(row->type, payload)) return fmt::format("payload of {}: {}", event, *f);
  return std::nullopt;
}

TypeScriptOutput answers_as_typescript() {
  TypeScriptOutput out;
  // Every name a shape uses must be a record (tsc would say so too, later and less plainly).
  auto names_known = [&](const Shape& t, std::string_view where) {
    if (auto name = unknown_name(t)) {
      out.error = fmt::format("{}: unknown record {}", where, *name);
      return false;
    }
    return true;
  };

  std::string& s = out.text;
  s += "// Generated at build time from the answer table (apps/desktop/ipc/answer_table.cpp)\n"
       "// and the field tables it names, by apps/desktop/cmake/export_commands.cpp.\n"
       "// Do not edit; not committed.\n"
       "//\n"
       "// What every command answers and every event carries. The desktop tests check\n"
       "// the back end's real answers and payloads against the same declarations.\n";
  for (const TypedName& r : answer_records()) {
    if (!names_known(r.type, r.name)) return out;
    // Type aliases, not interfaces: an alias of an object type fits the
    // page's own looser records with index signatures.
    s += fmt::format("\nexport type {} = {};\n", r.name, print(r.type, 0, true, r.type.record));
  }
  s += "\n// The answer of every command.\nexport interface CommandAnswers {\n";
  for (const TypedName& row : answer_table()) {
    if (!names_known(row.type, row.name)) return out;
    s += fmt::format("  {}: {};\n", print_key(row.name), print(row.type, 2, true));
  }
  s += "}\n\n// The payload of every event.\nexport interface EventPayloads {\n";
  for (const TypedName& row : event_table()) {
    if (!names_known(row.type, row.name)) return out;
    s += fmt::format("  \"{}\": {};\n", row.name, print(row.type, 2, true));
  }
  s += "}\n";
  return out;
}

}  // namespace velmor::ipc
