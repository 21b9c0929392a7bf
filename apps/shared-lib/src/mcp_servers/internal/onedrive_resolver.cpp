/*
 * Turns a OneDrive path or a document name into a local file, downloading it into a cache folder
 * when it is not there yet. A name is first looked up in the store to get its remote path, then
 * takes the same route as a path: store row, cache file name, existing file or download. The path
 * route reports each failure as an error with a prefix for its stage, while the name route turns
 * them into an empty result.
 */
#include "mcp_servers/internal/onedrive_resolver.h"

#include "core/paths.h"
#include "core/text.h"
#include "graph_client/graph_client.h"
#include "logger/logger.h"
#include "store/rows/onedrive_files.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace velmor::mcp_servers::onedrive_resolver {
namespace {

namespace fs = std::filesystem;

// Keeps letters and digits of any script plus "-", "." and "_"; each other character becomes one
// underscore, so "a b/é.txt" gives "a_b_é.txt".
std::string sanitised(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    // A decoded length of 0 counts as one byte, otherwise the loop would not advance.
    const std::size_t len = c.len == 0 ? 1 : c.len;
    const bool keep = c.ok && (u_isalnum(static_cast<UChar32>(c.cp)) || c.cp == '-' || c.cp == '.' || c.cp == '_');
    if (keep)
      out.append(text.substr(i, len));
    else
      out += '_';
    i += len;
  }
  return out;
}


}  // namespace

// With the id in front, items that share a name can still get different files: "A!1" and "My
// Report.docx" give "A_1_My_Report.docx".
std::string cache_file_name(std::string_view remote_id, std::string_view name) {
  return fmt::format("{}_{}", sanitised(remote_id), sanitised(name));
}

core::Result<fs::path> resolve_onedrive_path(const ResolverContext& context, const std::string& remote_path) {
  if (!context.store) return core::Error("DB error: database not available");
  auto row = store::onedrive_files::at_path(*context.store, remote_path);
  if (!row.ok()) return row.error().outermost().prefixed("DB error");
  if (!*row) return core::Error("OneDrive file not found: " + remote_path);
  const std::string remote_id = (*row)->remote_id;
  const std::string name = (*row)->name;

  const fs::path folder = context.base_dir / std::string(kCacheDirName);
  if (auto st = core::make_private_tree(folder); !st.ok())
    return st.error().outermost().prefixed("Failed to create cache dir");
  const std::string file = cache_file_name(remote_id, name);
  const fs::path target = folder / file;
  // "." and ".." cannot come out of the sanitising, but the file must stay inside.
  if (file == "." || file == ".." || target.parent_path() != folder)
    return core::Error("Failed to write cache file: invalid file name");
  std::error_code ec;
  // Existence is the only test, so a cached file is returned without a token or a request. If the
  // check itself fails, exists returns false and the download goes ahead.
  if (fs::exists(target, ec)) return target;

  logger::info(kLogModule, fmt::format("Downloading: {} ({})", name, remote_id));
  if (!context.tokens) return core::Error("Auth error: not signed in");
  // The token's value is not used here; asking for it first lets a sign-in problem surface as an
  // auth error rather than a download error.
  auto token = context.tokens->get_token();
  if (!token.ok()) return core::Error("Auth error: " + token.error().message());
  // Each request asks the token source, which renews a token Graph refuses.
  const auto client = graph_client::GraphClient::with_token_provider(context.tokens, context.graph_base);
  auto saved = graph_client::save_drive_item(client, remote_id, target);
  if (!saved.ok()) {
    // The payload tells the causes apart: without a ReplaceStep the download failed, Rename means
    // the final replacement failed, and any other step is reported against the partial file.
    const core::ReplaceStep* step = saved.error().payload<core::ReplaceStep>();
    if (!step) return saved.error().outermost().prefixed("Download error");
    if (*step == core::ReplaceStep::Rename) return core::Error("Failed to write cache file: " + saved.error().message());
    return core::Error("Failed to write cache file: cannot write " +
                       graph_client::partial_download_path(target).string());
  }
  logger::info(kLogModule, fmt::format("Cached: {} ({} bytes)", name, *saved));
  return target;
}

std::optional<fs::path> resolve_document_path(const ResolverContext& context, const std::string& name) {
  if (!context.store) return std::nullopt;
  auto row = store::onedrive_files::first_named(*context.store, name);
  if (!row.ok() || !*row) return std::nullopt;
  const auto& remote_path = (*row)->remote_path;
  // The resolver looks rows up by path, so a row without one cannot be resolved.
  if (!remote_path) return std::nullopt;
  auto resolved = resolve_onedrive_path(context, *remote_path);
  if (!resolved.ok()) {
    logger::debug(kLogModule, "Could not resolve " + name + ": " + resolved.error().message());
    return std::nullopt;
  }
  return *resolved;
}

}  // namespace velmor::mcp_servers::onedrive_resolver
