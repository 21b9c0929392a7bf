/*
 * Wires a RemoteConfigHandles to test doubles, so a fetch runs against a local HTTP server and its
 * effects can be read back. The constructor points the configuration at the server and hooks
 * saving, client building, the ready signal and the web search key to counters and records in the
 * same struct. A test first arranges the answer with serve or serve_status, then runs the fetch,
 * then looks at current(), built(), active_client() and the counters.
 */
#pragma once
// A fake back end for "/v1/config", a configuration saved to a temporary
// file, a recording client factory and a fixed token.

#include "support/temp_home.h"
#include "config/app_config.h"
#include "remote_config/remote_config.h"
#include "secrets/memory_store.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace velmor::testing {

// Answers with whatever `token` holds at the time of the call; clearing it makes later calls fail
// as if nobody were signed in.
class FixedToken final : public llm_client::TokenProvider {
 public:
  core::Result<std::string> get_access_token(const core::CancellationToken&) override {
    if (token.empty()) return core::Error("User not authenticated. Please sign in with Microsoft.");
    return token;
  }
  std::string token = "backend-token";
};

// Stands in for a routed client; its name is the entry it was built for.
class NamedClient final : public llm_client::LlmClient {
 public:
  explicit NamedClient(std::string name) : name_(std::move(name)) {}
  core::Result<llm_client::LlmResponse> chat(llm_client::LlmRequest, const core::CancellationToken&) override {
    return core::Error("not a real client");
  }
  core::Result<std::unique_ptr<llm_client::LlmStream>> chat_stream(llm_client::LlmRequest,
                                                                   const core::CancellationToken&) override {
    return core::Error("not a real client");
  }
  llm_client::LlmProviderType provider_type() const override { return llm_client::LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return true; }
  std::string display_name() const override { return name_; }

 private:
  std::string name_;
};

// One published model as the back end writes it.
inline nlohmann::json published(std::string id, std::optional<std::string> provider = std::nullopt) {
  nlohmann::json m = {{"id", id}, {"name", "Model " + id}};
  // Without a provider the member is left out altogether, not written as null.
  if (provider) m["provider"] = *provider;
  return m;
}

// A null api_keys leaves the member out, while an empty object is still written. Tests compare
// against the fixed flags, so changing them here breaks expectations elsewhere.
inline nlohmann::json config_document(nlohmann::json models, nlohmann::json api_keys = nullptr) {
  nlohmann::json doc = {{"models", std::move(models)},
                        {"feature_flags", {{"voice", true}, {"beta", false}}},
                        {"rate_limits", {{"daily_token_budget", 100000}}},
                        {"min_app_version", "1.0.0"}};
  if (!api_keys.is_null()) doc["api_keys"] = std::move(api_keys);
  return doc;
}

// Not a gtest fixture itself, so table cases can make one each.
struct RemoteConfigWorld {
  RemoteConfigWorld() {
    // Worlds made within one test share this path, since it depends on the test name alone.
    file_ = TempHomeEnvironment::root() / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "config.json";
    config::AppConfig initial = config::AppConfig::default_config();
    // The final slash is part of the value: the client factory below expects to receive the
    // address exactly as configured.
    initial.backend_url = server_.url() + "/";
    // Counts the attempt before writing, so saves_ also includes a save that fails.
    config_ = std::make_shared<config::LockedConfig>(initial, [this](const config::AppConfig& cfg) {
      ++saves_;
      return cfg.save_to(file_, store_);
    });
    handles_.tokens = token_;
    handles_.config = config_;
    handles_.state = std::make_shared<remote_config::RemoteConfigState>();
    handles_.clients = std::make_shared<llm_client::ActiveClientSlot>();
    // The hooks capture `this`. The mutex and atomics make the struct impossible to copy or move,
    // so the pointer holds for as long as the world exists.
    handles_.make_backend_client = [this](const config::AIModelEntry& entry, std::string_view backend,
                                          std::shared_ptr<llm_client::TokenProvider> tokens)
        -> core::Result<llm_client::LlmClientPtr> {
      std::lock_guard lock(mu_);
      // Recorded before the failure switch is looked at, so built() lists attempts, not only
      // successes.
      built_.push_back(entry.id);
      EXPECT_EQ(backend, server_.url() + "/");
      EXPECT_EQ(tokens, token_);
      if (fail_builds_) return core::Error("no route");
      return llm_client::LlmClientPtr(std::make_shared<NamedClient>(entry.id));
    };
    handles_.notify_client_ready = [this] { ++ready_signals_; };
    handles_.set_web_search_key = [this](const std::string& key) {
      std::lock_guard lock(mu_);
      web_search_key_ = key;
    };
  }

  // The back end answers this document (200 with the tag) until told otherwise.
  void serve(nlohmann::json doc, std::string etag = "\"v1\"") {
    // The document is turned into text once and captured by value, because the handler runs long
    // after this call has returned.
    server_.on("GET", "/v1/config", [doc = doc.dump(), etag](const FakeHttpRequest& r) {
      // With an empty etag, a request lacking the header has no value to compare and still gets
      // the full document.
      if (r.header("If-None-Match") == etag) return FakeHttpResponse::text(304, "");
      FakeHttpResponse res = FakeHttpResponse::json(200, doc);
      if (!etag.empty()) res.headers.emplace_back("ETag", etag);
      return res;
    });
  }
  void serve_status(int status, std::string body) {
    server_.on("GET", "/v1/config", [status, body](const FakeHttpRequest&) {
      return FakeHttpResponse::text(status, body);
    });
  }

  config::AppConfig current() {
    config::AppConfig out;
    // Copied inside the callback, so the caller keeps a snapshot that a later fetch does not
    // alter.
    config_->read([&](const config::AppConfig& c) { out = c; });
    return out;
  }
  // Tests call this before a fetch and then count saves, so they rely on write() not triggering
  // the save hook.
  void change(const std::function<void(config::AppConfig&)>& fn) { config_->write(fn); }
  std::vector<std::string> built() {
    std::lock_guard lock(mu_);
    return built_;
  }
  // Empty while no client is installed.
  std::string active_client() {
    auto c = handles_.clients->get();
    return c ? c->display_name() : "";
  }

  FakeHttpServer server_;
  secrets::MemorySecretStore store_;
  std::filesystem::path file_;
  std::shared_ptr<FixedToken> token_ = std::make_shared<FixedToken>();
  std::shared_ptr<config::LockedConfig> config_;
  remote_config::RemoteConfigHandles handles_;
  std::atomic<int> saves_{0};
  std::atomic<int> ready_signals_{0};
  std::mutex mu_;
  std::vector<std::string> built_;
  // Not guarded by the mutex, so set it before starting a fetch.
  bool fail_builds_ = false;
  // No value means the hook was never called, which differs from being called with an empty key.
  std::optional<std::string> web_search_key_;
};

// For tests that need a single world; table tests create a fresh RemoteConfigWorld for each case
// instead.
class RemoteConfigFixture : public ::testing::Test, public RemoteConfigWorld {};

}  // namespace velmor::testing
