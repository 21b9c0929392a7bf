#pragma once
// Where the integrations' providers come from: each source registers a
// factory for its integration, and every run builds a fresh provider from
// the configuration of that moment, so changed settings take effect at the
// next run.

#include "core/mutex.h"
#include "core/result.h"
#include "core/time.h"
#include "pipeline/sync_provider.h"
#include "pipeline/sync_types.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmor::config {
struct AppConfig;
}
namespace velmor::store {
class Store;
}
namespace velmor::auth {
class TokenProvider;
}
namespace velmor::llm_client {
class ApiClient;
}

namespace velmor::pipeline {

// What a factory may build its provider from.
struct ProviderContext {
  const config::AppConfig& config;
  std::shared_ptr<store::Store> store;
  // The Microsoft integrations' access token; absent for files.
  std::optional<std::string> access_token;
  // The run's concurrency (the embedding workers of the pipeline).
  std::size_t embedding_workers = 1;
  // The application data directory; empty when it could not be resolved.
  std::filesystem::path data_dir;
  core::Instant now;
  // The Graph service root and a token source asked per request, so a run
  // that outlasts one token's life reads on with a refreshed one.
  std::string graph_base;
  std::shared_ptr<auth::TokenProvider> graph_tokens;
  // The client of cloud image captions; null when the run has none.
  std::shared_ptr<const llm_client::ApiClient> vision_client;
};

using ProviderFactory =
    std::function<core::Result<std::shared_ptr<SyncProvider>>(const ProviderContext&)>;

class ProviderRegistry {
 public:
  // Replaces the integration's factory.
  void add(IntegrationType integration, ProviderFactory factory);
  // Null when no source registered one.
  ProviderFactory find(IntegrationType integration) const;

 private:
  mutable core::Mutex mu_;
  std::map<IntegrationType, ProviderFactory> factories_ VELMOR_GUARDED_BY(mu_);
};

// The start of a provider's sync window: `history_days` days before `now`,
// none when `history_days` is below 1.
std::optional<core::Instant> sync_window_start(std::int32_t history_days, core::Instant now);

}  // namespace velmor::pipeline
