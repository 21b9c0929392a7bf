#pragma once
// PDF files to the extracted-document format: page texts from the primary
// reader up to the token budget, the second reader when the primary one
// cannot open the file or finds no text, and the image-only document when
// neither finds any.

#include "core/result.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/pdf_library.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {

inline constexpr std::string_view kPdfMethodPrimary = "pdfium-v2";
inline constexpr std::string_view kPdfMethodFallback = "pdf-text-fallback";
inline constexpr std::string_view kPdfMethodImageOnly = "pdf-image-only";

// The Markdown and record of a PDF read by either reader. `page_texts` holds
// one text per page read (empty for a page without text), page 1 first.
// Without `skip_properties` the Info strings are read with the object reader.
ExtractedDocument build_pdf_document(const std::filesystem::path& path, const std::vector<std::string>& page_texts,
                                     std::uint64_t pages_read, std::uint64_t page_count, std::string_view method,
                                     std::uint64_t max_tokens, bool skip_properties);

// How the primary reader is reached; tests put a missing one in its place.
using PrimaryPdfLoader = std::function<core::Result<PdfiumHandle>()>;

// Always answers a document.
core::Result<ExtractedDocument> extract_pdf(const std::filesystem::path& path, std::uint64_t max_tokens);
core::Result<ExtractedDocument> extract_pdf(const std::filesystem::path& path, std::uint64_t max_tokens,
                                            const PrimaryPdfLoader& load_primary);

}  // namespace velmor::text_extractors_v2
