#pragma once
// The file index as the source registry asks it: an indexed local file by
// its path, else by its file name.

#include "chat_kestrun/chat_config.h"
#include "store/sqlite/store.h"

#include <optional>
#include <string>

namespace velmor::chat_kestrun {

// Blocks on the database; any failure answers none.
std::optional<IndexedFile> lookup_indexed_file(const store::Store& store, const std::string& path);

// The lookup bound to a store, for ChatConfig::source_resolver.
IndexedFileLookup indexed_file_lookup(store::Store store);

}  // namespace velmor::chat_kestrun
