#pragma once
// describe_document's PDF details (pages, whether the first pages carry
// text, the first page's size and orientation), read with qpdf. A file of
// its own: clang before 15 reads qpdf's headers only as C++17.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace velmor::mcp_servers {

core::Result<nlohmann::json> pdf_details(const std::filesystem::path& path);

}  // namespace velmor::mcp_servers
