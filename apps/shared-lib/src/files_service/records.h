#pragma once
// One `files` row by id or path, the row with fresh disk facts, and the
// refresh of a row's text excerpt.

#include "core/result.h"
#include "store/rows/file_rows.h"
#include "store/sqlite/executor.h"
#include "store/sqlite/store.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace velmor::files_service {

inline constexpr std::size_t kExcerptChars = 5000;

// With `has_embeddings` computed from the unified index. NotFound: "File not found".
core::Result<store::File> file_by_id(const store::Executor& db, std::int64_t id);
// With the stored `has_embeddings`.
core::Result<store::File> file_by_path(const store::Executor& db, const std::string& path);

// The row with size and times from the disk, or a record (id 0) made from
// the disk alone for a file that is not indexed.
core::Result<store::File> file_info(const store::Executor& db, const std::string& path);

// "16:9", "4:3", "1:1", "9:16 (portrait)", else the ratio with two decimals and ":1".
std::string aspect_label(std::uint32_t width, std::uint32_t height);

// The excerpt a file gets by its extension class; none when there is none.
std::optional<std::string> compute_excerpt(const std::string& path);

// Stores the new excerpt and brings the row's full-text entry in line; the
// progress lines go to `out`. A file without an excerpt changes nothing.
core::Status refresh_excerpt(const store::Store& store, const std::string& path, std::FILE* out);

}  // namespace velmor::files_service
