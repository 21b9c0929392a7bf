#pragma once
// PowerPoint presentations (.pptx): `extract_pptx` reads the package into
// slides with their paragraphs, tables and speaker notes (the document
// tools use it too); the PowerPoint branch of the dispatcher renders them.

#include "core/result.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/zip_archive.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

using SlideTable = std::vector<std::vector<std::string>>;

struct SlideContent {
  std::vector<std::string> paragraphs;
  std::vector<SlideTable> tables;
  std::optional<std::string> notes;
  std::uint32_t number = 0;  // position in the sorted slide list, from 1
};

struct PptxContent {
  std::optional<std::string> title, author, subject, keywords, created, modified;
  std::vector<SlideContent> slides;
};

core::Result<PptxContent> extract_pptx(const ZipArchive& zip);

// The number in a slide part's name ("ppt/slides/slide12.xml" -> 12); 0 when
// there is none.
std::uint64_t slide_number_key(std::string_view entry_name);

// The PowerPoint branch of the dispatcher (method "native-pptx-v2").
core::Result<ExtractedDocument> extract_powerpoint_document(const std::filesystem::path& path,
                                                            std::uint64_t max_tokens);

ExtractedDocument render_powerpoint_document(const std::filesystem::path& path, const PptxContent& content,
                                             std::uint64_t max_tokens);

}  // namespace velmor::text_extractors_v2
