#pragma once
// The paths the user chose in the shell's open dialog during this run. The
// commands' path rule accepts them (and what lies inside a chosen folder) the
// way it accepts a configured folder: the user picked them by hand.

#include "core/mutex.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace velmor::shell {

// Whole path segments: /a/b holds /a/b/x, not /a/bc/x.
bool path_within(const std::filesystem::path& file, const std::filesystem::path& folder);

class PickedPaths {
 public:
  static constexpr std::string_view kStateName = "PickedPaths";

  // Keeps each path in its canonical form; one that cannot be resolved is dropped.
  void add(const std::vector<std::filesystem::path>& paths);

  // Whether a canonical path is a picked one or inside a picked folder.
  bool admits(const std::filesystem::path& canonical) const;

  // Files the program's own tools wrote are the user's as well: they are
  // kept in `list_file` (one path a line) and admitted after a restart too.
  // Reads what the list holds.
  void keep_written_in(const std::filesystem::path& list_file);
  void add_written(const std::filesystem::path& path);

  // A path the save dialog answered: it may be written once (by the shell's
  // text-file message or as a copy's destination).
  void add_save_target(const std::filesystem::path& path);
  // Whether `path` names a save target not yet written; taking it uses it up.
  bool take_save_target(const std::filesystem::path& path);

 private:
  mutable core::Mutex mu_;
  std::set<std::filesystem::path> files_ VELMOR_GUARDED_BY(mu_);
  std::set<std::filesystem::path> folders_ VELMOR_GUARDED_BY(mu_);
  std::set<std::filesystem::path> save_targets_ VELMOR_GUARDED_BY(mu_);
  std::set<std::filesystem::path> written_ VELMOR_GUARDED_BY(mu_);
  std::filesystem::path written_list_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::shell
