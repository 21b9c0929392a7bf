/*
 * Buffers usage events in memory and posts them in batches to the back end. Events enter through
 * telemetry_enqueue, which stamps them and drops the oldest when the queue is full;
 * send_telemetry_batch takes the whole queue, fetches an access token and sends, and puts the
 * batch back if any step fails. The flush loop repeats this at an interval, and track_app_close
 * sends once more at the end. The queue and changes of the on/off switch are guarded by one mutex,
 * which is not held during token or network calls.
 */
#include "telemetry/telemetry_client.h"

#include "config/app_config.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velmor::telemetry {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7f would become with a signed char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool has_control_characters(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The host of an absolute URL: after any user part, without port or brackets.
std::string url_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so "user@localhost:8080" leaves "localhost:8080" and finally
  // "localhost".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host contains colons itself, so it is cut at the bracket instead of the port colon:
  // "[::1]:8080" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

std::string status_text(int status) {
  if (auto reason = core::http_reason_phrase(status)) return fmt::format("{} {}", status, *reason);
  return std::to_string(status);
}

}  // namespace

nlohmann::ordered_json to_json(const TelemetryEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_type"] = event.event_type;
  out["timestamp"] = event.timestamp;
  // The properties keep their sorted order when they are copied over.
  out["properties"] = nlohmann::ordered_json(event.properties);
  return out;
}

nlohmann::ordered_json telemetry_payload(const std::vector<TelemetryEvent>& events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TelemetryEvent& e : events) list.push_back(to_json(e));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["events"] = std::move(list);
  return out;
}

std::string_view platform_os() { return "linux"; }

// Chosen when the program is built, so it names the architecture of the build: a 32-bit x86 build
// reports "x86" on a 64-bit machine too.
std::string_view platform_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Accepts https with any non-empty host, and plain http for the three loopback names only, because
// requests carry a bearer token. The scheme is compared in lower case, while the host is cut from
// the original text; both have the same length, so the offsets 8 and 7 fit.
core::Status check_backend_url(std::string_view url) {
  const std::string text = lower(url);
  auto fail = [&] {
    return core::Error(fmt::format("Telemetry needs an https back-end address, not {}", core::url_for_display(url)),
                       core::ErrorKind::InvalidInput);
  };
  if (text.starts_with("https://")) {
    if (url_host(std::string_view(url).substr(8)).empty()) return fail();
    return {};
  }
  if (text.starts_with("http://")) {
    const std::string host = url_host(std::string_view(url).substr(7));
    if (host == "127.0.0.1" || host == "::1" || host == "localhost") return {};
  }
  return fail();
}

core::Result<std::shared_ptr<TelemetryClient>> TelemetryClient::create(TelemetrySettings settings,
                                                                       AccessTokenSource tokens,
                                                                       core::Clock& clock) {
  while (!settings.backend_url.empty() && settings.backend_url.back() == '/') settings.backend_url.pop_back();
  VELMOR_TRY(check_backend_url(settings.backend_url));
  return std::shared_ptr<TelemetryClient>(new TelemetryClient(std::move(settings), std::move(tokens), clock));
}

TelemetryClient::TelemetryClient(TelemetrySettings settings, AccessTokenSource tokens, core::Clock& clock)
    : settings_(std::move(settings)),
      tokens_(std::move(tokens)),
      clock_(clock),
      http_(core::HttpClientOptions{.connect_timeout = kConnectTimeout, .timeout = kRequestTimeout}) {
  enabled_.store(settings_.enabled, std::memory_order_release);
}

// Switching and clearing happen under the queue lock, so no event can slip in after the clearing.
// A batch already taken for sending is not recalled, but telemetry_requeue will not put it back
// while the switch is off.
void TelemetryClient::set_enabled(bool enabled) {
  std::lock_guard lock(queue_mu_);
  enabled_.store(enabled, std::memory_order_release);
  if (!enabled) queue_.clear();
}

std::vector<TelemetryEvent> TelemetryClient::queued_events() const {
  std::lock_guard lock(queue_mu_);
  return queue_;
}

void telemetry_enqueue(TelemetryClient& client, std::string_view event_type, nlohmann::json properties) {
  if (!client.enabled()) return;
  // These three members replace any the caller passed under the same names. Properties that are
  // not an object are queued unchanged.
  if (properties.is_object()) {
    properties["app_version"] = client.settings_.app_version;
    properties["os"] = client.settings_.os;
    properties["arch"] = client.settings_.arch;
  }
  TelemetryEvent event{std::string(event_type),
                       core::format_rfc3339(core::Instant(client.clock_.system_now()), core::FractionDigits::Auto),
                       std::move(properties)};
  bool dropped = false;
  {
    std::lock_guard lock(client.queue_mu_);
    // The switch may have gone off since the check above.
    if (!client.enabled()) return;
    if (client.queue_.size() >= kMaxQueuedEvents) {
      // Makes room for exactly one event: at the limit this removes one from the front, and the
      // push below brings the queue back to the limit.
      client.queue_.erase(client.queue_.begin(),
                          client.queue_.begin() + static_cast<std::ptrdiff_t>(client.queue_.size() - kMaxQueuedEvents + 1));
      // Only noted here, so that the warning is logged after the lock is released.
      dropped = true;
    }
    client.queue_.push_back(std::move(event));
  }
  if (dropped) logger::warn(kLogModule, "Queue full, dropped oldest event");
}

