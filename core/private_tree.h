#pragma once
// Keeps a folder tree owner-only while the program runs: what other code
// (a library, a helper process) creates in it with the usual umask is
// narrowed as soon as it appears, not at the next start.

#include "core/result.h"

#include <filesystem>
#include <memory>

namespace velmor::core {

class PrivateTreeKeeper {
 public:
  // Narrows the tree as make_private_tree does, then watches it and every
  // folder made under it: new folders become 0700, new files lose their
  // group and other bits. Links are left alone. Fails when the tree cannot
  // be watched.
  static Result<std::unique_ptr<PrivateTreeKeeper>> start(const std::filesystem::path& dir);

  // Stops watching.
  ~PrivateTreeKeeper();
  PrivateTreeKeeper(const PrivateTreeKeeper&) = delete;
  PrivateTreeKeeper& operator=(const PrivateTreeKeeper&) = delete;

 private:
  PrivateTreeKeeper() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::core
