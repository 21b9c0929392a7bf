#pragma once
// Where the local text-embedding model lives: the data directory's
// "fastembed_cache" in the hub cache layout
// models--{org}--{name}/snapshots/<revision>/... with refs/main naming the
// snapshot. Model files are only ever read from there; nothing here fetches.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::embeddings {

inline constexpr std::string_view kDefaultModelRepo = "intfloat/multilingual-e5-small";
inline constexpr std::string_view kModelFile = "onnx/model.onnx";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

// One file of the model's repository with its exact size and, when known,
// its SHA-256 digest.
struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// The five files of multilingual-e5-small, in download order.
const std::vector<ModelFile>& default_model_files();

// The data directory joined with "fastembed_cache".
core::Result<std::filesystem::path> fastembed_cache_dir();

// "models--intfloat--multilingual-e5-small" for "intfloat/multilingual-e5-small".
std::string hub_folder_name(std::string_view repo_id);

struct HubLayout {
  std::filesystem::path repo_dir;  // cache / models--org--name
  std::filesystem::path refs_main() const { return repo_dir / "refs" / "main"; }
  std::filesystem::path snapshot(std::string_view revision) const { return repo_dir / "snapshots" / std::string(revision); }
};

HubLayout hub_layout(const std::filesystem::path& cache_dir, std::string_view repo_id);

// The snapshot that refs/main names; empty when there is none.
std::optional<std::filesystem::path> current_snapshot(const HubLayout& layout);

// Whether refs/main names a snapshot that holds every file of `files` with
// its exact size.
bool embedding_model_cached(const std::filesystem::path& cache_dir, std::string_view repo_id,
                            const std::vector<ModelFile>& files = default_model_files());

struct ModelPaths {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
};

// The model and tokenizer files of the current snapshot, or an error naming
// what is missing.
core::Result<ModelPaths> find_model_files(const std::filesystem::path& cache_dir, std::string_view repo_id);

}  // namespace velmor::embeddings