// Returned events go behind those queued during the attempt, so queue order need not follow the
// timestamps. Newer events have priority over the room: with ten places free and a batch of 25,
// the first ten return and fifteen are dropped.
void telemetry_requeue(TelemetryClient& client, std::vector<TelemetryEvent> batch) {
  std::lock_guard lock(client.queue_mu_);
  if (!client.enabled()) return;
  for (TelemetryEvent& e : batch) {
    if (client.queue_.size() >= kMaxQueuedEvents) break;
    client.queue_.push_back(std::move(e));
  }
}

void send_telemetry_batch(TelemetryClient& client, const core::CancellationToken& cancel) {
  std::vector<TelemetryEvent> batch;
  {
    std::lock_guard lock(client.queue_mu_);
    if (client.queue_.empty()) return;
    // Empties the queue in one step, so events can be added during the request and two
    // simultaneous calls never send the same batch.
    batch.swap(client.queue_);
  }

  // Not signed in (or the token cannot be refreshed): try again next time.
  core::Result<std::string> token =
      client.tokens_ ? client.tokens_() : core::Result<std::string>(core::Error("no token source"));
  if (!token.ok()) {
    telemetry_requeue(client, std::move(batch));
    return;
  }

  core::HttpRequest request("POST", client.settings_.backend_url + "/v1/telemetry");
  request.headers.add("Authorization", "Bearer " + *token);
  // A line break inside a header value would end the header early, so an address with control
  // characters is left out and the batch still goes.
  if (client.settings_.user_email && !has_control_characters(*client.settings_.user_email)) {
    request.headers.add("X-User-Email", *client.settings_.user_email);
  }
  request.headers.add("Content-Type", "application/json");
  // The batch itself is kept until the answer is known, since a failure puts it back. dump()
  // throws on strings that are not valid UTF-8, so event texts must be valid before they are
  // queued.
  request.body = telemetry_payload(batch).dump();

  auto response = client.http_.send(std::move(request), cancel);
  if (!response.ok()) {
    logger::warn(kLogModule, "Telemetry flush error: " + response.error().full_message());
    // An error can also mean that only the answer was lost, so the back end may receive the same
    // events twice.
    telemetry_requeue(client, std::move(batch));
    return;
  }
  if (response->is_success()) {
    logger::debug(kLogModule, fmt::format("Flushed {} events", batch.size()));
    return;
  }
  logger::warn(kLogModule, fmt::format("Telemetry flush failed ({})", status_text(response->status)));
  telemetry_requeue(client, std::move(batch));
}

// Waits before each send, so nothing goes out at the start. Once the wait is cancelled the loop
// ends without a last send, and remaining events stay queued for track_app_close.
void telemetry_flush_loop(TelemetryClient& client, const core::CancellationToken& cancel,
                          core::Clock::duration interval) {
  while (core::sleep_for(client.clock(), interval, cancel).ok()) {
    send_telemetry_batch(client, cancel);
  }
}

// Sends on the calling thread, together with everything still queued. When telemetry is off,
// nothing is queued and no request is made.
void track_app_close(TelemetryClient& client, std::uint64_t session_duration_secs,
                     const core::CancellationToken& cancel) {
  telemetry_enqueue(client, "app_close", nlohmann::json{{"session_duration_secs", session_duration_secs}});
  send_telemetry_batch(client, cancel);
}

void track_mcp_connection_error(TelemetryClient& client, std::string_view server, std::string_view source,
                                std::string_view error) {
  // The reason is shortened first and then made valid UTF-8; server and source are passed as they
  // are and must already be valid.
  telemetry_enqueue(client, "mcp_connection_error",
                    nlohmann::json{{"level", "error"},
                                   {"server", std::string(server)},
                                   {"source", std::string(source)},
                                   {"reason", core::utf8_lossy(core::truncate_chars(error, kReasonMaxChars))}});
}

// Folder and file lists are reduced to one flag, so no local path enters the event.
nlohmann::json app_launch_properties(const config::AppConfig& config, bool setup_complete) {
  const auto& i = config.integrations;
  return nlohmann::json{
      {"first_launch", !setup_complete},
      {"integrations",
       {{"onedrive", i.onedrive_enabled},
        {"sharepoint", i.sharepoint_enabled},
        {"teams", i.teams_enabled},
        {"outlook", i.outlook_enabled},
        {"onenote", i.onenote_enabled},
        {"calendar", i.calendar_enabled}}},
      {"model_id", config.ai_models.active_selection.model_entry_id},
      {"provider", "AzureOpenAI"},
      {"local_files_configured", !config.folders.empty() || !config.individual_files.empty()},
  };
}

}  // namespace velmor::telemetry
