#pragma once
// What the Word and PowerPoint readers share: the document properties of
// "docProps/core.xml" and the page heading of the Markdown.

#include "core/result.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/zip_archive.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::text_extractors_v2 {

struct CoreProperties {
  std::optional<std::string> title, author, subject, keywords, created, modified;
};

// The properties of "docProps/core.xml"; none when the part is missing.
// "Failed to read core.xml: " + cause when it exists but cannot be read as
// UTF-8 text. Malformed XML keeps what was read before the fault.
core::Result<CoreProperties> read_core_properties(const ZipArchive& zip);

// The content's document properties into the record's metadata (Word and
// PowerPoint contents carry the same six).
template <class Content>
void copy_core_properties(const Content& content, DocumentMetadata& metadata) {
  metadata.title = content.title;
  metadata.author = content.author;
  metadata.subject = content.subject;
  metadata.keywords = content.keywords;
  metadata.created = content.created;
  metadata.modified = content.modified;
}

// The properties read from the package into a Word or PowerPoint content.
template <class Content>
void take_core_properties(CoreProperties props, Content& content) {
  content.title = std::move(props.title);
  content.author = std::move(props.author);
  content.subject = std::move(props.subject);
  content.keywords = std::move(props.keywords);
  content.created = std::move(props.created);
  content.modified = std::move(props.modified);
}

// "### Página " + n + "\n\n".
std::string format_page_heading(std::uint64_t page_number);

// One part as UTF-8 text: "Failed to read " + name + ": " + cause when it
// is missing, cannot be read or is not UTF-8.
core::Result<std::string> read_zip_entry_text(const ZipArchive& zip, std::string_view name);

// The file name for log lines: the name, or None when the path has none.
std::string log_file_name(const std::filesystem::path& path);

}  // namespace velmor::text_extractors_v2
