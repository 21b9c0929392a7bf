#pragma once
// Keeps the remote configuration fresh while a user is signed in: each
// sign-in or restore starts a refresh loop under a new login generation; a
// newer sign-in or a sign-out ends it. Also the services of the commands that
// reach the remote configuration directly.

#include "auth/sign_in.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/mutex.h"
#include "core/task_pool.h"
#include "remote_config/remote_config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmor::remote_config {

inline constexpr std::string_view kSystemModelsUpdatedEvent = "system-models-updated";
inline constexpr std::chrono::seconds kRefreshInterval{1800};

// The wait after a failed fetch: 30, 60, 120, 300, 900 s, then 1800 s for
// every `attempt` (failures before this one) of 5 and more.
std::chrono::seconds backoff_wait(std::uint64_t attempt);

// The command services over a set of handles (the commands build them from
// the managed states).
// Fetches now (conditionally when a tag is stored); tells the window
// "system-models-updated" when a new document was applied.
core::Status refetch_system_models(const RemoteConfigHandles& handles, core::EventSink& events);
// The feature flags as a JSON object of booleans; {} before the first fetch.
nlohmann::json get_feature_flags(const RemoteConfigState& state);
// Succeeds when a speech key is present after at most one fetch, else
// "No se pudieron obtener las credenciales de voz del servidor" or the
// fetch's error.
core::Status ensure_speech_credentials(const RemoteConfigHandles& handles);

class RemoteConfigService final : public auth::SessionObserver {
 public:
  // Loops run on `pool`'s blocking threads and wait on `clock`; they end
  // when `quit` (the application's end) is cancelled.
  RemoteConfigService(RemoteConfigHandles handles, core::EventSink& events,
                      core::TaskPool& pool = core::default_task_pool(), core::Clock& clock = core::system_clock(),
                      core::CancellationToken quit = core::CancellationToken::none());
  // Ends the running loop and waits for it.
  ~RemoteConfigService() override;
  RemoteConfigService(const RemoteConfigService&) = delete;
  RemoteConfigService& operator=(const RemoteConfigService&) = delete;

  // Advances the login generation and starts a loop under it; returns at once.
  void start_remote_config_refresh();
  // Ends the running loop at once (it would end at its next wake-up anyway).
  void advance_login_generation();
  std::uint64_t login_generation() const;

  core::Status refetch_system_models() { return remote_config::refetch_system_models(handles_, events_); }
  nlohmann::json get_feature_flags() const { return remote_config::get_feature_flags(*handles_.state); }
  core::Status ensure_speech_credentials() { return remote_config::ensure_speech_credentials(handles_); }

  // The sign-in's hooks: a session starts a loop; a sign-out ends it and
  // forgets the entity tag and the flags.
  void on_signed_in() override;
  void on_signed_out() override;

  const RemoteConfigHandles& handles() const { return handles_; }

 private:
  void run_loop(std::uint64_t generation, const core::CancellationToken& cancel);
  // Cancels the running loop's token; with mu_ held.
  void cancel_running_locked() VELMOR_REQUIRES(mu_);

  RemoteConfigHandles handles_;
  core::EventSink& events_;
  core::TaskPool& pool_;
  core::Clock& clock_;
  const core::CancellationToken quit_;
  std::atomic<std::uint64_t> generation_{0};

  core::Mutex mu_;
  core::CancellationToken running_ VELMOR_GUARDED_BY(mu_) = core::CancellationToken::none();
  std::vector<core::TaskHandle<void>> loops_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::remote_config
