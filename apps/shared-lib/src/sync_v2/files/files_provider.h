#pragma once
// The local-files provider of the indexing pipeline: discovery compares the
// configured folders with their `files` rows (a full walk, or the watcher's
// recorded changes while those are known to be complete), download turns
// each new or changed file into an item.

#include "config/sections.h"
#include "core/cancellation.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "pipeline/sync_provider.h"
#include "sync_v2/files/pending_queue.h"
#include "vision/describe.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::llm_client {
class ApiClient;
}

namespace velmor::sync_v2::files {

inline constexpr std::string_view kProviderLogModule = "files_provider";

std::vector<std::string> default_ignored_entries();

// The describer's mode for the captioning setting.
vision::ImageCaptioningProvider captioning_from(config::ImageCaptioningProvider setting);
// The excerpt method of an image described in `mode`: the MobileNet one
// only with its model present, the cloud and local caption modes by name
// even where the describer fell back to the basic document.
std::string image_method_name(vision::ImageCaptioningProvider mode, bool mobilenet_valid);

// The `files` row as discovery reads it.
struct IndexedFileRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> modified_at;  // Unix seconds
  bool deleted_locally = false;
  bool ignored = false;
};
using FolderRows = std::map<std::string, IndexedFileRow>;

class FilesProvider final : public pipeline::SyncProvider {
 public:
  FilesProvider(std::shared_ptr<store::Store> db, std::shared_ptr<PendingQueue> pending)
      : db(std::move(db)), pending(std::move(pending)) {}

  std::vector<config::FolderConfig> folders;
  std::vector<std::string> ignored_entries = default_ignored_entries();
  std::string vision_model;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<PendingQueue> pending;
  // Whether the image model is present; absent when no vision check answered.
  std::optional<bool> vision_check;
  std::shared_ptr<const llm_client::ApiClient> llm_client;
  std::size_t worker_count = 2;
  std::uint32_t max_file_size_mb = 50;
  bool include_hidden_files = false;
  vision::ImageCaptioningProvider captioning_provider = vision::ImageCaptioningProvider::None;
  core::TaskPool* pool = &core::default_task_pool();

  pipeline::IntegrationType integration() const override { return pipeline::IntegrationType::Files; }
  bool is_file_based() const override { return true; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken& cancel) override;
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken& cancel) override;
  // `last_full_sync_at` set to now, `pagination_cursor` cleared; the folders
  // this run read become complete again where their watch ran throughout.
  pipeline::SyncState next_sync_state(const pipeline::SyncState& previous,
                                      const pipeline::DiscoveryResult& discovery) const override;
  std::string display_name() const override { return "Files"; }

 private:
  mutable core::Mutex confirm_mu_;
  mutable std::vector<std::pair<std::string, std::uint64_t>> to_confirm_ VELMOR_GUARDED_BY(confirm_mu_);
};

// Whether the file is left out by the names, extensions, patterns and size
// limits of the provider and the folder. `size_bytes` is the file's size
// when the caller has just read it (else it is read here when a limit needs it).
bool is_excluded(const FilesProvider& provider, const std::filesystem::path& path,
                 const config::FolderFilterConfig& filters, std::optional<std::uint64_t> size_bytes = std::nullopt);

// Why the folder's own filter (allowed and excluded extensions, its size
// limit or else `global_limit_mb`, 0 for none) leaves the file out, if it does.
std::optional<std::string> folder_filter_rejects(const config::FolderFilterConfig& filters,
                                                 const std::filesystem::path& path, std::uint32_t global_limit_mb,
                                                 std::optional<std::uint64_t> size_bytes = std::nullopt);

// The most specific folder of `folders` that holds `path`, by whole segments.
std::optional<std::string> owning_folder(const std::vector<config::FolderConfig>& folders, std::string_view path);

// The folder's rows, keyed by path.
core::Result<FolderRows> read_folder_rows(const store::Store& db, const std::string& folder);

// Walks one folder and fills `result` from what it finds against `rows`.
// `kept`, when given, receives the paths of the rows the walk found as files
// that stay in the index, so the caller need not look at them again.
core::Status walk_folder(const FilesProvider& provider, const config::FolderConfig& folder, const FolderRows& rows,
                         pipeline::DiscoveryResult& result, const core::CancellationToken& cancel,
                         std::unordered_set<std::string_view>* kept = nullptr);

}  // namespace velmor::sync_v2::files
