#pragma once
// OneDrive files as local copies for the file and document tools: the
// file's row is found by its drive path (or its name), its content is
// downloaded once into "onedrive_cache" under the tool server's folder, and
// the cached copy is answered from then on, without asking Graph again.

#include "auth/token_manager.h"
#include "core/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
class Store;
}

namespace velmor::mcp_servers::onedrive_resolver {

inline constexpr std::string_view kLogModule = "onedrive_resolver";
inline constexpr std::string_view kCacheDirName = "onedrive_cache";

struct ResolverContext {
  std::filesystem::path base_dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<auth::TokenProvider> tokens;
  std::string graph_base;
};

// "{id}_{name}" keeping letters and digits of any script, "-", "." and "_";
// every other character becomes "_".
std::string cache_file_name(std::string_view remote_id, std::string_view name);

// The cached copy of the file stored at `remote_path`, downloaded when it
// is not cached yet. Errors: "DB error: {}", "OneDrive file not found: {}",
// "Failed to create cache dir: {}", "Auth error: {}", "Download error: {}",
// "Failed to write cache file: {}".
core::Result<std::filesystem::path> resolve_onedrive_path(const ResolverContext& context, const std::string& remote_path);
// The cached copy of a stored file with this name, or nothing.
std::optional<std::filesystem::path> resolve_document_path(const ResolverContext& context, const std::string& name);

}  // namespace velmor::mcp_servers::onedrive_resolver
