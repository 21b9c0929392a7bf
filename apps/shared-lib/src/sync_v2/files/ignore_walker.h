#pragma once
// A directory walk that honours ignore files: `.ignore` everywhere,
// `.gitignore` inside Git repositories, the repository's `info/exclude` and
// the user's global excludes file, each for its directory and below
// (those of the start folder's parents included), plus override globs that
// exclude what they match. Links are never followed.

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace velmor::sync_v2::files {

struct WalkOptions {
  bool include_hidden = false;
  // Each excludes what it matches, relative to the start folder.
  std::vector<std::string> exclude_globs;
};

enum class EntryKind { File, Directory, Symlink, Other, Error };

struct WalkEntry {
  std::filesystem::path path;
  EntryKind kind = EntryKind::Error;
  struct stat st {};  // lstat of the entry; zeroes for an error entry
  std::string error;  // for an error entry
};

// One pattern line of an ignore file.
struct IgnorePattern {
  std::vector<std::string> segments;  // "**" stands for any number of segments
  bool negated = false;
  bool dir_only = false;
};

// The lines of one ignore file; blank lines and comments give nothing.
std::vector<IgnorePattern> parse_ignore_lines(std::string_view text);
// Whether `pattern` matches `relative` (segments below the file's folder).
bool ignore_pattern_matches(const IgnorePattern& pattern, const std::vector<std::string>& relative, bool is_dir);

// The global excludes file: `core.excludesFile` of the user's Git
// configuration, else $XDG_CONFIG_HOME/git/ignore; none without a home.
std::filesystem::path global_excludes_file();

// Visits every entry below `root` that is neither hidden (when hidden names
// are off) nor ignored, in name order, parents before children. `visit`
// answers false to stop the walk. A missing or unreadable root gives an
// error; unreadable entries below it are visited as error entries.
core::Status walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                       const std::function<bool(const WalkEntry&)>& visit);

// Whether walk_tree(root, options) would visit `path` (which lies below root).
bool walk_reaches(const std::filesystem::path& root, const WalkOptions& options, const std::filesystem::path& path);

}  // namespace velmor::sync_v2::files
