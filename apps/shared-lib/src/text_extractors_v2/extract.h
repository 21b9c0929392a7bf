#pragma once
// The front door of text extraction: the asynchronous entry every caller
// uses, and the blocking dispatcher that picks an extractor by extension.

#include "core/cancellation.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "text_extractors_v2/document.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmor::text_extractors_v2 {

struct ExtractionOptions {
  std::uint64_t max_tokens = 0;  // 0: no limit
};

enum class ExtractorKind {
  Pdf,
  LegacyDoc,
  Word,
  LegacyPpt,
  PowerPoint,
  Spreadsheet,
  Html,
  Json,
  Csv,
  Xml,
  Yaml,
  PlainText,
  Unsupported,
};

// The extractor for a lower-case extension, in the dispatcher's order.
ExtractorKind extractor_kind(std::string_view lower_ext);

// Blocking: runs the extractor of the file's kind.
core::Result<ExtractedDocument> extract_by_extension(const std::filesystem::path& path, std::uint64_t max_tokens);

// Runs extract_by_extension on the pool's blocking threads and waits for it.
// A task that throws, or a wait cancelled through `token`, is an error result.
core::Result<ExtractedDocument> extract_document_v2(std::filesystem::path path, ExtractionOptions options,
                                                    core::TaskPool& pool = core::default_task_pool(),
                                                    const core::CancellationToken& token = core::CancellationToken::none());

}  // namespace velmor::text_extractors_v2
