#pragma once
// describe_document: a cheap overview of a file before the model reads it
// (size, type and the structure of workbooks, Word documents,
// presentations, PDFs and text files), read in process.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace velmor::mcp_servers {

struct DocumentStructure {
  std::string path;
  std::string file_type;
  std::uint64_t file_size = 0;
  nlohmann::json details;  // an object, or null when the type has none
};

core::Result<DocumentStructure> describe_document_structure(const std::string& path);

// "path", "file_type", "file_size", then the details' members in their
// (sorted) order; indented by two spaces. "{}" when the details are neither
// an object nor null.
std::string describe_document_answer(const DocumentStructure& structure);

}  // namespace velmor::mcp_servers
