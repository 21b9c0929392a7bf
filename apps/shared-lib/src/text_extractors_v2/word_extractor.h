#pragma once
// Word documents (.docx): `extract_docx` reads the package into its body
// elements and properties (the document tools use it too); the Word branch
// of the dispatcher renders them as the extracted-document Markdown.

#include "core/result.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/zip_archive.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

enum class DocxElementKind { Heading, Paragraph, ListItem, PageBreak, TableRow, Image };

struct DocxElement {
  DocxElementKind kind = DocxElementKind::Paragraph;
  std::string text;                       // Heading, Paragraph, ListItem
  std::uint8_t level = 0;                 // Heading: 1 to 6
  std::vector<std::string> cells;         // TableRow
  std::string image_id;                   // Image: relationship id
  std::optional<std::string> description; // Image
};

struct DocxContent {
  std::vector<DocxElement> elements;
  std::optional<std::string> title, author, subject, keywords, created, modified;
  std::map<std::string, std::string> image_targets;  // relationship id -> target
  std::uint32_t page_count = 1;
};

core::Result<DocxContent> extract_docx(const ZipArchive& zip);

// The heading level of a paragraph style, or nothing when it is no heading.
std::optional<std::uint8_t> heading_level(std::string_view style);

// A pipe table as wide as its widest row; no separator for a single row.
std::string write_markdown_table(const std::vector<std::vector<std::string>>& rows);

// The Word branch of the dispatcher (method "native-docx-v2").
core::Result<ExtractedDocument> extract_word_document(const std::filesystem::path& path, std::uint64_t max_tokens);

// The Markdown and record of read content (the file is only named and sized).
ExtractedDocument render_word_document(const std::filesystem::path& path, const DocxContent& content,
                                       std::uint64_t max_tokens);

}  // namespace velmor::text_extractors_v2
