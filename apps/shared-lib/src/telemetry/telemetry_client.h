#pragma once
// Usage events for the institution's back end. Producers hand an event to the
// client, which stamps it and keeps it in a bounded in-memory queue; a
// background loop sends the whole queue as one batch every minute with the
// signed-in user's access token. Nothing is written to disk.
//
// The user's privacy switch is the gate: while it is off nothing is queued or
// sent, and switching it off drops what was waiting.

#include "core/clock.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::config {
struct AppConfig;
}

namespace velmor::telemetry {

inline constexpr std::string_view kLogModule = "telemetry";
inline constexpr std::size_t kMaxQueuedEvents = 500;
inline constexpr std::chrono::seconds kFlushInterval{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::size_t kReasonMaxChars = 200;

struct TelemetryEvent {
  std::string event_type;
  std::string timestamp;   // UTC, RFC 3339 with "+00:00"
  nlohmann::json properties;  // keys in ascending byte order

  bool operator==(const TelemetryEvent&) const = default;
};

// {"event_type", "timestamp", "properties"} in this order.
nlohmann::ordered_json to_json(const TelemetryEvent& event);
// The request body: {"events": [...]}, oldest first.
nlohmann::ordered_json telemetry_payload(const std::vector<TelemetryEvent>& events);

// The signed-in user's access token, or why there is none.
using AccessTokenSource = std::function<core::Result<std::string>()>;

// The platform names the events carry.
std::string_view platform_os();    // "linux"
std::string_view platform_arch();  // "x86_64", "aarch64", ...

// Events go out with a bearer token: only over https, or plain http to this
// machine (127.0.0.1, ::1, localhost).
core::Status check_backend_url(std::string_view url);

struct TelemetrySettings {
  std::string backend_url;  // trailing "/" removed by create()
  std::string app_version;
  std::string os{platform_os()};
  std::string arch{platform_arch()};
  std::optional<std::string> user_email;
  bool enabled = false;  // the user's privacy switch
};

class TelemetryClient {
 public:
  // Fails when the back-end address is not acceptable (check_backend_url).
  static core::Result<std::shared_ptr<TelemetryClient>> create(TelemetrySettings settings,
                                                               AccessTokenSource tokens,
                                                               core::Clock& clock = core::system_clock());

  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  // Follows the user's switch; switching off drops the queued events.
  void set_enabled(bool enabled);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  const std::string& backend_url() const { return settings_.backend_url; }
  const TelemetrySettings& settings() const { return settings_; }
  core::Clock& clock() const { return clock_; }

  // A copy of the queue, oldest first.
  std::vector<TelemetryEvent> queued_events() const;

 private:
  friend void telemetry_enqueue(TelemetryClient& client, std::string_view event_type, nlohmann::json properties);
  friend void send_telemetry_batch(TelemetryClient& client, const core::CancellationToken& cancel);
  friend void telemetry_requeue(TelemetryClient& client, std::vector<TelemetryEvent> batch);

  TelemetryClient(TelemetrySettings settings, AccessTokenSource tokens, core::Clock& clock);

  TelemetrySettings settings_;
  AccessTokenSource tokens_;
  core::Clock& clock_;
  core::HttpClient http_;
  std::atomic<bool> enabled_{false};

  mutable core::Mutex queue_mu_;  // never held while a request is in flight
  std::vector<TelemetryEvent> queue_ VELMOR_GUARDED_BY(queue_mu_);
};

using TelemetryClientPtr = std::shared_ptr<TelemetryClient>;

// Adds "app_version", "os" and "arch" to an object of properties (a value of
// another kind is queued unchanged), stamps the time and queues the event,
// dropping the oldest one when 500 are waiting. Nothing while switched off.
void telemetry_enqueue(TelemetryClient& client, std::string_view event_type, nlohmann::json properties);

// Sends the whole queue as one batch. An empty queue sends nothing; a batch
// that could not be delivered goes back into the queue.
void send_telemetry_batch(TelemetryClient& client,
                          const core::CancellationToken& cancel = core::CancellationToken::none());

// Puts an undelivered batch back after whatever was queued meanwhile, while
// fewer than 500 events wait; the rest is dropped.
void telemetry_requeue(TelemetryClient& client, std::vector<TelemetryEvent> batch);

// Every `interval` (on the client's clock), one flush; the next wait begins
// when the flush has finished. Returns when `cancel` fires.
void telemetry_flush_loop(TelemetryClient& client, const core::CancellationToken& cancel,
                          core::Clock::duration interval = kFlushInterval);

// "app_close" with the session's length, then one flush at once; cancelling
// `cancel` aborts the flush.
void track_app_close(TelemetryClient& client, std::uint64_t session_duration_secs,
                     const core::CancellationToken& cancel = core::CancellationToken::none());

// "mcp_connection_error" with the first 200 characters of the error.
void track_mcp_connection_error(TelemetryClient& client, std::string_view server, std::string_view source,
                                std::string_view error);

// The properties of "app_launch" for this configuration.
nlohmann::json app_launch_properties(const config::AppConfig& config, bool setup_complete);

}  // namespace velmor::telemetry
