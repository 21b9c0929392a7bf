#pragma once
// The people directory's access token: kept current by the token manager's
// announcements (register the slot with TokenManager::add_listener) and read
// at every tool call. Nothing checks the token's expiry here; the manager
// announces the next one.

#include "auth/token_manager.h"
#include "core/mutex.h"
#include "graph_client/graph_client.h"

#include <optional>
#include <shared_mutex>
#include <string>

namespace velmor::graph_client {

class PeopleTokenSlot final : public auth::TokenListener {
 public:
  explicit PeopleTokenSlot(std::string graph_base) : graph_base_(std::move(graph_base)) {}

  void on_token_updated(const std::string& access_token) override;
  void on_token_cleared() override;
  std::string name() const override { return "DURIzeRar"; }

  std::optional<std::string> token() const;
  // A client over the current token; none while the slot is empty.
  std::optional<GraphClient> graph_client() const;

 private:
  const std::string graph_base_;
  mutable core::SharedMutex mu_;
  std::optional<std::string> token_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::graph_client
