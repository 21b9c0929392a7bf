/*
 * Reads a tokenizer.json, parses it and flattens its step sections into lists, with read and parse
 * failures returned as core::Error.
 */
#include "embeddings/tokenizer_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace velmor::embeddings {

core::Result<std::string> read_tokenizer_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::Error(fmt::format("Failed to read tokenizer {}", file.string()), core::ErrorKind::NotFound);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

core::Result<nlohmann::json> parse_tokenizer_json(std::string_view text) {
  // The false turns parse exceptions off; bad syntax then yields a discarded value, which the next
  // test catches.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return core::Error("tokenizer.json is not a JSON object", core::ErrorKind::Parse);
  return doc;
}

std::vector<nlohmann::json> tokenizer_steps(const nlohmann::json& doc, const char* key, const char* list) {
  std::vector<nlohmann::json> out;
  if (!doc.contains(key) || !doc[key].is_object()) return out;
  const nlohmann::json& n = doc[key];
  // {"type":"Sequence"} with a list gives its members, while {"type":"Lowercase"} gives itself, so
  // callers loop over both alike. A Sequence without its list comes back as a step of type
  // "Sequence", which the caller has to judge.
  if (n.value("type", "") == "Sequence" && n.contains(list) && n[list].is_array())
    for (const nlohmann::json& s : n[list]) out.push_back(s);
  else
    out.push_back(n);
  return out;
}

core::Error unsupported_tokenizer(std::string what) {
  return core::Error(fmt::format("Unsupported tokenizer: {}", what), core::ErrorKind::Parse);
}

}  // namespace velmor::embeddings
