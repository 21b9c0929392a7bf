/*
 * Wraps poppler and qpdf behind small functions that report failure as values. The primary path
 * goes from load_pdfium to open_document and then page by page through PdfiumDocument, while the
 * fallback path rewrites the file with qpdf and has poppler read the copy in one go. Both paths
 * pass page text through utf8_of, so they agree on what an empty page is. qpdf signals trouble by
 * throwing, and the functions that use it catch that at their own boundary.
 */
#include "text_extractors_v2/pdf_library.h"

#include "core/paths.h"
#include "core/text.h"
#include "logger/logger.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

constexpr std::string_view kLogModule = "pdf_v2";

// Poppler reports damaged objects on stderr by default; they belong in the
// log at debug level, and only once the reader is in use.
void route_poppler_messages() {
  // The error function is global to poppler, so it is installed once per process. Both readers
  // call this, because the fallback may run without load_pdfium having been called.
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { logger::debug(kLogModule, "poppler: " + message); }, nullptr);
  });
}

std::string utf8_of(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  std::string out(bytes.begin(), bytes.end());
  // Poppler ends every page with a form feed; it is no part of the text.
  while (!out.empty() && out.back() == '\f') out.pop_back();
  // A page whose text does not convert counts as empty.
  if (!core::is_valid_utf8(out)) return std::string();
  return out;
}

std::vector<std::string> all_page_texts(poppler::document& doc) {
  std::vector<std::string> pages;
  const int count = doc.pages();
  // A page that cannot be created becomes an empty text, so the vector has one entry per page and
  // index plus one stays the page number.
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    pages.push_back(page ? utf8_of(page->text(page->page_rect())) : std::string());
  }
  return pages;
}

// Opens `path` with qpdf: empty password, its own repair, no warnings on stderr.
void open_with_qpdf(QPDF& pdf, const fs::path& path) {
  // These settings steer the parsing, so they have to be in place before processFile. That call
  // throws on failure, so callers need a try block around this function.
  pdf.setSuppressWarnings(true);
  pdf.setAttemptRecovery(true);
  pdf.processFile(path.c_str(), "");
}

}  // namespace

core::Result<fs::path> libs_dir() {
  auto base = core::config_dir();
  if (!base.ok()) return core::Error("Could not determine config directory");
  fs::path dir = *base / "libs";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    core::create_private_dirs(dir, ec);
    if (ec) return core::Error(ec.message(), core::ErrorKind::Io);
  }
  return dir;
}

std::optional<fs::path> pdfium_library_path() {
  auto dir = libs_dir();
  if (!dir.ok()) return std::nullopt;
  // The path is put together without checking that the file exists. Asking for it can create the
  // libs folder, since libs_dir does so when it is missing.
  return *dir / "libpdfium.so";
}

bool pdfium_library_valid() { return true; }

// Keeps the poppler types out of the header; the document is owned here and freed with the
// PdfiumDocument.
class PdfiumDocument::Impl {
 public:
  std::unique_ptr<poppler::document> doc;
};

// The special members are defined here, where Impl is complete, because unique_ptr needs the full
// type to delete it.
PdfiumDocument::PdfiumDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfiumDocument::PdfiumDocument(PdfiumDocument&&) noexcept = default;
PdfiumDocument& PdfiumDocument::operator=(PdfiumDocument&&) noexcept = default;
PdfiumDocument::~PdfiumDocument() = default;

std::uint32_t PdfiumDocument::page_count() const {
  const int pages = impl_->doc->pages();
  // Clamping before the cast keeps a negative count from becoming a huge unsigned one: -1 gives 0,
  // and 70,000 gives 65,535.
  return static_cast<std::uint32_t>(std::clamp(pages, 0, int(std::numeric_limits<std::uint16_t>::max())));
}

std::optional<std::string> PdfiumDocument::page_text(std::uint32_t index) const {
  // create_page hands over ownership, so the page goes into a unique_ptr at once.
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  return utf8_of(page->text(page->page_rect()));
}

