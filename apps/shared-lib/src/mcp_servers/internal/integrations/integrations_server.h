#pragma once
// The integration tool server: the model's tools over the user's Microsoft
// 365 data. Calendar and meetings read Graph live; mail, Teams and OneNote
// read the local store through their search services; sync_integration
// starts a pipeline run through the callback the application installs.

#include "core/clock.h"
#include "core/json_record.h"
#include "core/mutex.h"
#include "core/result.h"
#include "mcp_servers/internal/tool_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::store {
class Store;
}
namespace velmor::search {
class HybridSearch;
}
namespace velmor::llm_client {
class TokenProvider;
}
namespace velmor::calendar {
class CacheAccountGuard;
class GraphRateLimiter;
}

namespace velmor::mcp_servers::integrations {

// What a sync started by the tool did.
struct SyncResult {
  std::string integration;
  std::uint64_t items_synced = 0;
  std::uint64_t items_deleted = 0;
  std::uint64_t items_indexed = 0;
  std::uint64_t items_embedded = 0;
  double duration_secs = 0.0;
  std::vector<std::string> errors;
  static const core::json::Record<SyncResult>& json_table();
};

// Starts one run of the named integration and waits for its end; the error
// is a text for the model.
class SyncCallback {
 public:
  virtual ~SyncCallback() = default;
  virtual core::Result<SyncResult> sync(const std::string& integration) = 0;
};

// Empty until the application installs its callback.
class SyncSlot {
 public:
  void install(std::shared_ptr<SyncCallback> callback);
  std::shared_ptr<SyncCallback> get() const;

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<SyncCallback> callback_ VELMOR_GUARDED_BY(mu_);
};

struct TranscriptCaches;

// The server's state, shared by its handlers. Every handle may be empty.
struct IntegrationsServer {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<search::HybridSearch> hybrid_search;
  // Asked for an access token at every calendar and meeting call.
  std::shared_ptr<llm_client::TokenProvider> tokens;
  std::string graph_base;
  // The Teams web client, for the conversation links.
  std::string teams_web_base;
  // The calendar's response cache, served only for the signed-in account.
  std::shared_ptr<calendar::CacheAccountGuard> calendar_account;
  std::shared_ptr<calendar::GraphRateLimiter> graph_limiter;
  std::shared_ptr<SyncSlot> sync;
  // "Today" and the transcript caches' ages.
  core::Clock* clock = &core::system_clock();
  std::shared_ptr<TranscriptCaches> transcripts;
};

// The error document of this server.
std::string integrations_error_json(std::string_view message);

// The rows a mail or Teams search keeps: 20 without a limit, at most 50,
// no cap for a negative one.
std::size_t search_row_limit(const std::optional<std::int32_t>& limit);

std::shared_ptr<ToolServer> make_integrations_server(std::shared_ptr<IntegrationsServer> state);

}  // namespace velmor::mcp_servers::integrations
