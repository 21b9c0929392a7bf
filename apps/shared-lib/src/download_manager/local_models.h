#pragma once
// The optional local components the settings can fetch and remove: the
// text-embedding model (into the hub layout the runner reads), the image
// model and the PDF library, each download registered as a task; and the
// catalogue that tells which of them are installed.

#include "core/cancellation.h"
#include "core/result.h"
#include "download_manager/download_manager.h"
#include "embeddings/model_cache.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::task_manager {
class TaskManager;
}

namespace velmor::download_manager {

struct DownloadStatus {
  bool success = true;
  std::string message;
  std::optional<std::string> location;
};
nlohmann::ordered_json download_status_json(const DownloadStatus& status);

struct ModelInfo {
  std::string name;
  std::string variant;
  std::uint32_t size_mb = 0;
  bool installed = false;
  std::optional<std::string> location;
  std::string description;
  bool downloadable = false;
};
nlohmann::ordered_json model_info_json(const ModelInfo& info);

// Where each component comes from. Every address is a setting.
struct LocalModelSources {
  std::string hub_base_url;  // no trailing "/"
  std::string repo_id = std::string(embeddings::kDefaultModelRepo);
  std::string revision = "main";
  std::vector<embeddings::ModelFile> model_files = embeddings::default_model_files();
  std::string mobilenet_url;
  std::uint64_t mobilenet_size = 10485760;
  // The PDF library's archive and its digest; without a digest nothing is
  // installed from it.
  std::string pdf_archive_url;
  std::string pdf_archive_sha256;
};

// The PDF renderer's check and library path (the extraction side's).
struct PdfLibrary {
  std::function<bool()> valid;
  std::function<std::optional<std::filesystem::path>()> path;
};

inline constexpr std::string_view kAlreadyInstalled = "Model already installed";

class LocalModels {
 public:
  LocalModels(std::shared_ptr<task_manager::TaskManager> tasks, std::function<LocalModelSources()> sources,
              PdfLibrary pdf, DownloadOptions download_options = {});

  core::Result<DownloadStatus> download_fastembed();
  core::Result<DownloadStatus> download_mobilenet();
  core::Result<DownloadStatus> download_pdfium();
  core::Result<DownloadStatus> delete_model(const std::string& variant);
  std::vector<ModelInfo> available_models() const;
  core::Status ensure_mobilenet_model();

  using FileProgress = std::function<void(std::size_t number, std::uint64_t current, std::uint64_t total,
                                          const std::string& name)>;
  // The model's files into the cache's hub layout, refs/main written last.
  core::Result<std::filesystem::path> download_fastembed_model(
      const FileProgress& progress, const core::CancellationToken& cancel = core::CancellationToken::none());
  core::Status download_pdfium_library(const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                       const core::CancellationToken& cancel = core::CancellationToken::none());

  bool embedding_model_cached() const;
  const PdfLibrary& pdf_library() const { return pdf_; }

 private:
  std::shared_ptr<task_manager::TaskManager> tasks_;
  std::function<LocalModelSources()> sources_;
  PdfLibrary pdf_;
  DownloadOptions download_options_;
};

}  // namespace velmor::download_manager
