/*
 * Answers two questions over the `files` table: which indexed row belongs to a path, and whether a
 * path counts as known. The lookup tries the exact path first and then the bare file name. The
 * known-path check compares against folders and single files in memory and asks the database last.
 * Both are handed out as closures that hold their own store.
 */
#include "chat_kestrun/indexed_files.h"

#include "core/text.h"

#include <filesystem>
#include <tuple>

namespace velmor::chat_kestrun {

namespace {

using FileRow = std::tuple<std::int64_t, std::string, std::string>;

std::optional<IndexedFile> to_file(const std::optional<FileRow>& row) {
  if (!row) return std::nullopt;
  return IndexedFile{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

}  // namespace

// The name is tried only when the path query succeeded without a row; a failed query ends the
// lookup at once. For "/old/a.pdf" with no such path stored, a row named "a.pdf" in another folder
// is returned.
std::optional<IndexedFile> lookup_indexed_file(const store::Store& store, const std::string& path) {
  auto by_path = store.fetch_optional<FileRow>("SELECT id, name, path FROM files WHERE path = ?1 LIMIT 1", {path});
  if (!by_path.ok()) return std::nullopt;
  if (*by_path) return to_file(*by_path);
  // A path that ends in a separator, such as "/docs/", has an empty filename and answers none.
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
  auto by_name = store.fetch_optional<FileRow>("SELECT id, name, path FROM files WHERE name = ?1 LIMIT 1", {name});
  if (!by_name.ok()) return std::nullopt;
  return to_file(*by_name);
}

IndexedFileLookup indexed_file_lookup(store::Store store) {
  return [store = std::move(store)](const std::string& path) { return lookup_indexed_file(store, path); };
}

namespace {

// Resolves links in the part of the path that exists and normalises the rest, so a file not yet on
// disk can still be compared. On an error only the text is normalised.
std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::path(path).lexically_normal() : p;
}

// `path` is `root` or lies below it, by whole segments.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // With root "/a/b", "/a/b/c" passes and "/a/bc" fails, because "bc" and "b" differ as segments.
  // A path shorter than the root runs out and fails.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::function<bool(const std::string& path)> known_read_path(store::Store store, std::vector<std::string> folders,
                                                             std::vector<std::string> files) {
  // Folders and files are resolved once, here, while the target is resolved on each call. Empty
  // entries must be dropped: an empty root has no segments, so `within` would accept every target.
  std::vector<std::filesystem::path> roots, singles;
  for (const std::string& f : folders)
    if (!f.empty()) roots.push_back(resolved(f));
  for (const std::string& f : files)
    if (!f.empty()) singles.push_back(resolved(f));
  return [store = std::move(store), roots = std::move(roots), singles = std::move(singles)](const std::string& path) {
    const std::filesystem::path target = resolved(path);
    for (const auto& root : roots)
      if (within(target, root)) return true;
    for (const auto& single : singles)
      if (target == single) return true;
    // Indexed files count by the path as stored (links resolved or not).
    for (const std::string& candidate : {path, target.string()}) {
      // A failed query counts as not found, and the next candidate is still tried.
      auto found = store.fetch_optional<std::int64_t>("SELECT id FROM files WHERE path = ?", {candidate});
      if (found.ok() && found->has_value()) return true;
    }
    return false;
  };
}

}  // namespace velmor::chat_kestrun
