#pragma once
// EmailProvider: the mail source of the indexing pipeline. Discovery reads
// the mailbox's folders, records them in `email_folders` and pages through
// the enabled ones inside the sync window, comparing them with the stored
// mail; download fetches the new messages whole.

#include "auth/token_manager.h"
#include "config/integrations.h"
#include "core/time.h"
#include "pipeline/provider_registry.h"
#include "pipeline/sync_error.h"
#include "pipeline/sync_provider.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
class Store;
}

namespace velmor::sync_v2::email {

inline constexpr std::string_view kProviderLogModule = "email_provider";
// Messages discovery counts per folder inside the window.
inline constexpr std::size_t kMaxFolderMessages = 500;
inline constexpr std::uint32_t kPageSize = 50;

// "Email|{folder id}|{folder name}": the key discovery gives a folder's new mail.
std::string folder_key(std::string_view folder_id, std::string_view folder_name);

// Whether discovery reads a folder: one of the four well-known names whose
// kind's switch is on ("inbox" in lower case has no kind).
bool folder_enabled(std::string_view display_name, const config::EmailSyncConfig& switches);
// The switch of that kind in `switches`; none for a folder without a kind.
bool* folder_switch(std::string_view display_name, config::EmailSyncConfig& switches);

class EmailProvider final : public pipeline::SyncProvider {
 public:
  EmailProvider(std::shared_ptr<store::Store> db, std::shared_ptr<auth::TokenProvider> tokens, std::string graph_base,
                std::optional<core::Instant> sync_from, config::EmailSyncConfig switches)
      : db_(std::move(db)),
        tokens_(std::move(tokens)),
        graph_base_(std::move(graph_base)),
        sync_from_(sync_from),
        switches_(switches) {}

  pipeline::IntegrationType integration() const override { return pipeline::IntegrationType::Email; }
  bool is_file_based() const override { return false; }
  core::Result<pipeline::DiscoveryResult> discover(const pipeline::SyncState& state,
                                                   const core::CancellationToken& cancel) override;
  core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> download(
      const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
      const core::CancellationToken& cancel) override;
  std::string display_name() const override { return "Email"; }

  // Inside the window: no window, a time that does not parse, or at or after its start.
  bool in_window(std::string_view received) const;

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<auth::TokenProvider> tokens_;
  std::string graph_base_;
  std::optional<core::Instant> sync_from_;
  config::EmailSyncConfig switches_;
};

// The provider as the pipeline builds it for a run: the context's Graph base
// and token source, the window from `email_sync.history_days`. Without a
// token source: "authentication required".
core::Result<std::shared_ptr<pipeline::SyncProvider>> make_email_provider(const pipeline::ProviderContext& context);

}  // namespace velmor::sync_v2::email
