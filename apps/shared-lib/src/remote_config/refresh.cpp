/*
 * Runs a background loop that fetches the remote configuration, emits an event when a new document
 * was applied and sleeps until the next round. A counter tells which loop is current: signing in
 * or out raises it and cancels the old loop's token, so that loop wakes, compares numbers and
 * exits. mu_ covers the token and the task handles, while the counter is atomic so that loops can
 * read it without the lock. The free functions serve single requests over the same handles and
 * leave the loop's timing alone.
 */
#include "remote_config/refresh.h"

#include "config/app_config.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace velmor::remote_config {

namespace {

constexpr std::array<std::chrono::seconds, 6> kBackoff = {
    std::chrono::seconds(30),  std::chrono::seconds(60),  std::chrono::seconds(120),
    std::chrono::seconds(300), std::chrono::seconds(900), std::chrono::seconds(1800)};

void log_refresh(std::string_view level, std::string_view message) {
  logger::write_log_entry(level, kLogModule, message);
}

}  // namespace

std::chrono::seconds backoff_wait(std::uint64_t attempt) {
  // The index is clamped to the last entry: attempt 0 gives 30 s, 3 gives 300 s, and 9 is cut to 5
  // and gives 1800 s.
  return kBackoff[std::min<std::uint64_t>(attempt, kBackoff.size() - 1)];
}

RemoteConfigService::RemoteConfigService(RemoteConfigHandles handles, core::EventSink& events,
                                         core::TaskPool& pool, core::Clock& clock, core::CancellationToken quit)
    : handles_(std::move(handles)), events_(events), pool_(pool), clock_(clock), quit_(std::move(quit)) {}

RemoteConfigService::~RemoteConfigService() {
  std::vector<core::TaskHandle<void>> loops;
  {
    std::lock_guard lock(mu_);
    cancel_running_locked();
    // Moved out so that the waits below run without mu_. The loops use this object's members, so
    // each one must have returned before the members are destroyed.
    loops = std::move(loops_);
  }
  for (auto& loop : loops) (void)loop.wait();
}

void RemoteConfigService::cancel_running_locked() {
  running_.cancel();
  running_ = core::CancellationToken::none();
}

std::uint64_t RemoteConfigService::login_generation() const { return generation_.load(std::memory_order_acquire); }

void RemoteConfigService::advance_login_generation() {
  std::lock_guard lock(mu_);
  // Raised before the cancel: a loop woken the other way round could still find its own number and
  // take the change for a shutdown.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // The superseded loop wakes now, sees the new generation and ends.
  cancel_running_locked();
}

void RemoteConfigService::start_remote_config_refresh() {
  std::lock_guard lock(mu_);
  // fetch_add returns the old value, so the added 1 gives this loop's own number; the first loop
  // of a new service runs as 1.
  const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  cancel_running_locked();
  // Also cancelled when the application ends, so a quit never waits out a wait.
  core::CancellationToken cancel = quit_.child();
  running_ = cancel;
  // Drops the handles of ended loops, so repeated sign-ins do not pile them up. A superseded loop
  // that is still running stays listed for the destructor.
  std::erase_if(loops_, [](const core::TaskHandle<void>& h) { return h.is_finished(); });
  // The loop lives as long as the session: a thread of its own, not one of
  // the blocking pool's.
  loops_.push_back(pool_.spawn_dedicated([this, generation, cancel] { run_loop(generation, cancel); }));
}

void RemoteConfigService::run_loop(std::uint64_t generation, const core::CancellationToken& cancel) {
  std::string backend_url;
  handles_.config->read([&](const config::AppConfig& cfg) { backend_url = cfg.backend_url; });
  // Without a back end address the loop ends for good; a later address takes effect only through
  // another start.
  if (backend_url.empty()) return;
  // The first fetch of every sign-in is unconditional.
  handles_.state->set_etag(std::nullopt);
  std::uint64_t attempt = 0;

  while (true) {
    if (generation_.load(std::memory_order_acquire) != generation) {
      log_refresh(logger::kInfo, "Config service superseded by newer login, exiting");
      return;
    }
    if (quit_.is_cancelled()) return;
    // Used after each successful fetch, whether or not it brought a new document.
    std::chrono::seconds wait = kRefreshInterval;
    auto fetched = fetch_remote_config(handles_);
    if (fetched.ok()) {
      attempt = 0;
      if (*fetched) {
        events_.emit(kSystemModelsUpdatedEvent, nullptr);
        log_refresh(logger::kInfo, "System models updated from backend");
      } else {
        log_refresh(logger::kDebug, "No model changes");
      }
    } else {
      // The wait is taken before the count goes up: the first failure logs attempt 1 and waits 30
      // s, the second logs 2 and waits 60 s. The limit test keeps the count from wrapping to 0,
      // which would bring back the short waits.
      wait = backoff_wait(attempt);
      if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
      log_refresh(logger::kWarn, fmt::format("Failed to fetch remote config (attempt {}, retry in {}s): {}", attempt,
                                             wait.count(), fetched.error().message()));
    }
    (void)core::sleep_for(clock_, wait, cancel);
    // Cancelled without a new generation: the service is shutting down.
    if (cancel.is_cancelled() && generation_.load(std::memory_order_acquire) == generation) return;
  }
}

core::Status refetch_system_models(const RemoteConfigHandles& handles, core::EventSink& events) {
  log_refresh(logger::kInfo, "Manual refetch of system models requested");
  auto fetched = fetch_remote_config(handles);
  if (!fetched.ok()) return std::move(fetched).error();
  if (*fetched) events.emit(kSystemModelsUpdatedEvent, nullptr);
  return {};
}

nlohmann::json get_feature_flags(const RemoteConfigState& state) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, on] : state.feature_flags()) out[name] = on;
  return out;
}

core::Status ensure_speech_credentials(const RemoteConfigHandles& handles) {
  // Reads the configuration anew on each call, so the second call sees what the fetch has stored.
  auto key_present = [&handles] {
    bool present = false;
    handles.config->read(
        [&](const config::AppConfig& cfg) { present = !cfg.advanced.api_endpoints.azure_speech_key.empty(); });
    return present;
  };
  if (key_present()) return {};
  log_refresh(logger::kInfo, "Speech credentials missing, forcing remote config refetch");
  auto fetched = fetch_remote_config(handles);
  if (!fetched.ok()) return std::move(fetched).error();
  // A successful fetch does not prove there is a key: the answer may be a 304, or a document
  // without one.
  if (key_present()) return {};
  return core::Error("No se pudieron obtener las credenciales de voz del servidor");
}

void RemoteConfigService::on_signed_in() { start_remote_config_refresh(); }

void RemoteConfigService::on_signed_out() {
  advance_login_generation();
  handles_.state->set_etag(std::nullopt);
  handles_.state->set_feature_flags({});
}

}  // namespace velmor::remote_config
