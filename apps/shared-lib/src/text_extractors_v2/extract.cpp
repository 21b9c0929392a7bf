/*
 * Chooses an extractor from a file's extension and runs it on a pool thread under a time limit.
 * The asynchronous entry starts a blocking task, which checks the file, maps its extension to a
 * kind and calls the matching extractor. The waiting side and the task share nothing but a
 * cancellation token, so the wait can end first and leave the task to notice the stop by itself.
 */
#include "text_extractors_v2/extract.h"

#include "text_extractors_v2/data_files.h"
#include "text_extractors_v2/html.h"
#include "text_extractors_v2/pdf_extractor.h"
#include "text_extractors_v2/plain_text.h"
#include "text_extractors_v2/pptx_extractor.h"
#include "text_extractors_v2/word_extractor.h"

#include <fmt/format.h>

#include <array>

namespace velmor::text_extractors_v2 {

namespace {

// Entries are lower case and without a dot, because they are compared byte for byte with the
// extension.
constexpr std::string_view kPlainTextExtensions[] = {
    "txt", "md",  "toml", "ini",  "cfg",  "log",   "rst",  "tex",  "rtf",     "rs",    "py",    "js",
    "ts",  "jsx", "tsx",  "java", "c",    "cpp",   "h",    "hpp",  "cs",      "go",    "rb",    "php",
    "swift", "kt", "scala", "r",  "m",    "sh",    "bash", "zsh",  "fish",    "ps1",   "bat",   "cmd",
    "sql", "graphql", "proto", "css", "scss", "sass", "less"};

}  // namespace

// Matching is exact, so "PDF" or ".pdf" would come out as Unsupported; callers lower the extension
// first. An empty extension matches nothing and is Unsupported too.
ExtractorKind extractor_kind(std::string_view ext) {
  if (ext == "pdf") return ExtractorKind::Pdf;
  if (ext == "doc") return ExtractorKind::LegacyDoc;
  if (ext == "docx") return ExtractorKind::Word;
  if (ext == "ppt") return ExtractorKind::LegacyPpt;
  if (ext == "pptx") return ExtractorKind::PowerPoint;
  if (ext == "xlsx" || ext == "xls") return ExtractorKind::Spreadsheet;
  if (ext == "html" || ext == "htm" || ext == "xhtml") return ExtractorKind::Html;
  if (ext == "json") return ExtractorKind::Json;
  if (ext == "csv") return ExtractorKind::Csv;
  if (ext == "xml") return ExtractorKind::Xml;
  if (ext == "yaml" || ext == "yml") return ExtractorKind::Yaml;
  for (auto e : kPlainTextExtensions)
    if (e == ext) return ExtractorKind::PlainText;
  return ExtractorKind::Unsupported;
}

core::Result<ExtractedDocument> extract_by_extension(const std::filesystem::path& path, std::uint64_t max_tokens,
                                                     const core::CancellationToken& stop) {
  // The libraries below open the path themselves: a FIFO or device would
  // block them or feed them without end.
  VELMOR_TRY(open_source_file(path));
  const std::string ext = lower_extension(path);
  switch (extractor_kind(ext)) {
    case ExtractorKind::Pdf: return extract_pdf(path, max_tokens);
    case ExtractorKind::LegacyDoc:
      // Legacy formats have kinds of their own so that the answer can name the format to use
      // instead of a general "unsupported" message.
      return extraction_error_document(path, kDocBinaryUnsupported,
                                       "Legacy .doc format not supported (binary). Only .docx is supported.");
    case ExtractorKind::Word: return extract_word_document(path, max_tokens);
    case ExtractorKind::LegacyPpt:
      return extraction_error_document(path, kPptBinaryUnsupported,
                                       "Legacy .ppt format not supported (binary). Only .pptx is supported.");
    case ExtractorKind::PowerPoint: return extract_powerpoint_document(path, max_tokens);
    case ExtractorKind::Spreadsheet: return extract_spreadsheet(path, max_tokens);
    // HTML is the one branch that is handed `stop`; the other extractors run to their end even
    // after the wait has given up.
    case ExtractorKind::Html: return extract_html(path, max_tokens, stop);
    case ExtractorKind::Json: return extract_json(path, max_tokens);
    case ExtractorKind::Csv: return extract_csv(path, max_tokens);
    case ExtractorKind::Xml: return extract_xml(path, max_tokens);
    case ExtractorKind::Yaml: return extract_yaml(path, max_tokens);
    case ExtractorKind::PlainText: return extract_plain_text(path, max_tokens);
    case ExtractorKind::Unsupported: break;
  }
  return extraction_error_document(path, kUnsupportedFormat, "Unsupported file type: " + ext);
}

core::Result<ExtractedDocument> extract_document_v2(std::filesystem::path path, ExtractionOptions options,
                                                    core::TaskPool& pool, const core::CancellationToken& token) {
  // A child token lets a timeout stop this task without cancelling the caller's own token.
  const core::CancellationToken stop = token.child();
  // Taken before `path` is moved into the task, since the timeout message still needs it.
  const std::string name = path.string();
  // Captured by value: the task may outlive this call when the wait ends early, so it must not
  // refer to this frame.
  auto handle = pool.spawn_blocking([path = std::move(path), options, stop] {
    return extract_by_extension(path, options.max_tokens, stop);
  });
  // The deadline is fixed after the task is queued, so time spent waiting for a free thread counts
  // against the budget.
  const auto deadline = options.time_budget.count() > 0 ? pool.clock().now() + options.time_budget
                                                         : core::Clock::never();
  auto result = handle.wait(token, deadline);
  if (!result.ok() && (result.error().kind() == core::ErrorKind::Timeout ||
                       result.error().kind() == core::ErrorKind::Cancelled)) {
    stop.cancel();
    // A timeout gets a message with the file and the budget in whole seconds, cut downwards: 1500
    // ms reads "1 s". A cancellation is returned as it came.
    if (result.error().kind() == core::ErrorKind::Timeout)
      return core::Error(fmt::format("extraction of {} took longer than {} s", name,
                                     std::chrono::duration_cast<std::chrono::seconds>(options.time_budget).count()),
                         core::ErrorKind::Timeout);
  }
  return result;
}

}  // namespace velmor::text_extractors_v2
