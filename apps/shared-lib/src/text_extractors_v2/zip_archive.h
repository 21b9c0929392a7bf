#pragma once
// Read access to the parts of a zip package (Office and OpenDocument files),
// over libarchive. Every part is inflated under a size limit, so a small file
// cannot make the reader hold an unbounded amount of memory.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {

struct ZipLimits {
  // The largest inflated size of one part.
  std::uint64_t max_entry_bytes = 512ull << 20;
};

class ZipArchive {
 public:
  // Reads the file and its list of parts; an error (Parse) for a file that is
  // not a readable zip.
  static core::Result<ZipArchive> open(const std::filesystem::path& path, ZipLimits limits = {});
  static core::Result<ZipArchive> from_bytes(std::string bytes, ZipLimits limits = {});

  // Part names as stored, in archive order (directories left out).
  const std::vector<std::string>& entry_names() const { return names_; }
  bool contains(std::string_view name) const;

  // The inflated bytes of one part: NotFound when there is no such part,
  // InvalidInput when it inflates past the limit, Parse when it is damaged.
  core::Result<std::string> read(std::string_view name) const;

 private:
  ZipArchive(std::string bytes, ZipLimits limits) : bytes_(std::move(bytes)), limits_(limits) {}
  std::string bytes_;
  ZipLimits limits_;
  std::vector<std::string> names_;
};

}  // namespace velmor::text_extractors_v2
