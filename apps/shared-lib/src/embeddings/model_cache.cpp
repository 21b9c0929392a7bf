/*
 * Locates an installed model by following the hub cache layout: the repository id gives a folder,
 * refs/main gives a revision, and the revision gives a snapshot folder. current_snapshot does that
 * walk for both lookups. embedding_model_cached then compares exact file sizes, while
 * find_model_files asks only that the model and tokenizer exist and returns their paths.
 */
#include "embeddings/model_cache.h"

#include "core/paths.h"
#include "core/text.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace velmor::embeddings {

const std::vector<ModelFile>& default_model_files() {
  // Built once on first use; the returned reference stays valid for later callers.
  static const std::vector<ModelFile> files = {
      {"config.json", 655, ""},
      {"tokenizer_config.json", 443, ""},
      {"special_tokens_map.json", 167, ""},
      {"tokenizer.json", 17231853, ""},
      {"onnx/model.onnx", 469362133, ""},
  };
  return files;
}

core::Result<std::filesystem::path> fastembed_cache_dir() {
  auto dir = core::resolve_app_data_dir();
  if (!dir.ok()) return std::move(dir).error().context("Failed to get app data directory");
  return *dir / core::kFastembedCacheDir;
}

std::string hub_folder_name(std::string_view repo_id) {
  std::string name = "models--";
  for (std::size_t i = 0; i < repo_id.size(); ++i) {
    if (repo_id[i] == '/') name += "--";
    else name += repo_id[i];
  }
  return name;
}

HubLayout hub_layout(const std::filesystem::path& cache_dir, std::string_view repo_id) {
  return HubLayout{cache_dir / hub_folder_name(repo_id)};
}

std::optional<std::filesystem::path> current_snapshot(const HubLayout& layout) {
  std::ifstream in(layout.refs_main());
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Trimmed because a newline at the end of the ref file would otherwise become part of the folder
  // name.
  std::string revision(core::trim(buf.str()));
  // A revision is one path segment; anything else is not ours to follow.
  if (revision.empty() || revision == "." || revision == ".." || revision.find('/') != std::string::npos ||
      revision.find('\\') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  std::filesystem::path snap = layout.snapshot(revision);
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  if (!std::filesystem::is_directory(snap, ec)) return std::nullopt;
  return snap;
}

bool embedding_model_cached(const std::filesystem::path& cache_dir, std::string_view repo_id,
                            const std::vector<ModelFile>& files) {
  auto snap = current_snapshot(hub_layout(cache_dir, repo_id));
  if (!snap) return false;
  for (const ModelFile& f : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*snap / f.name, ec);
    // A half-written file differs in size and makes the model count as not cached. An empty list
    // passes as soon as a snapshot exists.
    if (ec || size != f.size) return false;
  }
  return true;
}

core::Result<ModelPaths> find_model_files(const std::filesystem::path& cache_dir, std::string_view repo_id) {
  HubLayout layout = hub_layout(cache_dir, repo_id);
  auto snap = current_snapshot(layout);
  if (!snap)
    return core::Error(fmt::format("Embedding model {} is not installed in {}", repo_id, layout.repo_dir.string()),
                       core::ErrorKind::NotFound);
  ModelPaths paths{*snap / std::string(kModelFile), *snap / std::string(kTokenizerFile)};
  for (const auto& p : {paths.model, paths.tokenizer}) {
    std::error_code ec;
    // The test follows symbolic links, so a snapshot entry that links to a file stored elsewhere
    // is accepted.
    if (!std::filesystem::is_regular_file(p, ec))
      return core::Error(fmt::format("Embedding model file missing: {}", p.string()), core::ErrorKind::NotFound);
  }
  return paths;
}

}  // namespace velmor::embeddings
