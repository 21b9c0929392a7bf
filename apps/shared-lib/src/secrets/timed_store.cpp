#include "secrets/timed_store.h"

#include "logger/logger.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace velmor::secrets {

namespace {
constexpr std::string_view kLogModule = "secrets";
}  // namespace

// Shared with the thread, which may outlive the store while a call hangs.
struct TimedSecretStore::Worker {
  std::shared_ptr<SecretStore> inner;
  std::mutex mu;
  core::Condition done;             // a job finished (the callers wait on it)
  std::condition_variable queued;   // a job arrived or the store closed
  std::deque<std::function<void()>> jobs;
  bool closed = false;
  bool timed_out = false;
  bool failure_logged = false;

  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        queued.wait(lock, [&] { return closed || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
      done.notify_all();
    }
  }

  // Logged once a session: the first call that found the keyring unusable.
  void log_failure(const std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (failure_logged) return;
      failure_logged = true;
    }
    logger::warn(kLogModule, fmt::format("Secrets unavailable: {}", reason));
  }
};

TimedSecretStore::TimedSecretStore(std::shared_ptr<SecretStore> inner, core::Clock::duration limit,
                                   core::Clock& clock)
    : worker_(std::make_shared<Worker>()), limit_(limit), clock_(clock) {
  worker_->inner = std::move(inner);
  std::thread([worker = worker_] { worker->loop(); }).detach();
}

TimedSecretStore::~TimedSecretStore() {
  {
    std::lock_guard lock(worker_->mu);
    worker_->closed = true;
  }
  worker_->queued.notify_all();
}

bool TimedSecretStore::available() const {
  std::lock_guard lock(worker_->mu);
  return !worker_->timed_out;
}

template <class T>
core::Result<T> TimedSecretStore::run(std::string_view what, std::function<core::Result<T>(SecretStore&)> call) {
  auto unavailable = [&](std::string reason) {
    return core::Error(fmt::format("Secret Service {}: {}", what, reason), core::ErrorKind::Timeout)
        .context(std::string(kSecretsUnavailableText));
  };
  auto result = std::make_shared<std::optional<core::Result<T>>>();
  std::unique_lock lock(worker_->mu);
  if (worker_->timed_out) return unavailable("an earlier call did not return");
  worker_->jobs.push_back([worker = worker_, result, call = std::move(call)] {
    core::Result<T> answer = call(*worker->inner);
    std::lock_guard guard(worker->mu);
    result->emplace(std::move(answer));
  });
  worker_->queued.notify_one();
  const auto status = clock_.wait_until(worker_->done, lock, clock_.deadline_after(limit_),
                                        core::CancellationToken::none(), [&] { return result->has_value(); });
  if (status != core::WaitStatus::Ready) {
    worker_->timed_out = true;
    lock.unlock();
    // The stuck call is cancelled so the worker does not stay blocked on it.
    worker_->inner->interrupt();
    worker_->log_failure(fmt::format("the {} call did not answer within {} ms", what,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()));
    return unavailable("no answer within the time limit");
  }
  core::Result<T> answer = std::move(**result);
  lock.unlock();
  if (!answer.ok() && !answer.error().is(core::ErrorKind::NotFound)) {
    worker_->log_failure(answer.error().full_message());
  }
  return answer;
}

core::Result<std::string> TimedSecretStore::get(std::string_view service, std::string_view account) {
  return run<std::string>("lookup", [s = std::string(service), a = std::string(account)](SecretStore& inner) {
    return inner.get(s, a);
  });
}

core::Status TimedSecretStore::set(std::string_view service, std::string_view account, std::string_view value) {
  auto done = run<bool>("store", [s = std::string(service), a = std::string(account),
                                  v = std::string(value)](SecretStore& inner) -> core::Result<bool> {
    VELMOR_TRY(inner.set(s, a, v));
    return true;
  });
  if (!done.ok()) return std::move(done).error();
  return {};
}

core::Status TimedSecretStore::remove(std::string_view service, std::string_view account) {
  auto done = run<bool>("delete", [s = std::string(service), a = std::string(account)](
                                      SecretStore& inner) -> core::Result<bool> {
    VELMOR_TRY(inner.remove(s, a));
    return true;
  });
  if (!done.ok()) return std::move(done).error();
  return {};
}

core::Result<std::vector<std::string>> TimedSecretStore::accounts(std::string_view service) {
  return run<std::vector<std::string>>("search",
                                       [s = std::string(service)](SecretStore& inner) { return inner.accounts(s); });
}

}  // namespace velmor::secrets
