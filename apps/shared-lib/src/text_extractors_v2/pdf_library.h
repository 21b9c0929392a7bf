#pragma once
// The PDF readers behind text extraction. The primary reader is poppler,
// linked into the program: `load_pdfium` answers a handle over it and never
// loads a library file from disk. The second reader and the object reader
// are qpdf, which parses the file itself (with its own repair and the empty
// password) and hands poppler a normalised copy in memory.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

// The data directory's "libs" folder, created with its parents when missing.
// "Could not determine config directory" when there is no data directory.
core::Result<std::filesystem::path> libs_dir();

// libs_dir()/"libpdfium.so"; nothing when libs_dir() fails.
std::optional<std::filesystem::path> pdfium_library_path();

// Whether the PDF renderer can be used. Poppler is linked, so always true.
bool pdfium_library_valid();

// One open PDF of the primary reader.
class PdfiumDocument {
 public:
  class Impl;
  explicit PdfiumDocument(std::unique_ptr<Impl> impl);
  PdfiumDocument(PdfiumDocument&&) noexcept;
  PdfiumDocument& operator=(PdfiumDocument&&) noexcept;
  ~PdfiumDocument();

  // At most 65,535, like the reader's page index.
  std::uint32_t page_count() const;
  // The text of page `index` (from 0) as UTF-8; nothing when the page
  // cannot be loaded. Text that does not convert is an empty text.
  std::optional<std::string> page_text(std::uint32_t index) const;

 private:
  std::unique_ptr<Impl> impl_;
};

class PdfiumHandle {
 public:
  // Opens a file without a password.
  core::Result<PdfiumDocument> open_document(const std::filesystem::path& path) const;
};

// The primary reader, ready for use.
core::Result<PdfiumHandle> load_pdfium();

// What the second reader found: one text per page, page 1 first.
struct FallbackPages {
  enum class Outcome { Read, Failed, Panicked };
  Outcome outcome = Outcome::Read;
  std::vector<std::string> pages;
  std::string error;  // for Failed and Panicked
};

// The second reader: qpdf opens and repairs the file (empty password),
// writes a decrypted, normalised copy to memory and poppler reads its pages.
FallbackPages read_pdf_with_fallback_reader(const std::filesystem::path& path);

// The trailer's Info entries that count (strings and names whose text is
// not blank).
struct PdfInfo {
  std::optional<std::string> title, author, subject, keywords, created, modified;
};

// Reads the Info dictionary with the object reader.
core::Result<PdfInfo> read_pdf_info(const std::filesystem::path& path);

// The page count as the object reader sees it.
core::Result<std::uint64_t> pdf_object_page_count(const std::filesystem::path& path);

// The text of one Info string: UTF-16BE when it starts with the byte-order
// mark FE FF, else its bytes as UTF-8 when they are valid, else one
// character per byte (Latin-1).
std::string pdf_string_text(std::string_view bytes);

}  // namespace velmor::text_extractors_v2
