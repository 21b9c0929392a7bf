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

std::optional<IndexedFile> lookup_indexed_file(const store::Store& store, const std::string& path) {
  auto by_path = store.fetch_optional<FileRow>("SELECT id, name, path FROM files WHERE path = ?1 LIMIT 1", {path});
  if (!by_path.ok()) return std::nullopt;
  if (*by_path) return to_file(*by_path);
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
  auto by_name = store.fetch_optional<FileRow>("SELECT id, name, path FROM files WHERE name = ?1 LIMIT 1", {name});
  if (!by_name.ok()) return std::nullopt;
  return to_file(*by_name);
}

IndexedFileLookup indexed_file_lookup(store::Store store) {
  return [store = std::move(store)](const std::string& path) { return lookup_indexed_file(store, path); };
}

}  // namespace velmor::chat_kestrun
