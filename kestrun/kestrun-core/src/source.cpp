/*
 * Converts a Source to and from tagged JSON. Writing visits the variant and spells out the
 * members; reading is driven by the json_table overloads, one per alternative plus one that lists
 * the tags. The two directions share no code, so a member or tag renamed in one must be renamed in
 * the other.
 */
#include "kestrun/source.h"

#include <nlohmann/json.hpp>

#include "core/json_record.h"

namespace kestrun::source {

namespace json = velmor::core::json;

const json::Record<Base64>& json_table(json::Tag<Base64>) {
  // Built on the first call and kept for the life of the program, so returning a reference is
  // valid; the language makes this initialization thread-safe.
  static const auto table =
      json::Record<Base64>("Base64").required("media_type", &Base64::media_type).required("data", &Base64::data);
  return table;
}

const json::Record<Url>& json_table(json::Tag<Url>) {
  static const auto table = json::Record<Url>("Url").required("url", &Url::url);
  return table;
}

const json::Record<FileId>& json_table(json::Tag<FileId>) {
  static const auto table = json::Record<FileId>("FileId").required("id", &FileId::id);
  return table;
}

// Found by argument-dependent lookup through Source's alternatives.
const json::Tagged<Source>& json_table(json::Tag<Source>) {
  // The tags stand in the order of Source's alternatives and equal the "type" values
  // source_to_json writes.
  static const json::Tagged<Source> table("Source", "type", {"base64", "url", "file_id"});
  return table;
}

}  // namespace kestrun::source

namespace kestrun {

nlohmann::json source_to_json(const Source& source) {
  struct Visitor {
    nlohmann::json operator()(const source::Base64& s) const {
      // A brace list made only of pairs that start with a string becomes a JSON object, not an
      // array.
      return {{"type", "base64"}, {"media_type", s.media_type}, {"data", s.data}};
    }
    nlohmann::json operator()(const source::Url& s) const { return {{"type", "url"}, {"url", s.url}}; }
    nlohmann::json operator()(const source::FileId& s) const { return {{"type", "file_id"}, {"id", s.id}}; }
  };
  return std::visit(Visitor{}, source);
}

Expected<Source, std::string> source_from_json(const nlohmann::json& value) {
  auto read = velmor::core::json::from_value<Source>(value);
  // Only the message is kept, so callers can put their own prefix before it.
  if (!read.ok()) return unexpected(read.error().message());
  return std::move(read).value();
}

}  // namespace kestrun
