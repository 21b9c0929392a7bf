/*
 * Keeps the whole zip in memory and walks it with libarchive from the first entry for each
 * request. from_bytes makes one pass over the headers to collect the names; read looks in that
 * list, then opens a new reader over the same bytes and inflates the first entry whose name
 * matches. No libarchive handle outlives a call, so only the bytes, the names and the limit are
 * kept between calls.
 */
#include "text_extractors_v2/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace velmor::text_extractors_v2 {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

core::Error archive_error(archive* a, std::string_view what) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  std::string text(what);
  if (msg && *msg) {
    text += ": ";
    text += msg;
  }
  return core::Error(std::move(text), core::ErrorKind::Parse);
}

// The handle reads straight from `bytes` without a copy, so the string must stay alive and
// unchanged until the handle is freed.
core::Result<ArchivePtr> open_reader(const std::string& bytes) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (!a) return core::Error("cannot start the zip reader", core::ErrorKind::Other);
  // The central directory decides what the parts are; a file cut short has none.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return archive_error(a.get(), "Invalid zip archive");
  return a;
}

// Both passes take names from here, so a listed name compares equal when read looks for it. An
// entry with neither form of name gets an empty one.
std::string entry_name(archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  if (const char* p = archive_entry_pathname(e)) return p;
  return {};
}

}  // namespace

core::Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path, ZipLimits limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error("cannot open " + path.string(), core::ErrorKind::Io);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::Error("cannot read " + path.string(), core::ErrorKind::Io);
  return from_bytes(std::move(buf).str(), limits);
}

core::Result<ZipArchive> ZipArchive::from_bytes(std::string bytes, ZipLimits limits) {
  ZipArchive zip(std::move(bytes), limits);
  // Opened over zip.bytes_, since the parameter has been moved from.
  VELMOR_ASSIGN_OR_RETURN(ArchivePtr a, open_reader(zip.bytes_));
  archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: an entry with a mere warning is still listed,
    // while ARCHIVE_FAILED and ARCHIVE_FATAL end the scan.
    if (rc < ARCHIVE_WARN) return archive_error(a.get(), "Invalid zip archive");
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    zip.names_.push_back(entry_name(e));
  }
  return zip;
}

bool ZipArchive::contains(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

core::Result<std::string> ZipArchive::read(std::string_view name) const {
  if (!contains(name)) return core::Error("no part " + std::string(name) + " in the archive", core::ErrorKind::NotFound);
  VELMOR_ASSIGN_OR_RETURN(ArchivePtr a, open_reader(bytes_));
  archive_entry* e = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return archive_error(a.get(), "Invalid zip archive");
    if (archive_entry_filetype(e) == AE_IFDIR || entry_name(e) != name) continue;
    std::string out;
    char buf[64 * 1024];
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return archive_error(a.get(), "Damaged zip part " + std::string(name));
      // Counts bytes really inflated and tests before the append, so `out` never passes the limit.
      // With a limit of 100000, a first block of 65536 fits; a second would make 131072 and is
      // refused.
      if (out.size() + static_cast<std::uint64_t>(n) > limits_.max_entry_bytes)
        return core::Error("Zip part " + std::string(name) + " inflates past " +
                               std::to_string(limits_.max_entry_bytes) + " bytes",
                           core::ErrorKind::InvalidInput);
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  return core::Error("no part " + std::string(name) + " in the archive", core::ErrorKind::NotFound);
}

}  // namespace velmor::text_extractors_v2
