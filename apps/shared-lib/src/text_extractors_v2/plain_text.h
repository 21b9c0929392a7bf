#pragma once
// Plain text and source code: the file's own text, cut at an exact token
// position, with no marker line.

#include "core/result.h"
#include "text_extractors_v2/document.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmor::text_extractors_v2 {

// The document type of a plain-text file by its lower-case extension.
std::string_view plain_text_document_type(std::string_view lower_ext);

// An error for a file that cannot be read or is not valid UTF-8.
core::Result<ExtractedDocument> extract_plain_text(const std::filesystem::path& path, std::uint64_t max_tokens);

}  // namespace velmor::text_extractors_v2
