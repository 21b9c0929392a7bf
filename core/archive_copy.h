#pragma once

// Only for code that already links libarchive: this header pulls in its
// declarations, so it stays out of widely included headers.

#include <archive.h>

#include <optional>
#include <string>

namespace velmor::core {

// libarchive's own message for the handle's last error, or `otherwise`.
inline std::string archive_error_or(archive* handle, const char* otherwise) {
  const char* message = archive_error_string(handle);
  return message != nullptr ? message : otherwise;
}

// Copies the data of the entry `in` stands on to the entry just written to
// `out`, sparse blocks included. Returns the cause when a block cannot be
// read or written.
inline std::optional<std::string> copy_entry_data(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int read = archive_read_data_block(in, &block, &size, &offset);
    if (read == ARCHIVE_EOF) return std::nullopt;
    if (read != ARCHIVE_OK) return archive_error_or(in, "read");
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return archive_error_or(out, "write");
  }
}

}  // namespace velmor::core
