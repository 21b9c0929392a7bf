/*
 * Type-erased readers and writers behind the record templates: the tables supply names and
 * callbacks, and the functions here drive a Source through them. Each reader peeks at the type
 * first, so a mismatch is reported before the value is consumed. Records and lists call back into
 * read_value for their members, which is how nesting works. A tagged union takes two passes,
 * read_tag to choose the alternative and then a normal record read from the same starting point.
 * The first error ends the read and is passed up through every level.
 */
#include "core/json_record.h"

#include <algorithm>

#include "core/json_messages.h"

namespace velmor::core::json::detail {

// Fills the object behind out one field at a time, so a failure can leave it partly written.
// read_value therefore passes a local record and moves it to the caller's only on success.
Status read_record(Source& src, const RecordInfo& info, void* out) {
  const auto& fields = info.fields;
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type == Type::Object) {
    VELMOR_TRY(src.begin_object());
    std::vector<bool> seen(fields.size());
    std::string key;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, src.next_key(key));
      if (!more) break;
      std::size_t i = 0;
      // The first entry whose key or alias matches wins. An empty alias means there is none;
      // without that test an empty JSON key would match the first field lacking an alias.
      while (i < fields.size() && fields[i].key != key &&
             (fields[i].alias.empty() || fields[i].alias != key))
        ++i;
      if (i == fields.size()) {
        VELMOR_TRY(src.colon());
        VELMOR_TRY(src.skip_value());
        continue;
      }
      // A key and its alias share one slot, so an object that gives both fails as a duplicate,
      // named by the main key.
      if (seen[i]) {
        src.skip_whitespace();
        return src.fail("duplicate field `" + fields[i].key + "`");
      }
      VELMOR_TRY(src.colon());
      VELMOR_TRY(fields[i].read(src, out));
      seen[i] = true;
    }
    VELMOR_TRY(src.end_object());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].presence == Presence::Required) {
        const auto excuses = [&](const FieldEntry& other) {
          // The entry's offset from the start of the vector is its index in seen. An excusing key
          // counts as present when it was read under its alias too.
          return !fields[i].unless_present.empty() && other.key == fields[i].unless_present &&
                 seen[static_cast<std::size_t>(&other - fields.data())];
        };
        if (!std::any_of(fields.begin(), fields.end(), excuses))
          return src.fail("missing field `" + fields[i].key + "`");
      }
      // A required field that was excused has no callback and keeps the value it had in out.
      if (fields[i].when_absent) fields[i].when_absent(out);
    }
    return {};
  }
  if (type == Type::Array && info.accept_array) {
    VELMOR_TRY(src.begin_array());
    // In the array form position replaces the key, so reordering the table changes which member an
    // element fills.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      VELMOR_ASSIGN_OR_RETURN(bool more, src.next_element());
      if (!more) {
        VELMOR_TRY(src.end_array());
        // Fields with a default may be missing at the end.
        const bool rest_defaulted = std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                                                [](const FieldEntry& f) { return f.presence == Presence::Defaulted; });
        // i is the number of elements read. With three fields and two elements only fields[2] is
        // checked; an Optional field there does not pass, and the error says "invalid length 2"
        // and "3 elements".
        if (rest_defaulted) {
          for (std::size_t j = i; j < fields.size(); ++j)
            if (fields[j].when_absent) fields[j].when_absent(out);
          return {};
        }
        std::size_t n = fields.size();
        return src.fail("invalid length " + std::to_string(i) + ", expected struct " + info.name +
                        " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
      }
      VELMOR_TRY(fields[i].read(src, out));
    }
    return src.end_array();
  }
  return src.invalid_type("struct " + info.name);
}

nlohmann::ordered_json write_record(const RecordInfo& info, const void* in) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : info.fields) {
    // has_value is true for a member that is not a std::optional, so the flag has no effect on
    // such a field.
    if (f.skip_if_absent && !f.has_value(in)) continue;
    out[f.key] = f.write(in);
  }
  return out;
}

namespace {

Result<std::size_t> variant_index(Source& src, const std::vector<std::string>& texts) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, src.read_string());
  // The index is the link to the caller's data: Enum looks up its value with it and Tagged picks
  // the variant alternative, so the texts must keep the same order as those.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  return src.fail("unknown variant `" + text + "`, " + expected_one_of(texts));
}

}  // namespace

Result<std::size_t> read_enum(Source& src, const EnumInfo& info) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::String) {
    // Text names no type here; a parsed value says what it found.
    if (src.is_text()) return src.fail("expected value");
    return src.invalid_type("string or map");
  }
  return variant_index(src, info.texts);
}

