/*
 * Holds one environment from which a test can build several services in a row. The constructor
 * fills env_ and then calls make_service, which hands env_, the recorders and a new token manager
 * to each service. The store, clock, fake platform and recorders stay the same throughout, so
 * replacing service_ acts as a restart with the stored tokens still in place. A test that edits
 * env_ builds another service afterwards to work with the new settings.
 */
#pragma once
// A sign-in service wired to the fake identity platform, an in-memory secret
// store and a fake clock, with recorders for events, telemetry and the
// session hooks.

#include "auth/sign_in.h"
#include "auth/stored_tokens.h"
#include "core/http_client.h"
#include "secrets/memory_store.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"
#include "support/fake_identity.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor::testing {

// The counts are never reset, so they add up over all services of one test. Compare with the total
// or with a count taken beforehand.
class RecordingObserver final : public auth::SessionObserver {
 public:
  void on_signed_in() override { ++signed_in; }
  void on_signed_out() override { ++signed_out; }
  std::atomic<int> signed_in{0};
  std::atomic<int> signed_out{0};
};

class RecordingTelemetry {
 public:
  auth::TelemetrySink sink() {
    // The sink keeps a plain pointer to this recorder, so the recorder must outlive every service
    // that holds the sink.
    return [this](std::string_view type, const nlohmann::json& props) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(type), props});
    };
  }
  // Returns a copy in order of arrival, so back() is the latest login event. It needs at least
  // one, since back() on an empty vector is undefined.
  std::vector<nlohmann::json> logins() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [type, props] : events_)
      if (type == "login") out.push_back(props);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class SignInFixture : public ::testing::Test {
 public:
  explicit SignInFixture(std::uint16_t callback_port) {
    env_.settings = fake_.settings(callback_port);
    env_.settings.default_tenant.allowed_domains = {"brenlow.example"};
    env_.settings.secondary_tenant.allowed_domains = {"quellon.example"};
    env_.secrets = &store_;
    env_.clock = &clock_;
    fake_.set_account(fake_account("ana@brenlow.example"));
    core::HttpClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.timeout = std::chrono::milliseconds(5000);
    http_ = core::HttpClient(o);
    service_ = make_service();
  }

  // A service as a fresh start of the program makes it: its own token manager.
  std::unique_ptr<auth::SignInService> make_service() {
    // Listeners added to the previous manager are not carried over; a test that still wants them
    // adds them again.
    tokens_ = std::make_shared<auth::TokenManager>(auth::kRefreshBufferSeconds, clock_);
    auth::SignInDeps deps;
    deps.env = env_;
    deps.tokens = tokens_;
    deps.events = &events_;
    deps.observer = observer_;
    deps.telemetry = telemetry_.sink();
    return std::make_unique<auth::SignInService>(std::move(deps));
  }

  // The browser's redirect to the loopback listener.
  core::Result<core::HttpResponse> redirect(const FakeAuthorization& auth) {
    return http_.send(core::HttpRequest(
        "GET", fmt::format("http://127.0.0.1:{}/auth/callback?code={}&state={}", env_.settings.callback_port,
                           auth.code, auth.state)));
  }

  // Start, browser, complete: answers the completion.
  core::Result<auth::MicrosoftUser> sign_in(std::string_view email = "ana@brenlow.example") {
    auto url = service_->start_microsoft_login(email);
    EXPECT_TRUE(url.ok());
    const FakeAuthorization auth = fake_.authorize(*url);
    return service_->complete_microsoft_login(auth.code, auth.state);
  }

  core::Instant now() const { return core::Instant(clock_.system_now()); }

  // Members are destroyed in reverse order, so service_ goes first, while the store, clock and
  // recorders it was given still exist.
  FakeIdentity fake_;
  secrets::MemorySecretStore store_;
  FakeClock clock_;
  auth::AuthEnv env_;
  EventRecorder events_;
  RecordingTelemetry telemetry_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<auth::TokenManager> tokens_;
  core::HttpClient http_;
  std::unique_ptr<auth::SignInService> service_;
};

}  // namespace velmor::testing
