#pragma once
// Work on chosen files outside a pipeline run: the provider built from the
// current configuration, re-extracting and re-embedding one indexed file,
// and indexing a list of files at once.

#include "config/config_access.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "pipeline/item_storage.h"
#include "sync_v2/files/files_provider.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::embeddings {
class EmbeddingProcessor;
}

namespace velmor::sync_v2::files {

// What the single-file operations take from the pipeline's components.
struct IndexingParts {
  // The storage of local files; null when none is registered.
  std::function<std::shared_ptr<pipeline::ItemStorage>()> file_storage;
  std::shared_ptr<embeddings::EmbeddingProcessor> processor;
};

struct FileOperationDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<config::ConfigAccess> config;
  std::shared_ptr<PendingQueue> pending;
  // The client of cloud image captions; may be null.
  std::shared_ptr<const llm_client::ApiClient> vision_client;
  // The pipeline's components, created on first use; the error text otherwise.
  std::function<core::Result<IndexingParts>()> parts;
  core::EventSink* events = &core::null_event_sink();
  core::TaskPool* pool = &core::default_task_pool();
  // The vision check; log_vision_backend unless a test hands in its own.
  std::function<bool()> vision_check;
};

// A provider from the configuration of this moment, for single files.
std::shared_ptr<FilesProvider> build_files_provider(const FileOperationDeps& deps);
// The same from a configuration the caller holds (a pipeline run's).
std::shared_ptr<FilesProvider> files_provider_for(const config::AppConfig& config, const FileOperationDeps& deps);

// The folder a chosen file's row records: the most specific configured
// folder holding it, else its parent.
std::string folder_for_file(const FilesProvider& provider, const std::string& path);

// Extracts the file again, stores its row, embeds the text and rebuilds the
// files' full-text index. Answers the result record or an error text.
core::Result<nlohmann::ordered_json> regenerate_file_embeddings(const FileOperationDeps& deps,
                                                                const std::string& file_path);

// Indexes each path in order; answers how many rows were stored.
core::Result<std::uint64_t> index_files(const FileOperationDeps& deps, const std::vector<std::string>& file_paths);

}  // namespace velmor::sync_v2::files
