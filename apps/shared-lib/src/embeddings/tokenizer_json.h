#pragma once
// What the two tokenizers share of reading a tokenizer.json file.

#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::embeddings {

// The file's bytes; "Failed to read tokenizer {}" when it cannot be opened.
core::Result<std::string> read_tokenizer_file(const std::filesystem::path& file);

// The parsed document; "tokenizer.json is not a JSON object" otherwise.
core::Result<nlohmann::json> parse_tokenizer_json(std::string_view text);

// The steps under `key`: the members of its `list` for a "Sequence", else
// the one object; none when the key is absent or not an object.
std::vector<nlohmann::json> tokenizer_steps(const nlohmann::json& doc, const char* key, const char* list);

// "Unsupported tokenizer: {}".
core::Error unsupported_tokenizer(std::string what);

}  // namespace velmor::embeddings
