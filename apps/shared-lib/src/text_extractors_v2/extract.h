#pragma once
// The front door of text extraction: the asynchronous entry every caller
// uses, and the blocking dispatcher that picks an extractor by extension.

#include "core/cancellation.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "text_extractors_v2/document.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmor::text_extractors_v2 {

inline constexpr std::chrono::milliseconds kExtractionTimeBudget{120000};

struct ExtractionOptions {
  std::uint64_t max_tokens = 0;  // 0: no limit
  // The longest one extraction may take; past it the wait ends with a
  // Timeout error and the extractor is told to stop. Zero: no limit.
  std::chrono::milliseconds time_budget = kExtractionTimeBudget;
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

// Blocking: runs the extractor of the file's kind, on regular files only.
// Extractors that work in steps stop between them once `stop` is cancelled.
core::Result<ExtractedDocument> extract_by_extension(const std::filesystem::path& path, std::uint64_t max_tokens,
                                                     const core::CancellationToken& stop = core::CancellationToken::none());

// Runs extract_by_extension on the pool's blocking threads and waits for it,
// at most the options' time budget. A task that throws, a wait cancelled
// through `token` or one past the budget is an error result, and the task is
// told to stop.
core::Result<ExtractedDocument> extract_document_v2(std::filesystem::path path, ExtractionOptions options,
                                                    core::TaskPool& pool = core::default_task_pool(),
                                                    const core::CancellationToken& token = core::CancellationToken::none());

}  // namespace velmor::text_extractors_v2
