#pragma once
// The cached calendar belongs to one account: the calendar namespace is
// dropped at sign-out and before it serves an address other than the one it
// was filled for, so nobody is ever shown another account's calendar. A
// fetch still on its way from the previous account writes nothing, as the
// drop starts a new cache generation.

#include "auth/token_manager.h"
#include "calendar/graph_cache.h"
#include "core/mutex.h"
#include "core/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::calendar {

// The row that names the account the calendar namespace was filled for; it
// goes with the namespace.
inline constexpr std::string_view kAccountKey = "calendar:account";

// The cache a calendar read may use, and the generation its writes belong
// to. No cache: the read goes to Graph uncached.
struct ServedCache {
  std::shared_ptr<GraphCache> cache;
  std::optional<std::uint64_t> generation;
};

class CacheAccountGuard final : public auth::TokenListener {
 public:
  // The address of the signed-in account, if any.
  using AddressSource = std::function<std::optional<std::string>()>;

  explicit CacheAccountGuard(std::shared_ptr<GraphCache> cache, AddressSource address = {})
      : cache_(std::move(cache)), address_(std::move(address)) {}

  void set_address_source(AddressSource address);

  // The cache for the signed-in account, claimed for it; none without a
  // known address or when the claim fails (logged). Every calendar read that
  // may use the cache, commands and tools alike, asks here first.
  ServedCache serve();
  // Before the calendar cache serves `email` (compared without case): the
  // generation its writes belong to.
  core::Result<std::uint64_t> claim(std::string_view email);
  // Drops the calendar namespace.
  core::Status forget();

  void on_token_updated(const std::string&) override {}
  void on_token_cleared() override;
  std::string name() const override { return "calendar_cache_account"; }

 private:
  std::shared_ptr<GraphCache> cache_;
  core::Mutex mu_;
  AddressSource address_;
  // The address the stored rows were checked against in this run.
  std::optional<std::string> confirmed_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::calendar
