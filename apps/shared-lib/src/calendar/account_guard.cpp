#include "calendar/account_guard.h"

#include "calendar/calendar_api.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::calendar {

namespace {

// The owner row never goes stale on its own.
constexpr std::chrono::seconds kAccountLifetime{std::chrono::hours(24 * 365 * 100)};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void CacheAccountGuard::set_address_source(AddressSource address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

ServedCache CacheAccountGuard::serve() {
  AddressSource address;
  {
    std::lock_guard lock(mu_);
    address = address_;
  }
  // Asked unlocked: the sign-in session may be signing out, which ends in forget().
  const std::optional<std::string> email = address ? address() : std::nullopt;
  if (!cache_ || !email) return {};
  auto claimed = claim(*email);
  if (!claimed.ok()) {
    logger::error("calendar", fmt::format("Cache invalidation failed: {}", claimed.error().full_message()));
    return {};
  }
  return ServedCache{cache_, *claimed};
}

core::Result<std::uint64_t> CacheAccountGuard::claim(std::string_view email) {
  const std::string who = lower(core::trim(email));
  std::lock_guard lock(mu_);
  if (confirmed_ != who) {
    auto owner = cache_->get<std::string>(kAccountKey);
    const bool same = owner.ok() && *owner && (*owner)->data == who;
    if (!same) {
      // Rows of another account, or of an account nobody recorded.
      VELMOR_TRY(cache_->invalidate_namespace(kCalendarNamespace));
      VELMOR_TRY(cache_->put<std::string>(kAccountKey, kCalendarNamespace, who, kAccountLifetime));
    }
    confirmed_ = who;
  }
  // Read under the lock, so a later claim for another address or a sign-out
  // always moves past it.
  return cache_->generation();
}

core::Status CacheAccountGuard::forget() {
  std::lock_guard lock(mu_);
  confirmed_.reset();
  return cache_->invalidate_namespace(kCalendarNamespace);
}

void CacheAccountGuard::on_token_cleared() {
  if (auto dropped = forget(); !dropped.ok())
    logger::error("calendar", fmt::format("Cache invalidation failed: {}", dropped.error().full_message()));
}

}  // namespace velmor::calendar
