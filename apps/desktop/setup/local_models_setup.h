#pragma once
// The start-up steps of the local models: the model cache from the
// resources, the embedding model pool, the task registry with the local
// model service, and the background PDF library download.

#include "config/app_config.h"
#include "download_manager/local_models.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace velmor::core {
class EventSink;
class TaskPool;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}
namespace velmor::task_manager {
class TaskManager;
}

namespace velmor::setup {

// Copies `{resources}/fastembed_cache` into the data directory's
// "fastembed_cache" when the resources hold one and the data directory has
// none; prints "Embeddings cache initialized from bundled resources" unless a
// step failed. Every failure is silent.
void init_embeddings_cache_from_resources(const std::optional<std::filesystem::path>& resource_dir);

// The pool at start: only after the first-run setup, 1 instance with the
// background priority "low", else 2. Absent when skipped or when it fails
// (printed, embeddings then stay off). `cpus`: the CPUs the instances share
// (0: those this process may use).
std::shared_ptr<embeddings::EmbeddingsManager> start_embedding_pool(const config::AppConfig& config,
                                                                    bool setup_complete, std::size_t cpus = 0);

// Where the local models come from: the configuration's endpoint settings.
download_manager::LocalModelSources local_model_sources(const config::AppConfig& config);

// The PDF renderer is linked into the program: always usable, no library file.
download_manager::PdfLibrary linked_pdf_library();

// The background download of the PDF library (logs only).
void download_pdfium_task(download_manager::LocalModels& models);

// Starts download_pdfium_task on `pool` when the setup is complete and the
// library is not usable yet. Answers whether it started.
bool maybe_start_pdfium_download(std::shared_ptr<download_manager::LocalModels> models, bool setup_complete,
                                 core::TaskPool& pool);

}  // namespace velmor::setup
