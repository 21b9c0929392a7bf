#pragma once
// TeamsProvider: the Teams source of the indexing pipeline. Discovery reads
// the user's chats (with their members) and the joined teams' channels,
// records them in the Teams tables, and compares the latest page of messages
// of every chat and channel with the stored ones; download fetches those
// pages again and hands over the new and changed messages and chats.

#include "core/clock.h"
#include "core/time.h"
#include "graph_client/graph_client.h"
#include "pipeline/provider_registry.h"
#include "pipeline/sync_provider.h"
#include "pipeline/synced_items.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::teams {

inline constexpr std::string_view kLogModule = "teams_provider";
// The most chats looked at, and the page size of every message request.
inline constexpr std::uint32_t kFetchLimit = 50;

struct TeamsSwitches {
  bool include_chats = true;
  bool include_channels = true;
};

// Whether a Graph message is reported: not a system event or blank body,
// and not created before the cut-off (a creation time that does not parse passes).
bool message_is_wanted(const graph_client::TeamsMessage& message, std::optional<core::Instant> cutoff);

// The message as the pipeline's item; fails with "invalid created_date_time: {}".
core::Result<std::unique_ptr<pipeline::TeamsMessageItem>> teams_message_to_record(
    const graph_client::TeamsMessage& message, bool is_channel, const std::string& source_id,
    const std::optional<std::string>& team_id);

class TeamsProvider final : public pipeline::SyncProvider {
 public:
  TeamsProvider(graph_client::GraphClient client, std::shared_ptr<store::Store> store,
                std::optional<core::Instant> cutoff, TeamsSwitches switches, core::Clock& clock = core::system_clock())
      : client_(std::move(client)), store_(std::move(store)), cutoff_(cutoff), switches_(switches), clock_(&clock) {}

  pipeline::IntegrationType integration() const override { return pipeline::IntegrationType::Teams; }
  bool is_file_based() const override { return false; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken& cancel) override;
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken& cancel) override;
  std::string display_name() const override { return "Teams"; }

 private:
  graph_client::GraphClient client_for(const core::CancellationToken& cancel) const;
  core::Instant now() const { return core::Instant(clock_->system_now()); }
  // The names the user knows a conversation by, from the rows discovery wrote.
  std::string chat_label(const std::string& chat_id) const;
  std::pair<std::string, std::string> channel_labels(const std::string& team_id, const std::string& channel_id) const;

  graph_client::GraphClient client_;
  std::shared_ptr<store::Store> store_;
  std::optional<core::Instant> cutoff_;
  TeamsSwitches switches_;
  core::Clock* clock_;
};

// Builds the provider of a run from `teams_sync` of that moment; without a
// Microsoft sign-in: "Teams integration requires Microsoft authentication".
pipeline::ProviderFactory provider_factory();

}  // namespace velmor::sync_v2::teams
