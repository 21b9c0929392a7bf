/*
 * Keeps the latest access token behind a reader-writer lock: the listener callbacks replace or
 * drop it under an exclusive lock, and token(), which graph_client() also uses, copies it out
 * under a shared one.
 */
#include "graph_client/token_slot.h"

#include "logger/logger.h"

#include <mutex>

namespace velmor::graph_client {

namespace {
constexpr std::string_view kSlotLogModule = "mcp_orgnav";
}

void PeopleTokenSlot::on_token_updated(const std::string& access_token) {
  {
    // The inner block releases the lock before the log call, so logging never holds up readers.
    std::unique_lock lock(mu_);
    token_ = access_token;
  }
  logger::debug(kSlotLogModule, "Access token updated via TokenListener");
}

void PeopleTokenSlot::on_token_cleared() {
  {
    std::unique_lock lock(mu_);
    token_.reset();
  }
  logger::debug(kSlotLogModule, "Access token cleared via TokenListener");
}

std::optional<std::string> PeopleTokenSlot::token() const {
  std::shared_lock lock(mu_);
  return token_;
}

std::optional<GraphClient> PeopleTokenSlot::graph_client() const {
  std::optional<std::string> copy = token();
  if (!copy) return std::nullopt;
  return GraphClient::from_token(std::move(*copy), graph_base_);
}

}  // namespace velmor::graph_client
