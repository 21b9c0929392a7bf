/*
 * Builds a zip archive in memory from pairs of name and content and returns its bytes, so a test
 * can hand them to a reader, damage them or write them to a file.
 */
#pragma once
// Zip packages written by the tests (libarchive's writer, deflate).

#include <archive.h>
#include <archive_entry.h>

#include "text_extractors_v2/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace velmor::testing {

using ZipParts = std::vector<std::pair<std::string, std::string>>;

inline std::string zip_bytes(const ZipParts& parts) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  // A last block of 1 byte means no padding, so the output ends where the archive ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        // `client` is the `out` string passed to the open call; answering n tells libarchive that
        // the whole buffer was taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so `out` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace velmor::testing
