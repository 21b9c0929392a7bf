#pragma once
// The OneDrive provider: discovery reads the drive's delta since the last
// run and keeps the files of the synced folders that pass their filters;
// download fetches each file to a temporary name, takes its text (or an
// image's description) and removes it again.
//
// The run's new delta link is kept only when every download succeeded, so
// a file that failed comes again; an expired link makes the same run list
// the whole drive, and a full listing removes the stored files it did not
// return. Items of work and school drives, which carry no parent path, get
// theirs from the parent-id chain. A moved folder comes alone in the delta:
// the stored files beneath it are read again and take their new place, or
// leave the copy when that place is outside the chosen folders.

#include "config/integrations.h"
#include "core/clock.h"
#include "graph_client/graph_client.h"
#include "pipeline/provider_registry.h"
#include "pipeline/sync_provider.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
struct OneDriveFile;
}

namespace velmor::sync_v2::onedrive {

inline constexpr std::string_view kLogModule = "onedrive_provider";
inline constexpr std::size_t kExcerptChars = 500;

// An image's description and the method that made it.
struct ImageText {
  std::string method;
  std::string text;
};
using ImageDescriber = std::function<core::Result<ImageText>(const std::filesystem::path&)>;

// "/{folders}/{name}" from a parent path "…:/folders".
std::string item_path(const std::optional<std::string>& parent_path, std::string_view name);
// The folder of `folders` a delta item belongs to: by its parent's id, else
// by its parent path lying at or under the folder's path.
const config::OneDriveSyncedFolder* matching_folder(const std::vector<config::OneDriveSyncedFolder>& folders,
                                                    const graph_client::DriveItem& item);
// Work and school drives give delta items without `parentReference.path`:
// each such item gets the path built from its parent-id chain, through the
// folders the delta lists or, when it does not list one, `lookup`. A chain
// that cannot be followed leaves the path absent.
using DriveItemLookup = std::function<core::Result<graph_client::DriveItem>(std::string_view item_id)>;
void complete_parent_paths(std::vector<graph_client::DriveItem>& items, const DriveItemLookup& lookup);
// Whether the item lies in a folder the user excluded (a synced folder entry
// switched off) inside `folder`, the synced folder it matched.
bool excluded_within(const std::vector<config::OneDriveSyncedFolder>& excluded,
                     const config::OneDriveSyncedFolder& folder, const graph_client::DriveItem& item);
// Whether the folder's filters (extensions, size, patterns) admit the file;
// `global_limit` in bytes, 0 for none.
bool passes_filters(const config::FolderFilterConfig& filters, const graph_client::DriveItem& item,
                    std::uint64_t global_limit);
// The temporary file name "{id}_{name}" with / \ : * ? " < > | made "_".
std::string temp_file_name(std::string_view item_id, std::string_view file_name);

struct OneDriveSettings {
  std::vector<config::OneDriveSyncedFolder> folders;   // the enabled ones
  std::vector<config::OneDriveSyncedFolder> excluded;  // the ones switched off
  std::uint64_t max_file_size = 0;                    // bytes, 0: no limit
  std::filesystem::path temp_dir;
  ImageDescriber describe_image;  // none: images get "no_vision_processor"
};

class OneDriveProvider final : public pipeline::SyncProvider {
 public:
  OneDriveProvider(graph_client::GraphClient client, std::shared_ptr<store::Store> store, OneDriveSettings settings,
                   core::Clock& clock = core::system_clock());

  pipeline::IntegrationType integration() const override { return pipeline::IntegrationType::OneDrive; }
  bool is_file_based() const override { return true; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken& cancel) override;
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken& cancel) override;
  pipeline::SyncState next_sync_state(const pipeline::SyncState& previous,
                                      const pipeline::DiscoveryResult& discovery) const override;
  std::string display_name() const override { return "OneDrive"; }

 private:
  // Re-reads the stored files beneath each folder the delta shows in a new
  // place and hands them to `consider`; one that is gone is deleted.
  core::Status follow_moved_folders(
      const std::vector<graph_client::DriveItem>& delta_items,
      const std::map<std::string, std::pair<const store::OneDriveFile*, core::Instant>>& stored,
      std::set<std::string>& settled, const DriveItemLookup& lookup, const graph_client::GraphClient& client,
      pipeline::DiscoveryResult& result, const std::function<void(const graph_client::DriveItem&)>& consider);

  graph_client::GraphClient client_;
  std::shared_ptr<store::Store> store_;
  OneDriveSettings settings_;
  core::Clock* clock_;
  std::atomic<bool> download_failed_{false};
};

// Builds a run's provider from the OneDrive sync settings of that moment.
pipeline::ProviderFactory provider_factory();

}  // namespace velmor::sync_v2::onedrive
