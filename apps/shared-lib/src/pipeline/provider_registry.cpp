/*
 * Keeps one provider factory per integration and computes where a sync window starts.
 */
#include "pipeline/provider_registry.h"

#include <chrono>

namespace velmor::pipeline {

void ProviderRegistry::add(IntegrationType integration, ProviderFactory factory) {
  std::lock_guard g(mu_);
  factories_[integration] = std::move(factory);
}

ProviderFactory ProviderRegistry::find(IntegrationType integration) const {
  std::lock_guard g(mu_);
  auto it = factories_.find(integration);
  // Handed out as a copy, so the caller invokes it without holding the lock.
  return it == factories_.end() ? ProviderFactory{} : it->second;
}

std::optional<core::Instant> sync_window_start(std::int32_t history_days, core::Instant now) {
  if (history_days < 1) return std::nullopt;
  // 7 days is exactly 168 hours back.
  return now - std::chrono::hours(24) * history_days;
}

}  // namespace velmor::pipeline