Result<std::size_t> read_tag(Source& src, const TaggedInfo& info) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Object) return src.invalid_type("internally tagged enum " + info.name);
  Source::Mark start = src.mark();
  VELMOR_TRY(src.begin_object());
  std::optional<std::size_t> found;
  std::string key;
  // The scan goes on after the tag is found, so the tag may stand anywhere in the object and a
  // second one is still noticed.
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, src.next_key(key));
    if (!more) break;
    if (key != info.tag) {
      VELMOR_TRY(src.colon());
      VELMOR_TRY(src.skip_value());
      continue;
    }
    if (found) {
      src.skip_whitespace();
      return src.fail("duplicate field `" + info.tag + "`");
    }
    VELMOR_TRY(src.colon());
    VELMOR_ASSIGN_OR_RETURN(Type tag_type, src.peek());
    if (tag_type != Type::String) return src.invalid_type("variant identifier");
    VELMOR_ASSIGN_OR_RETURN(found, variant_index(src, info.texts));
  }
  VELMOR_TRY(src.end_object());
  if (!found) return src.fail("missing field `" + info.tag + "`");
  // Back to the opening of the object, since the alternative's reader has to see all of it. That
  // reader skips the tag as an unlisted key unless its own table names it.
  src.reset(start);
  return *found;
}

Status read_signed(Source& src, std::int64_t& out, std::int64_t min, std::int64_t max,
                   const char* name) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Number) return src.invalid_type(name);
  VELMOR_ASSIGN_OR_RETURN(Number n, src.read_number());
  switch (n.kind) {
    case Number::U64:
      // Compared as unsigned, because casting a large n.u first could turn it negative and let it
      // through. For an i8, max is 127 and 200 is refused; min needs no test here.
      if (n.u > static_cast<std::uint64_t>(max))
        return src.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + name);
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::I64:
      if (n.i < min || n.i > max)
        return src.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + name);
      out = n.i;
      return {};
    case Number::F64: break;
  }
  return src.fail("invalid type: " + describe_number(n) + ", expected " + name);
}

Status read_unsigned(Source& src, std::uint64_t& out, std::uint64_t max, const char* name) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Number) return src.invalid_type(name);
  VELMOR_ASSIGN_OR_RETURN(Number n, src.read_number());
  switch (n.kind) {
    case Number::U64:
      if (n.u > max)
        return src.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + name);
      out = n.u;
      return {};
    // The sign is not looked at: an I64 number is refused whatever its value, so a source must
    // deliver non-negative integers as U64.
    case Number::I64:
      return src.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + name);
    case Number::F64: break;
  }
  return src.fail("invalid type: " + describe_number(n) + ", expected " + name);
}

Status read_float(Source& src, double& out, const char* name) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Number) return src.invalid_type(name);
  VELMOR_ASSIGN_OR_RETURN(Number n, src.read_number());
  // Integers are accepted for a floating member. Above 2^53 the conversion may round:
  // 9007199254740993 becomes 9007199254740992.
  out = n.kind == Number::U64   ? static_cast<double>(n.u)
        : n.kind == Number::I64 ? static_cast<double>(n.i)
                                : n.f;
  return {};
}

Status read_string(Source& src, std::string& out) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::String) return src.invalid_type("a string");
  VELMOR_ASSIGN_OR_RETURN(out, src.read_string());
  return {};
}

Status read_bool(Source& src, bool& out) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Bool) return src.invalid_type("a boolean");
  VELMOR_ASSIGN_OR_RETURN(out, src.read_bool());
  return {};
}

Status read_list(Source& src, const std::function<Status(Source&)>& element) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Array) return src.invalid_type("a sequence");
  VELMOR_TRY(src.begin_array());
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, src.next_element());
    if (!more) break;
    // The callback must consume exactly one value, as the next call to next_element continues from
    // where it stopped.
    VELMOR_TRY(element(src));
  }
  return src.end_array();
}

Status read_map(Source& src, const std::function<Status(Source&, std::string&&)>& entry) {
  VELMOR_ASSIGN_OR_RETURN(Type type, src.peek());
  if (type != Type::Object) return src.invalid_type("a map");
  VELMOR_TRY(src.begin_object());
  std::string key;
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, src.next_key(key));
    if (!more) break;
    VELMOR_TRY(src.colon());
    // The entry may take the key's text, and key is not used again until next_key is given it.
    // Repeated keys are not checked here; the callback in read_value overwrites, so the last one
    // wins.
    VELMOR_TRY(entry(src, std::move(key)));
  }
  return src.end_object();
}

}  // namespace velmor::core::json::detail
