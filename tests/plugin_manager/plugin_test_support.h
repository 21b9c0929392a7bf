/*
 * Puts files and archives in place for the plugin tests and reads results back as raw bytes.
 * make_archive turns a list of ArchiveEntry values into an archive held in a string, which a test
 * can serve over HTTP without touching the disk. The functions are inline because several test
 * files include them.
 */
#pragma once
// What the plugin tests share: a manager over a temporary folder with an
// in-memory secret store, archives made with libarchive, and the log lines
// written since a point.

#include "logger/logger.h"
#include "store/store_test_support.h"
#include "support/log_since.h"
#include "plugin_manager/plugin_manager.h"
#include "secrets/memory_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmor::plugin_manager {

using TempFolder = testing::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, without an error.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  // The plugins folder may not exist yet when a test writes its state file, and ofstream does not
  // create folders.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Filled by position: path, content, mode, symlink, directory. A symlink target takes precedence
// over `directory`, and mode counts for regular files only.
struct ArchiveEntry {
  std::string path;
  std::string content;
  int mode = 0644;
  std::optional<std::string> symlink;
  bool directory = false;
};

// A zip or tar.gz archive holding the entries, in order.
inline std::string make_archive(ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
  // The archive is written straight into this buffer, so it has to fit in 1 MiB (1,048,576 bytes).
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    // The path goes in as given, which is how a test gets an entry such as "../evil".
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink->c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // Has to be set before the header is written, because a tar header carries the size of the
      // data that follows.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.symlink && !e.directory) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

using testing::LogSince;

}  // namespace velmor::plugin_manager
