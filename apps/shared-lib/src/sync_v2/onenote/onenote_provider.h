#pragma once
// The OneNote provider: discovery compares every page Graph lists (the
// sections of each notebook and of its section groups, at any depth) with
// the stored pages (no delta token), download fetches the changed pages'
// text. A page moved to another section is fetched again; a stored page
// that a section, notebook or notebook list read in full no longer holds is
// reported deleted. What could not be read keeps its pages.

#include "core/clock.h"
#include "graph_client/graph_client.h"
#include "pipeline/provider_registry.h"
#include "pipeline/sync_provider.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::onenote {

inline constexpr std::string_view kLogModule = "onenote_provider";

// "OneNote|{notebook}|{section}|{section name}" split into at most four parts.
struct PageKey {
  std::string notebook_id;
  std::string section_id;
  std::string section_name;
};
std::string page_key(std::string_view notebook_id, std::string_view section_id, std::string_view section_name);
// A key of fewer than four parts takes `fallback_id` as both ids.
PageKey split_page_key(std::string_view key, std::string_view fallback_id);

class OneNoteProvider final : public pipeline::SyncProvider {
 public:
  OneNoteProvider(graph_client::GraphClient client, std::shared_ptr<store::Store> store,
                  std::optional<core::Instant> cutoff, bool include_shared, core::Clock& clock = core::system_clock());

  pipeline::IntegrationType integration() const override { return pipeline::IntegrationType::OneNote; }
  bool is_file_based() const override { return false; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken& cancel) override;
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken& cancel) override;
  std::string display_name() const override { return "OneNote"; }

 private:
  graph_client::GraphClient client_for(const core::CancellationToken& cancel) const;
  core::Instant now() const;

  graph_client::GraphClient client_;
  std::shared_ptr<store::Store> store_;
  std::optional<core::Instant> cutoff_;
  bool include_shared_;
  core::Clock* clock_;
  // The page lists discovery read, by section id: download takes each
  // page's title and address from them instead of listing the section again.
  std::map<std::string, std::vector<graph_client::Page>> listed_;
};

// Builds the provider of a run from the OneNote sync settings of that
// moment (its history window counted from the context's time).
pipeline::ProviderFactory provider_factory();

}  // namespace velmor::sync_v2::onenote
