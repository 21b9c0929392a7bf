/*
 * Turns a PDF into Markdown with metadata and per-page records. Page texts are gathered by
 * extract_pdf, which moves on to the next reader whenever one yields no text, and
 * build_pdf_document does the rendering for whichever reader succeeds. The position of a text in
 * the page vector is its page number minus one, so blank pages keep an empty slot. The token
 * budget acts twice: it stops primary reading early, and it later cuts the finished Markdown.
 * Reader failures are logged, not returned as errors.
 */
#include "text_extractors_v2/pdf_extractor.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/truncation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

constexpr std::string_view kPdfExtractorModule = "pdf_v2";
constexpr std::string_view kDefaultPdfName = "document.pdf";

bool blank(std::string_view text) { return core::trim(text).empty(); }

// The line budget of PDF documents counts every line, the marker's included.
TruncatedText cut_every_line_counted(std::string_view content, std::uint64_t max_tokens) {
  // Keeps whole lines until the running sum would pass the budget, then drops that line and
  // everything after it. With a budget of 10 and lines of 4, 5 and 3 tokens, the sums are 4, 9 and
  // 12, so two lines stay. A sum equal to the budget still fits.
  TruncatedText out;
  std::uint64_t sum = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // A CR before the newline is neither counted nor copied, so CRLF input comes out with LF
    // endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sum += count_tokens(line);
    if (sum > max_tokens) {
      out.truncated = true;
      return out;
    }
    out.content.append(line);
    // Each kept line gets a newline, even a last line that had none in the input.
    out.content.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

ExtractedDocument build_pdf_document(const fs::path& path, const std::vector<std::string>& page_texts,
                                     std::uint64_t pages_read, std::uint64_t page_count, std::string_view method,
                                     std::uint64_t max_tokens, bool skip_properties) {
  // Info stays empty when properties are skipped or cannot be read; the document is still built,
  // only without those fields.
  PdfInfo info;
  if (!skip_properties) {
    auto read = read_pdf_info(path);
    if (read.ok()) info = std::move(read).value();
    else
      logger::debug(kPdfExtractorModule,
                    "PDF object reader could not load the file for metadata: " + read.error().full_message());
  }

  std::string md = marker_line(kFormatPages, method, marker_date_now()) + "\n";
  md += "# " + file_name_or(path, kDefaultPdfName) + "\n\n";
  md += "**Type:** PDF Document\n";
  md += fmt::format("**Pages:** {} of {}\n", pages_read, page_count);
  md += "\n---\n\n";
  std::vector<std::string> props;
  if (info.title) props.push_back("**Título:** " + *info.title);
  if (info.author) props.push_back("**Autor:** " + *info.author);
  if (info.subject) props.push_back("**Asunto:** " + *info.subject);
  if (!props.empty()) {
    for (std::size_t i = 0; i < props.size(); ++i) md += (i ? "\n" : "") + props[i];
    md += "\n\n---\n\n";
  }
  md += "## Contenido del Documento\n\n";
  for (std::size_t i = 0; i < page_texts.size(); ++i) {
    const std::string_view trimmed = core::trim(page_texts[i]);
    if (trimmed.empty()) continue;
    // Headings use the page's place in the file, not a running count: texts "A", "" and "C" give
    // headings 1 and 3.
    md += fmt::format("### Página {}\n\n", i + 1);
    md.append(trimmed);
    md += "\n\n";
  }

  ExtractedDocument doc;
  // Zero means no limit here, so the Markdown is moved over untouched. The cut works on the
  // finished text, so the title and property lines use up budget too.
  if (max_tokens > 0) {
    TruncatedText cut = cut_every_line_counted(md, max_tokens);
    doc.content = std::move(cut.content);
    doc.metadata.truncated = cut.truncated;
  } else {
    doc.content = std::move(md);
  }
  // Counted after the cut, so the number describes the content that is returned.
  doc.token_count = count_tokens(doc.content);
  logger::info(kPdfExtractorModule, fmt::format("PDF extracted: {}/{} pages, {} tokens (method: {})", pages_read,
                                                page_count, doc.token_count, method));

  doc.metadata.document_type = "PDF Document";
  doc.metadata.page_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(page_count, std::numeric_limits<std::uint32_t>::max()));
  doc.metadata.file_size = file_size_of(path);
  // These moves must come after the property lines above, which still read title, author and
  // subject from info.
  doc.metadata.title = std::move(info.title);
  doc.metadata.author = std::move(info.author);
  doc.metadata.subject = std::move(info.subject);
  doc.metadata.keywords = std::move(info.keywords);
  doc.metadata.created = std::move(info.created);
  doc.metadata.modified = std::move(info.modified);
  // Page records hold the untrimmed text and are not affected by the Markdown cut. Blank pages are
  // left out, but the others keep their real page numbers.
  for (std::size_t i = 0; i < page_texts.size(); ++i) {
    if (blank(page_texts[i])) continue;
    doc.pages.push_back({page_texts[i], static_cast<std::uint32_t>(i + 1), page_texts[i].size()});
  }
  doc.method = std::string(method);
  return doc;
}

