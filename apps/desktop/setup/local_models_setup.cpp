/*
 * Prepares the local models during start-up. setup_app first seeds the model cache from the
 * resources; start_back_end then asks for the embedding pool and hands LocalModels two things, a
 * callback that maps the configuration to download sources and the description of the linked PDF
 * library. That description later decides whether a background download is started at all. None of
 * these steps can end the start: a failure yields an early return, a null pool or a log line.
 */
#include "setup/local_models_setup.h"

#include "core/paths.h"
#include "core/task_pool.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/model_cache.h"
#include "logger/logger.h"
#include "text_extractors_v2/pdf_library.h"

#include <fmt/format.h>

#include <iostream>

namespace velmor::setup {

void init_embeddings_cache_from_resources(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return;
  auto cache = embeddings::fastembed_cache_dir();
  if (!cache.ok()) return;
  const std::filesystem::path bundled = *resource_dir / std::string(core::kFastembedCacheDir);
  std::error_code ec;
  // An existing cache is left as it is, even an empty one, so models already stored there are
  // never overwritten by the bundled ones.
  if (!std::filesystem::exists(*cache, ec) && std::filesystem::is_directory(bundled, ec)) {
    // Only the parent is made here; the recursive copy creates the cache directory itself.
    core::create_private_dirs(cache->parent_path(), ec);
    if (ec) return;
    std::filesystem::copy(bundled, *cache, std::filesystem::copy_options::recursive, ec);
    if (ec) return;
    (void)core::make_private_tree(*cache);
  }
  std::cout << "Embeddings cache initialized from bundled resources" << std::endl;
}

std::shared_ptr<embeddings::EmbeddingsManager> start_embedding_pool(const config::AppConfig& config,
                                                                    bool setup_complete, std::size_t cpus) {
  // A null pool is a normal result: start_back_end then builds no hybrid search and carries on.
  if (!setup_complete) {
    std::cout << "Skipping embeddings initialization - setup not complete" << std::endl;
    return nullptr;
  }
  const std::size_t instances = config.background_priority == config::BackgroundPriority::Low ? 1 : 2;
  embeddings::PoolSettings settings;
  settings.cpus = cpus;
  if (!config.advanced.api_endpoints.fastembed_repo_id.empty())
    settings.repo_id = config.advanced.api_endpoints.fastembed_repo_id;
  auto pool = embeddings::init_embedding_model_pool(instances, settings);
  if (!pool.ok()) {
    std::cout << "Failed to initialize embeddings manager: " << pool.error().full_message() << std::endl;
    std::cout << "Embeddings functionality will be disabled" << std::endl;
    return nullptr;
  }
  return *pool;
}

download_manager::LocalModelSources local_model_sources(const config::AppConfig& config) {
  const auto& e = config.advanced.api_endpoints;
  download_manager::LocalModelSources s;
  s.hub_base_url = e.huggingface_base_url;
  while (!s.hub_base_url.empty() && s.hub_base_url.back() == '/') s.hub_base_url.pop_back();
  // An empty id or revision keeps the default of LocalModelSources, while the URLs and the
  // checksum below are copied even when empty.
  if (!e.fastembed_repo_id.empty()) s.repo_id = e.fastembed_repo_id;
  if (!e.fastembed_revision.empty()) s.revision = e.fastembed_revision;
  s.mobilenet_url = e.mobilenet_model_url;
  s.pdf_archive_url = e.pdfium_archive_url;
  s.pdf_archive_sha256 = e.pdfium_archive_sha256;
  return s;
}

download_manager::PdfLibrary linked_pdf_library() {
  // The renderer is linked in, so it is installed, with no library file to show.
  return download_manager::PdfLibrary{[] { return text_extractors_v2::pdfium_library_valid(); },
                                      [] { return std::optional<std::filesystem::path>(); }};
}

void download_pdfium_task(download_manager::LocalModels& models) {
  logger::info("startup", "Downloading PDFium library in background");
  auto done = models.download_pdfium_library({});
  if (done.ok()) logger::info("startup", "PDFium library downloaded successfully");
  else logger::error("startup", fmt::format("Failed to download PDFium: {}", done.error().full_message()));
}

bool maybe_start_pdfium_download(std::shared_ptr<download_manager::LocalModels> models, bool setup_complete,
                                 core::TaskPool& pool) {
  if (!models || !setup_complete) return false;
  const auto& pdf = models->pdf_library();
  // A description without a validity callback counts as not usable, so the download starts.
  if (pdf.valid && pdf.valid()) return false;
  // The task holds its own shared pointer, which keeps the models alive after the caller has
  // returned. The answer true means queued, not downloaded.
  pool.spawn_blocking([models] { download_pdfium_task(*models); }).detach();
  return true;
}

}  // namespace velmor::setup
