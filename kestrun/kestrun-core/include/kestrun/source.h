#pragma once
// Where the bytes of an image or document attachment are.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <variant>

#include "kestrun/expected.h"

namespace kestrun {

namespace source {
// The bytes themselves, in standard base64, with their MIME type.
struct Base64 {
  std::string media_type;
  std::string data;
  bool operator==(const Base64&) const = default;
};
struct Url {
  std::string url;
  bool operator==(const Url&) const = default;
};
// A file already known to the provider.
struct FileId {
  std::string id;
  bool operator==(const FileId&) const = default;
};
}  // namespace source

using Source = std::variant<source::Base64, source::Url, source::FileId>;

// {"type":"base64","media_type":…,"data":…}, {"type":"url","url":…} or
// {"type":"file_id","id":…}.
nlohmann::json source_to_json(const Source& source);

// Reads the tagged JSON form; members other than the variant's are ignored.
Expected<Source, std::string> source_from_json(const nlohmann::json& value);

}  // namespace kestrun
