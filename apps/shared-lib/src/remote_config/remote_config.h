#pragma once
// The institution's remote configuration: one JSON document per signed-in
// user at "{backend_url}/v1/config", fetched conditionally with the entity tag
// of the last answer, and applied to the running program: the system models
// (with the selection and the routed client), the speech and web-search keys
// (in memory only), and the feature flags.

#include "config/models.h"
#include "core/cancellation.h"
#include "core/mutex.h"
#include "core/result.h"
#include "llm_client/llm_client.h"
#include "llm_client/model_service.h"
#include "llm_client/token_provider.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::remote_config {

inline constexpr std::string_view kLogModule = "remote_config";

struct ModelInfo {
  std::string id;
  std::string name;
  bool supports_reasoning = false;
  bool supports_vision = false;
  bool supports_tools = false;
  std::optional<std::uint64_t> max_context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> provider;  // "anthropic"; anything else is Azure OpenAI
  bool vip_only = false;
};

struct RateLimitConfig {
  std::uint64_t daily_token_budget = 0;
  std::vector<std::string> vip_user_ids;
};

struct RemoteConfig {
  std::vector<ModelInfo> models;
  std::map<std::string, bool> feature_flags;
  RateLimitConfig rate_limits;
  std::map<std::string, std::string> api_keys;
  std::string min_app_version;
  std::optional<std::string> version;
};

// Reads the document strictly: unknown members skipped, a repeated member or
// a missing required one fails.
core::Result<RemoteConfig> parse_remote_config(std::string_view body);

// The configuration entry of a published model ("system-" + its id).
config::AIModelEntry model_entry_from(const ModelInfo& model);

// The entity tag and the feature flags of the last applied document, each
// behind a lock of its own.
class RemoteConfigState {
 public:
  std::optional<std::string> etag() const;
  void set_etag(std::optional<std::string> tag);
  std::map<std::string, bool> feature_flags() const;
  void set_feature_flags(std::map<std::string, bool> flags);

 private:
  mutable core::Mutex etag_mu_;
  std::optional<std::string> etag_ VELMOR_GUARDED_BY(etag_mu_);
  mutable core::Mutex flags_mu_;
  std::map<std::string, bool> flags_ VELMOR_GUARDED_BY(flags_mu_);
};

// Builds the client of a system entry through the back end.
using BackendClientFactory = std::function<core::Result<llm_client::LlmClientPtr>(
    const config::AIModelEntry& entry, std::string_view backend_url,
    std::shared_ptr<llm_client::TokenProvider> tokens)>;

// The shared handles a fetch uses; the refresh loop keeps its own copies.
struct RemoteConfigHandles {
  std::shared_ptr<llm_client::TokenProvider> tokens;  // the token manager
  std::shared_ptr<velmor::config::ConfigAccess> config;
  std::shared_ptr<RemoteConfigState> state;
  std::shared_ptr<llm_client::ActiveClientSlot> clients;
  // Empty: llm_client::create_backend_routed_client.
  BackendClientFactory make_backend_client;
  // Receives the web-search key; empty when no web-search tool is built.
  std::function<void(const std::string&)> set_web_search_key;
  // Called after a rebuilt client was installed (wakes the tasks waiting for
  // a ready model); may be empty.
  std::function<void()> notify_client_ready;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{10'000};
};

// Fetches and applies the document: true when a new one was applied, false
// for "not modified" (304), or an error text ("Backend routing not enabled",
// "No token available: {}", "Failed to fetch remote config: {}").
// Cancelling `cancel` aborts the request under way (an error of kind
// Cancelled).
core::Result<bool> fetch_remote_config(const RemoteConfigHandles& handles,
                                       const core::CancellationToken& cancel = core::CancellationToken::none());

}  // namespace velmor::remote_config
