/*
 * Unpacks a gzip-compressed tar into a folder and stops at the first entry it does not accept.
 * Each header is checked, then rewritten to a path under the destination with reduced permissions,
 * and only then given to libarchive's disk writer. Once the writer has closed, links_stay_inside
 * resolves the links on disk, which the checks on single entries cannot do. Nothing already
 * written is removed on an error, so the destination is complete only when the result is ok.
 */
#include "updater/package_tree.h"

#include "core/archive_copy.h"
#include "core/paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace velmor::updater {

namespace fs = std::filesystem;

namespace {

// Gives each path one spelling, so that lookups in the set of files match: "./bin/tool" and
// "bin//tool" both become "bin/tool".
std::string normal_name(std::string_view name) {
  std::string out = fs::path(name).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Serves the error message only; files, folders and links are dealt with before it is called.
std::string_view kind_name(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return "unknown kind";
  }
}

// Every link in the tree, followed to its end (through other links), lands
// inside it; a chain of links that each look confined can still leave.
core::Status links_stay_inside(const fs::path& root) {
  std::error_code ec;
  // The links are resolved to canonical paths, so the base must be canonical too; otherwise a root
  // reached through a link would make inner links look foreign.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return core::Error(fmt::format("Failed to read the unpacked update: {}", ec.message()));
  // The iterator does not descend into linked folders, so a link is judged itself and cannot send
  // the walk in circles.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code resolve_ec;
    const fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
    const auto rel = resolved.lexically_relative(base);
    // Against base /x/pkg, /x/pkg/lib/a gives lib/a and passes, while /x/other/a gives ../other/a
    // and is refused.
    if (resolve_ec || rel.empty() || *rel.begin() == "..")
      return core::Error(fmt::format("The update package's link '{}' would leave the destination",
                                     it->path().lexically_relative(root).string()));
  }
  // An error also ends the loop, and without this test a tree read only in part would pass.
  if (ec) return core::Error(fmt::format("Failed to read the unpacked update: {}", ec.message()));
  return core::ok();
}

}  // namespace

core::Status extract_package(const fs::path& package, const fs::path& destination) {
  auto fail = [](std::string cause) { return core::Error("The update package could not be unpacked: " + cause); };
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owners, and nothing written over what the package made already (a
  // folder cannot become a link under later entries).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(core::archive_error_or(in.get(), "unreadable archive"));
  std::set<std::string> files;  // regular files unpacked so far, the only hard-link targets
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(core::archive_error_or(in.get(), "unreadable entry"));
    const char* raw = archive_entry_pathname(entry);
    // A copy, because raw points into the entry, whose path is replaced below while name is still
    // needed.
    const std::string name = raw != nullptr ? raw : "";
    if (!core::entry_stays_inside(name)) return fail(fmt::format("entry '{}' would leave the destination", name));
    const char* hard = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // Tested before the type, since a hard-link entry may carry a regular file's type as well.
    if (hard != nullptr) {
      if (!files.contains(normal_name(hard)))
        return fail(fmt::format("entry '{}' links to '{}', which is no file of the package", name, hard));
      // The archive names the target from its own root, but the disk writer needs the path where
      // that file was unpacked.
      archive_entry_set_hardlink(entry, (destination / normal_name(hard)).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !core::link_stays_inside(name, link))
        return fail(fmt::format("entry '{}' would leave the destination", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("entry '{}' is a {}, which an update does not install", name, kind_name(type)));
    }
    // Permission bits only; a folder stays the owner's to fill and remove.
    mode_t perm = archive_entry_perm(entry) & 0777;
    // A folder with 0555 becomes 0755. The mask above also drops the set-user-ID bit: 04755
    // becomes 0755.
    if (type == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (destination / name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(fmt::format("entry '{}': {}", name, core::archive_error_or(out.get(), "cannot write entry")));
    // Recorded only after its header was written, so a hard link must come after its target. The
    // link's own name is not added, so further links have to name the original file.
    if (hard == nullptr && type == AE_IFREG) files.insert(normal_name(name));
    if (archive_entry_size(entry) > 0) {
      if (auto cause = core::copy_entry_data(in.get(), out.get())) return fail(*cause);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(core::archive_error_or(out.get(), "cannot finish entry"));
  }
  // Closing applies the folder times and modes that libarchive puts off, so it can still fail, and
  // it comes before the links are checked.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(core::archive_error_or(out.get(), "cannot finish the folders"));
  return links_stay_inside(destination);
}

}  // namespace velmor::updater
