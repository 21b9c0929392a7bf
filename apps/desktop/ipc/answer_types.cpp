// The type texts of answer_table.cpp: read, checked against JSON, written
// out as TypeScript.
#include "ipc/answer_types.h"

#include "ipc/command_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace velmor::ipc {

namespace {

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Member {
  std::string key;
  bool optional = false;
  TypePtr type;
};

struct Type {
  enum Kind { String, Number, Boolean, Null, Unknown, StringLiteral, NumberLiteral, BoolLiteral, Array, Union, Object,
              Record, Ref };
  Kind kind = Unknown;
  std::string text;   // literal text, record name
  double number = 0;  // number literal
  bool flag = false;  // boolean literal
  std::vector<TypePtr> items;  // Array: one; Union: the alternatives; Record: the value type
  std::vector<Member> members;
  TypePtr index;  // [key: string]: T
};

std::shared_ptr<Type> make(Type::Kind kind) {
  auto t = std::make_shared<Type>();
  t->kind = kind;
  return t;
}

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  TypePtr parse_all() {
    TypePtr t = parse_union();
    skip_space();
    if (t && pos_ != text_.size()) fail("unexpected text");
    return error_.empty() ? t : nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  void fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at {} of `{}`", what, pos_, text_);
  }
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool take(std::string_view token) {
    skip_space();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  void expect(std::string_view token) {
    if (!take(token)) fail(fmt::format("expected `{}`", token));
  }
  std::string identifier() {
    skip_space();
    std::size_t start = pos_;
    if (pos_ < text_.size() && is_identifier_start(text_[pos_]))
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  std::string quoted() {
    // After the opening quote; no escapes are needed in these texts.
    std::size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) {
      fail("unterminated string");
      pos_ = text_.size();
      return {};
    }
    std::string s(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }

  TypePtr parse_union() {
    take("|");  // a leading bar, as TypeScript allows
    std::vector<TypePtr> alternatives{parse_postfix()};
    while (error_.empty() && take("|")) alternatives.push_back(parse_postfix());
    if (alternatives.size() == 1) return alternatives.front();
    auto t = make(Type::Union);
    t->items = std::move(alternatives);
    return t;
  }

  TypePtr parse_postfix() {
    TypePtr t = parse_primary();
    while (error_.empty() && take("[]")) {
      auto array = make(Type::Array);
      array->items = {t};
      t = array;
    }
    return t;
  }

  TypePtr parse_primary() {
    if (!error_.empty()) return nullptr;
    skip_space();
    if (take("(")) {
      TypePtr t = parse_union();
      expect(")");
      return t;
    }
    if (take("{")) return parse_object();
    if (take("\"")) {
      auto t = make(Type::StringLiteral);
      t->text = quoted();
      return t;
    }
    if (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-')) {
      std::size_t start = pos_++;
      while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) ++pos_;
      auto t = make(Type::NumberLiteral);
      t->text = std::string(text_.substr(start, pos_ - start));
      t->number = std::stod(t->text);
      return t;
    }
    const std::string name = identifier();
    if (name.empty()) {
      fail("expected a type");
      return nullptr;
    }
    if (name == "string") return make(Type::String);
    if (name == "number") return make(Type::Number);
    if (name == "boolean") return make(Type::Boolean);
    if (name == "null") return make(Type::Null);
    if (name == "unknown") return make(Type::Unknown);
    if (name == "true" || name == "false") {
      auto t = make(Type::BoolLiteral);
      t->flag = name == "true";
      return t;
    }
    if (name == "Record") {
      expect("<");
      expect("string");
      expect(",");
      auto t = make(Type::Record);
      t->items = {parse_union()};
      expect(">");
      return t;
    }
    auto t = make(Type::Ref);
    t->text = name;
    return t;
  }

  TypePtr parse_object() {
    auto t = std::make_shared<Type>();
    t->kind = Type::Object;
    while (error_.empty() && !take("}")) {
      if (take("[")) {
        identifier();
        expect(":");
        expect("string");
        expect("]");
        expect(":");
        t->index = parse_union();
      } else {
        Member m;
        skip_space();
        if (take("\"")) m.key = quoted();
        else m.key = identifier();
        if (m.key.empty()) {
          fail("expected a field name");
          break;
        }
        m.optional = take("?");
        expect(":");
        m.type = parse_union();
        t->members.push_back(std::move(m));
      }
      if (!take(";") && !take(",")) {
        expect("}");
        break;
      }
    }
    return t;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// ---- the parsed records and types, read once ----------------------------

struct Parsed {
  std::map<std::string, TypePtr, std::less<>> records;
  std::string error;  // the first record that did not parse
};

const Parsed& parsed_records() {
  static const Parsed parsed = [] {
    Parsed p;
    for (const TypeRecord& r : answer_records()) {
      Parser parser(r.type);
      TypePtr t = parser.parse_all();
      if (!t) {
        if (p.error.empty()) p.error = fmt::format("record {}: {}", r.name, parser.error());
        continue;
      }
      p.records.emplace(std::string(r.name), std::move(t));
    }
    return p;
  }();
  return parsed;
}

// Parsed type texts by their text (tests check the same few hundred texts many times).
TypePtr parse_cached(std::string_view text, std::string& error) {
  static std::mutex mu;
  static std::map<std::string, TypePtr, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  Parser parser(text);
  TypePtr t = parser.parse_all();
  if (!t) {
    error = parser.error();
    return nullptr;
  }
  cache.emplace(std::string(text), t);
  return t;
}

// ---- checking ---------------------------------------------------------------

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

std::string print(const Type& t, int indent, bool multiline);

std::string print_key(const std::string& key) {
  bool plain = !key.empty() && is_identifier_start(key.front());
  for (char c : key) plain = plain && is_identifier_char(c);
  return plain ? key : "\"" + key + "\"";
}

std::string print_object(const Type& t, int indent, bool multiline) {
  if (t.members.empty() && !t.index) return "Record<string, never>";
  std::vector<std::string> lines;
  for (const Member& m : t.members)
    lines.push_back(print_key(m.key) + (m.optional ? "?: " : ": ") + print(*m.type, indent + 2, multiline));
  if (t.index) lines.push_back("[key: string]: " + print(*t.index, indent + 2, multiline));
  std::string out = "{";
  if (!multiline) {
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : " ") + lines[i];
    return out + " }";
  }
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  for (const std::string& line : lines) out += "\n" + pad + line + ";";
  return out + "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
}

std::string print(const Type& t, int indent, bool multiline) {
  switch (t.kind) {
    case Type::String: return "string";
    case Type::Number: return "number";
    case Type::Boolean: return "boolean";
    case Type::Null: return "null";
    case Type::Unknown: return "unknown";
    case Type::StringLiteral: return "\"" + t.text + "\"";
    case Type::NumberLiteral: return t.text;
    case Type::BoolLiteral: return t.flag ? "true" : "false";
    case Type::Ref: return t.text;
    case Type::Record: return "Record<string, " + print(*t.items[0], indent, multiline) + ">";
    case Type::Array: {
      const std::string item = print(*t.items[0], indent, multiline);
      return t.items[0]->kind == Type::Union ? "(" + item + ")[]" : item + "[]";
    }
    case Type::Union: {
      std::string out;
      for (const TypePtr& alt : t.items) out += (out.empty() ? "" : " | ") + print(*alt, indent, multiline);
      return out;
    }
    case Type::Object: return print_object(t, indent, multiline);
  }
  return "unknown";
}

class Checker {
 public:
  explicit Checker(const Parsed& records) : records_(records) {}

  std::optional<std::string> check(const Type& t, const nlohmann::json& v, const std::string& path, int depth = 0) {
    if (depth > 64) return fault(path, "a record that names itself without end");
    switch (t.kind) {
      case Type::Unknown: return std::nullopt;
      case Type::String: return v.is_string() ? ok() : expected(path, t, v);
      case Type::Number: return v.is_number() ? ok() : expected(path, t, v);
      case Type::Boolean: return v.is_boolean() ? ok() : expected(path, t, v);
      case Type::Null: return v.is_null() ? ok() : expected(path, t, v);
      case Type::StringLiteral: return v.is_string() && v.get_ref<const std::string&>() == t.text ? ok() : expected(path, t, v);
      case Type::NumberLiteral: return v.is_number() && v.get<double>() == t.number ? ok() : expected(path, t, v);
      case Type::BoolLiteral: return v.is_boolean() && v.get<bool>() == t.flag ? ok() : expected(path, t, v);
      case Type::Ref: {
        auto it = records_.records.find(t.text);
        if (it == records_.records.end()) return fault(path, fmt::format("the type names the unknown record {}", t.text));
        return check(*it->second, v, path, depth + 1);
      }
      case Type::Array: {
        if (!v.is_array()) return expected(path, t, v);
        for (std::size_t i = 0; i < v.size(); ++i)
          if (auto f = check(*t.items[0], v[i], fmt::format("{}[{}]", path, i), depth + 1)) return f;
        return ok();
      }
      case Type::Record: {
        if (!v.is_object()) return expected(path, t, v);
        for (const auto& [key, item] : v.items())
          if (auto f = check(*t.items[0], item, path + "." + key, depth + 1)) return f;
        return ok();
      }
      case Type::Object: return check_object(t, v, path, depth);
      case Type::Union: {
        // The fault of the one alternative of the value's own kind says most.
        std::vector<std::string> near;
        for (const TypePtr& alt : t.items) {
          auto f = check(*alt, v, path, depth + 1);
          if (!f) return ok();
          if (same_kind(*alt, v, depth)) near.push_back(*f);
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
  static std::optional<std::string> expected(const std::string& path, const Type& t, const nlohmann::json& v) {
    return fault(path, fmt::format("expected {}, got {}", print(t, 0, false), kind_of(v)));
  }

  bool same_kind(const Type& t, const nlohmann::json& v, int depth) const {
    switch (t.kind) {
      case Type::Object:
      case Type::Record: return v.is_object();
      case Type::Array: return v.is_array();
      case Type::Ref: {
        auto it = records_.records.find(t.text);
        return it != records_.records.end() && depth < 64 && same_kind(*it->second, v, depth + 1);
      }
      case Type::Union:
        for (const TypePtr& alt : t.items)
          if (same_kind(*alt, v, depth + 1)) return true;
        return false;
      default: return false;
    }
  }

  std::optional<std::string> check_object(const Type& t, const nlohmann::json& v, const std::string& path, int depth) {
    if (!v.is_object()) return expected(path, t, v);
    std::set<std::string_view> declared;
    for (const Member& m : t.members) {
      declared.insert(m.key);
      auto it = v.find(m.key);
      if (it == v.end()) {
        if (!m.optional) return fault(path, fmt::format("missing field `{}`", m.key));
        continue;
      }
      if (auto f = check(*m.type, *it, path + "." + m.key, depth + 1)) return f;
    }
    for (const auto& [key, item] : v.items()) {
      if (declared.contains(key)) continue;
      if (!t.index) return fault(path, fmt::format("unexpected field `{}`", key));
      if (auto f = check(*t.index, item, path + "." + key, depth + 1)) return f;
    }
    return ok();
  }

  const Parsed& records_;
};

}  // namespace

std::optional<std::string> check_json_type(std::string_view type, const nlohmann::json& value) {
  const Parsed& records = parsed_records();
  if (!records.error.empty()) return records.error;
  std::string error;
  TypePtr t = parse_cached(type, error);
  if (!t) return error;
  return Checker(records).check(*t, value, "$");
}

const TypedName* find_answer_type(std::string_view command) {
  for (const TypedName& row : answer_table())
    if (row.name == command) return &row;
  return nullptr;
}

const TypedName* find_event_type(std::string_view event) {
  for (const TypedName& row : event_table())
    if (row.name == event) return &row;
  return nullptr;
}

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
  const Parsed& records = parsed_records();
  if (!records.error.empty()) {
    out.error = records.error;
    return out;
  }
  // Every name a type text uses must be a record (tsc would say so too, later and less plainly).
  std::function<bool(const Type&, std::string_view)> names_known = [&](const Type& t, std::string_view where) {
    if (t.kind == Type::Ref && !records.records.contains(t.text)) {
      out.error = fmt::format("{}: unknown record {}", where, t.text);
      return false;
    }
    for (const TypePtr& item : t.items)
      if (!names_known(*item, where)) return false;
    for (const Member& m : t.members)
      if (!names_known(*m.type, where)) return false;
    return !t.index || names_known(*t.index, where);
  };
  auto parse = [&](std::string_view text, std::string_view where) -> TypePtr {
    Parser parser(text);
    TypePtr t = parser.parse_all();
    if (!t) out.error = fmt::format("{}: {}", where, parser.error());
    else if (!names_known(*t, where)) t = nullptr;
    return t;
  };

  std::string& s = out.text;
  s += "// Generated at build time from the answer table (apps/desktop/ipc/answer_table.cpp)\n"
       "// by apps/desktop/cmake/export_commands.cpp. Do not edit; not committed.\n"
       "//\n"
       "// What every command answers and every event carries. The desktop tests check\n"
       "// the back end's real answers and payloads against the same declarations.\n";
  for (const TypeRecord& r : answer_records()) {
    TypePtr t = parse(r.type, r.name);
    if (!t) return out;
    // Type aliases, not interfaces: an alias of an object type fits the
    // page's own looser records with index signatures.
    s += fmt::format("\nexport type {} = {};\n", r.name, print(*t, 0, true));
  }
  s += "\n// The answer of every command.\nexport interface CommandAnswers {\n";
  for (const TypedName& row : answer_table()) {
    TypePtr t = parse(row.type, row.name);
    if (!t) return out;
    s += fmt::format("  {}: {};\n", print_key(std::string(row.name)), print(*t, 2, true));
  }
  s += "}\n\n// The payload of every event.\nexport interface EventPayloads {\n";
  for (const TypedName& row : event_table()) {
    TypePtr t = parse(row.type, row.name);
    if (!t) return out;
    s += fmt::format("  \"{}\": {};\n", row.name, print(*t, 2, true));
  }
  s += "}\n";
  return out;
}

}  // namespace velmor::ipc
