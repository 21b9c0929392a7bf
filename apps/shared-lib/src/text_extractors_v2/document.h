#pragma once
// The extracted-document record shared by every extractor, its marker line and
// the error document for files that are recognised but cannot become text.

#include "core/regular_file.h"
#include "core/result.h"
#include "core/time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {

struct DocumentPage {
  std::string text;
  std::uint32_t page_number = 1;  // from 1
  std::uint64_t length = 0;       // byte length of the text the entry stands for
};

struct DocumentMetadata {
  std::optional<std::uint32_t> page_count;
  std::optional<std::uint64_t> file_size;
  std::string document_type;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subject;
  std::optional<std::string> keywords;
  std::optional<std::string> created;
  std::optional<std::string> modified;
  bool truncated = false;
};

struct ExtractedDocument {
  DocumentMetadata metadata;
  std::string content;
  std::vector<DocumentPage> pages;
  std::string method;
  std::uint64_t token_count = 0;
};

// Other code recognises extracted text by this prefix (17 bytes).
inline constexpr std::string_view kMarkerPrefix = "<!-- Velmor-data:";
inline constexpr std::string_view kFormatPages = "markdown-with-pages";
inline constexpr std::string_view kFormatFallback = "metadata-fallback";

// Error codes (they are also the error document's method).
inline constexpr std::string_view kDocBinaryUnsupported = "doc-binary-unsupported";
inline constexpr std::string_view kPptBinaryUnsupported = "ppt-binary-unsupported";
inline constexpr std::string_view kUnsupportedFormat = "unsupported-format";
inline constexpr std::string_view kSpreadsheetEmpty = "spreadsheet-empty";
inline constexpr std::string_view kPptxNoSlides = "pptx-no-slides";
inline constexpr std::string_view kCsvEmpty = "csv-empty";

// The extraction time as the marker writes it: UTC, "+00:00", a fraction of
// 3, 6 or 9 digits only when it is not zero.
std::string marker_date(core::Instant t);
std::string marker_date_now();

// "<!-- Velmor-data: format=F, method=M, date=D" + extra + " -->" (no line
// break). `extra` holds further fields, each with its leading ", ".
std::string marker_line(std::string_view format, std::string_view method, std::string_view date,
                        std::string_view extra = {});

// The last path component (bytes that are not UTF-8 as U+FFFD), or
// `fallback` when the path has none.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback);
// The size from the file system; none when it cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);
// The lower-case text after the last dot of the file name; empty when there is
// no dot or that text is not UTF-8.
std::string lower_extension(const std::filesystem::path& path);

// Text sources are read up to this many bytes; the rest of a longer file is left out.
inline constexpr std::uint64_t kMaxSourceBytes = 64ull * 1024 * 1024;

// The file behind `path` (links resolved first) opened as a regular file:
// FIFOs, devices and folders are refused without blocking.
core::Result<core::RegularFile> open_source_file(const std::filesystem::path& path);

// The file's first kMaxSourceBytes bytes; an error with the system's message
// when it cannot be read, InvalidInput when it is not a regular file.
core::Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The same, and an error (Parse) when the bytes are not valid UTF-8.
core::Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The error document for the file at `path` (its name defaults to "unknown").
ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message);
// The same with a given date (tests).
ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message, std::string_view date);

// The two complete documents for files with only graphics (format
// metadata-fallback, no pages, their tokens counted like any other's): a PDF
// without extractable text and a presentation whose slides hold no text.
ExtractedDocument pdf_image_only_document(const std::filesystem::path& path, std::uint32_t page_count,
                                          std::string_view date);
ExtractedDocument pptx_graphics_only_document(const std::filesystem::path& path, std::uint32_t slide_count,
                                              std::string_view date);

}  // namespace velmor::text_extractors_v2
