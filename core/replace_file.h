#pragma once
// Replacing a file's content so that a crash or a failed write leaves the
// old content or the new one, never a cut-off file: the content is written
// beside the target and renamed over it.

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace velmor::core {

struct ReplaceFileOptions {
  // Where the content is written first; it must lie in the target's folder
  // so the rename stays on one file system. Empty: "<target>.tmp".
  std::filesystem::path temp;
  // The mode of the new file, less the umask unless `exact_mode`.
  unsigned mode = 0666;
  bool exact_mode = false;
  // An existing target's mode carries over to the new content.
  bool keep_mode = false;
  // The temporary name must not exist yet (a name the caller made unique);
  // otherwise a file left there by an earlier write is removed first.
  bool exclusive = false;
  // The content reaches the disk before the rename (a failure is a Sync
  // step); with `sync_folder` the folder is flushed too after the rename,
  // as far as it can be (the file is in place either way).
  bool sync_file = false;
  bool sync_folder = false;
  // Runs just before the rename; tests stop a save there.
  std::function<void()> before_rename;
};

// The step that failed, carried as the error's payload.
enum class ReplaceStep { Write, Sync, Rename };

// Writes `content` to a new temporary file (never through a link) and
// renames it over `target`. A failure removes the temporary file and is
// NoSpace (a full disk or quota) or Io, with the system's reason as its
// message and the ReplaceStep as payload.
Status replace_file(const std::filesystem::path& target, std::string_view content,
                    const ReplaceFileOptions& options = {});

}  // namespace velmor::core