core::Result<PdfiumDocument> PdfiumHandle::open_document(const fs::path& path) const {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) return core::Error("cannot open " + path.filename().string() + " (damaged, encrypted or not a PDF)");
  // A locked document loads without error but its pages cannot be read, so it is turned away here
  // and the caller can try its other reader.
  if (doc->is_locked()) return core::Error("the document is password-protected");
  auto impl = std::make_unique<PdfiumDocument::Impl>();
  impl->doc = std::move(doc);
  return PdfiumDocument(std::move(impl));
}

core::Result<PdfiumHandle> load_pdfium() {
  route_poppler_messages();
  return PdfiumHandle{};
}

FallbackPages read_pdf_with_fallback_reader(const fs::path& path) {
  route_poppler_messages();
  FallbackPages out;
  try {
    QPDF pdf;
    open_with_qpdf(pdf, path);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setPreserveEncryption(false);
    writer.write();
    // The buffer exists only after write() has run. It is declared before doc so that it is
    // destroyed after it, as poppler reads from this memory without taking its own copy.
    std::shared_ptr<Buffer> copy = writer.getBufferSharedPointer();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(copy->getBuffer()), static_cast<int>(copy->getSize())));
    if (!doc || doc->is_locked()) {
      out.outcome = FallbackPages::Outcome::Failed;
      out.error = "the normalised copy cannot be read";
      return out;
    }
    out.pages = all_page_texts(*doc);
  } catch (const std::exception& e) {
    out.outcome = FallbackPages::Outcome::Failed;
    out.error = e.what();
    // Clearing the pages keeps a failed result from carrying a partial list.
    out.pages.clear();
  } catch (...) {
    // Reached only for a thrown value that is not derived from std::exception.
    out.outcome = FallbackPages::Outcome::Panicked;
    out.error = "unknown exception";
    out.pages.clear();
  }
  return out;
}

std::string pdf_string_text(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    // Starts after the two mark bytes and reads in pairs; an odd last byte is ignored.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
        const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        if (low >= 0xDC00 && low < 0xE000) {
          // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + (3D << 10) + 200 =
          // 1F600 in hex. The extra step of 2 passes over the low half.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      core::append_utf8(out, unit);
    }
    return out;
  }
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  // Each byte value is taken as the code point, so a lone E9, which is not valid UTF-8, becomes
  // "é".
  for (unsigned char c : bytes) core::append_utf8(out, c);
  return out;
}

core::Result<PdfInfo> read_pdf_info(const fs::path& path) {
  try {
    QPDF pdf;
    open_with_qpdf(pdf, path);
    PdfInfo info;
    QPDFObjectHandle dict = pdf.getTrailer().getKey("/Info");
    // A file without an Info dictionary is a success with all fields unset, not an error.
    if (!dict.isDictionary()) return info;
    auto entry = [&](const char* key) -> std::optional<std::string> {
      QPDFObjectHandle value = dict.getKey(key);
      std::string text;
      if (value.isString()) {
        text = pdf_string_text(value.getStringValue());
      } else if (value.isName()) {
        std::string name = value.getName();
        // qpdf returns names with their leading slash, so "/Report" is stored as "Report".
        if (!name.empty() && name.front() == '/') name.erase(0, 1);
        if (!core::is_valid_utf8(name)) return std::nullopt;
        text = std::move(name);
      } else {
        return std::nullopt;
      }
      if (core::trim(text).empty()) return std::nullopt;
      return text;
    };
    info.title = entry("/Title");
    info.author = entry("/Author");
    info.subject = entry("/Subject");
    info.keywords = entry("/Keywords");
    // Both dates are kept as the text found in the file, without parsing.
    info.created = entry("/CreationDate");
    info.modified = entry("/ModDate");
    return info;
  } catch (const std::exception& e) {
    return core::Error(e.what(), core::ErrorKind::Parse);
  }
}

core::Result<std::uint64_t> pdf_object_page_count(const fs::path& path) {
  try {
    QPDF pdf;
    open_with_qpdf(pdf, path);
    return static_cast<std::uint64_t>(pdf.getAllPages().size());
  } catch (const std::exception& e) {
    return core::Error(e.what(), core::ErrorKind::Parse);
  }
}

}  // namespace velmor::text_extractors_v2