core::Result<ExtractedDocument> extract_pdf(const fs::path& path, std::uint64_t max_tokens) {
  return extract_pdf(path, max_tokens, load_pdfium);
}

core::Result<ExtractedDocument> extract_pdf(const fs::path& path, std::uint64_t max_tokens,
                                            const PrimaryPdfLoader& load_primary) {
  logger::debug(kPdfExtractorModule, "Extracting PDF: " + file_name_or(path, kDefaultPdfName));
  // Turning 0 into the largest value keeps the early stop below from firing on an unlimited
  // request; build_pdf_document still gets the original max_tokens.
  const std::uint64_t budget = max_tokens > 0 ? max_tokens : std::numeric_limits<std::uint64_t>::max();

  auto handle = load_primary();
  if (!handle.ok()) {
    logger::debug(kPdfExtractorModule, "PDFium not available: " + handle.error().full_message());
  } else if (auto doc = handle->open_document(path); !doc.ok()) {
    logger::warn(kPdfExtractorModule, "PDFium failed to open PDF: " + doc.error().full_message());
  } else {
    const std::uint32_t count = doc->page_count();
    std::vector<std::string> texts;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::optional<std::string> text = doc->page_text(i);
      // A page that cannot be loaded ends the reading, but the texts gathered so far are kept and
      // the page total still comes from the document.
      if (!text) break;
      if (blank(*text)) {
        // The empty entry holds the page's slot, so later pages keep their numbers.
        texts.emplace_back();
        continue;
      }
      sum += count_tokens(*text);
      texts.push_back(std::move(*text));
      // Stops once the pages alone fill the budget. With a budget of 100 and pages of 60 and 50
      // tokens, reading ends after page 2 at 110, and the later cut trims the surplus.
      if (sum >= budget) {
        logger::info(kPdfExtractorModule, fmt::format("PDFium early stop at page {}/{} ({} tokens >= {} budget)",
                                                      texts.size(), count, sum, budget));
        break;
      }
    }
    const bool any_text = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !blank(t); });
    // Properties are skipped on this path, so title, author and the other Info fields stay empty
    // for documents read by the primary reader.
    if (any_text) return build_pdf_document(path, texts, texts.size(), count, kPdfMethodPrimary, max_tokens, true);
    logger::warn(kPdfExtractorModule, "PDFium returned empty text for all pages");
  }

  FallbackPages fallback = read_pdf_with_fallback_reader(path);
  switch (fallback.outcome) {
    case FallbackPages::Outcome::Panicked:
      logger::warn(kPdfExtractorModule, "Fallback PDF reader panicked: " + fallback.error);
      break;
    case FallbackPages::Outcome::Failed:
      logger::warn(kPdfExtractorModule, "Fallback PDF reader failed: " + fallback.error);
      break;
    case FallbackPages::Outcome::Read: {
      const bool any_text = std::any_of(fallback.pages.begin(), fallback.pages.end(),
                                        [](const std::string& t) { return !blank(t); });
      if (!any_text) {
        logger::warn(kPdfExtractorModule, "Fallback PDF reader returned empty text");
        break;
      }
      const std::size_t n = fallback.pages.size();
      logger::info(kPdfExtractorModule, fmt::format("Fallback PDF reader succeeded with {} pages", n));
      // This reader has no early stop, so pages read and page total are the same number.
      return build_pdf_document(path, fallback.pages, n, n, kPdfMethodFallback, max_tokens, false);
    }
  }

  auto pages = pdf_object_page_count(path);
  // A file whose pages cannot be counted is reported with 0 pages instead of failing the call.
  const std::uint64_t count = pages.ok() ? *pages : 0;
  return pdf_image_only_document(
      path, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max())),
      marker_date_now());
}

}  // namespace velmor::text_extractors_v2
