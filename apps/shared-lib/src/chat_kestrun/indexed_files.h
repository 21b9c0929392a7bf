#pragma once
// The file index as the source registry asks it: an indexed local file by
// its path, else by its file name.

#include "chat_kestrun/chat_config.h"
#include "store/sqlite/store.h"

#include <functional>
#include <optional>
#include <vector>
#include <string>

namespace velmor::chat_kestrun {

// Blocks on the database; any failure answers none.
std::optional<IndexedFile> lookup_indexed_file(const store::Store& store, const std::string& path);

// The lookup bound to a store, for ChatConfig::source_resolver.
IndexedFileLookup indexed_file_lookup(store::Store store);

// For ChatConfig::known_read_path: a path of the index, below one of
// `folders` or equal to one of `files` (both compared with links resolved).
std::function<bool(const std::string& path)> known_read_path(store::Store store, std::vector<std::string> folders,
                                                             std::vector<std::string> files);

}  // namespace velmor::chat_kestrun
