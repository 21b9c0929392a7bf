#pragma once
// Thumbnails of local files as PNG: images through gdk-pixbuf, the first page
// of a PDF through poppler and cairo, any other kind through the desktop's
// thumbnailer for its MIME type (the freedesktop "*.thumbnailer" entries of
// the XDG data folders, run as an argument vector).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::text_extractors_v2 {

struct ThumbnailOutcome {
  enum class Status {
    Written,     // `png` holds the thumbnail
    NotStarted,  // the thumbnailer program could not be started
    Failed,      // the renderer or the thumbnailer failed; `message` says why
  };
  Status status = Status::Failed;
  std::string message;
  std::filesystem::path png;
};

// A folder of its own (0700, made with mkdtemp) in the temporary directory,
// removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Empty when the folder could not be made; `error` then says why.
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// Renders `file` at most `max_size` pixels on its longer side into
// out_dir/(file name + ".png"). Raster images are never enlarged.
ThumbnailOutcome render_thumbnail(const std::filesystem::path& file, std::uint32_t max_size,
                                  const std::filesystem::path& out_dir);

// The file's MIME type as the desktop's database sees it (name and content).
std::string file_mime_type(const std::filesystem::path& file);

// The Exec line of the first thumbnailer entry that serves `mime`, split into
// its arguments (still holding %i, %o, %s, %u); nothing when none does.
// Entries are read from XDG_DATA_HOME, then XDG_DATA_DIRS, by file name.
std::optional<std::vector<std::string>> find_thumbnailer(const std::string& mime);

// The Exec arguments with %i (path), %o (output), %s (size), %u (file URI)
// and %% put in.
std::vector<std::string> thumbnailer_arguments(const std::vector<std::string>& exec,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, std::uint32_t size);

}  // namespace velmor::text_extractors_v2
