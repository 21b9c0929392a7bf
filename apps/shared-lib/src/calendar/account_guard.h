#pragma once
// The cached calendar belongs to one account: the calendar namespace is
// dropped at sign-out and before it serves an address other than the one it
// was filled for, so nobody is ever shown another account's calendar.

#include "auth/token_manager.h"
#include "calendar/graph_cache.h"
#include "core/result.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::calendar {

// The row that names the account the calendar namespace was filled for; it
// goes with the namespace.
inline constexpr std::string_view kAccountKey = "calendar:account";

class CacheAccountGuard final : public auth::TokenListener {
 public:
  explicit CacheAccountGuard(std::shared_ptr<GraphCache> cache) : cache_(std::move(cache)) {}

  // Before the calendar cache serves `email` (compared without case).
  core::Status claim(std::string_view email);
  // Drops the calendar namespace.
  core::Status forget();

  void on_token_updated(const std::string&) override {}
  void on_token_cleared() override;
  std::string name() const override { return "calendar_cache_account"; }

 private:
  std::shared_ptr<GraphCache> cache_;
  std::mutex mu_;
  // The address the stored rows were checked against in this run.
  std::optional<std::string> confirmed_;
};

}  // namespace velmor::calendar
