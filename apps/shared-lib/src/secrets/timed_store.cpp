#include "secrets/timed_store.h"

#include "core/mutex.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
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
  core::Mutex mu;
  core::Condition done;             // a job finished, a prompt showed, an interrupt (the callers wait on it)
  std::condition_variable queued;   // a job arrived or the store closed
  std::deque<std::pair<std::uint64_t, std::function<void()>>> jobs VELMOR_GUARDED_BY(mu);
  bool closed VELMOR_GUARDED_BY(mu) = false;
  bool unresponsive VELMOR_GUARDED_BY(mu) = false;        // a call ran out of time and none has answered since
  bool failure_logged VELMOR_GUARDED_BY(mu) = false;
  std::uint64_t next_job VELMOR_GUARDED_BY(mu) = 0;
  std::uint64_t running_job = 0;    // 0: none
  std::uint64_t prompting_job = 0;  // the job whose call showed a prompt
  std::uint64_t interrupts = 0;
  std::function<void(bool)> user_prompt_listener;

  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        queued.wait(lock, [&]() VELMOR_REQUIRES(mu) { return closed || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front().second);
        running_job = jobs.front().first;  // with the pop: a waiter finds its job queued or running
        jobs.pop_front();
      }
      job();
      done.notify_all();
    }
  }

  void prompt_shown() {
    {
      std::lock_guard lock(mu);
      if (running_job != 0) prompting_job = running_job;
    }
    done.notify_all();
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
                                   core::Clock& clock, core::Clock::duration prompt_limit)
    : worker_(std::make_shared<Worker>()), limit_(limit), prompt_limit_(prompt_limit), clock_(clock) {
  worker_->inner = std::move(inner);
  // The inner store may tell of a prompt after this store is gone.
  worker_->inner->set_prompt_listener([weak = std::weak_ptr<Worker>(worker_)] {
    if (auto worker = weak.lock()) worker->prompt_shown();
  });
  // Detached, not on the pool: a keyring call may hang for good, and neither
  // this store's end nor the pool's may wait for it.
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
  return !worker_->unresponsive;
}

void TimedSecretStore::interrupt() {
  {
    std::lock_guard lock(worker_->mu);
    ++worker_->interrupts;
  }
  worker_->done.notify_all();
  worker_->inner->interrupt();
}

void TimedSecretStore::set_user_prompt_listener(std::function<void(bool waiting)> listener) {
  std::lock_guard lock(worker_->mu);
  worker_->user_prompt_listener = std::move(listener);
}

template <class T>
core::Result<T> TimedSecretStore::run(std::string_view what, std::function<core::Result<T>(SecretStore&)> call) {
  auto unavailable = [&](std::string reason) {
    return core::Error(fmt::format("Secret Service {}: {}", what, reason), core::ErrorKind::Timeout)
        .context(std::string(kSecretsUnavailableText));
  };
  const bool users = UserStartedCalls::active();
  auto result = std::make_shared<std::optional<core::Result<T>>>();
  std::unique_lock lock(worker_->mu);
  // Start-up and the window never wait twice on a keyring that hung; the
  // user's own call tries it again.
  if (worker_->unresponsive && !users) return unavailable("an earlier call did not return");
  if (!users && worker_->running_job != 0 && worker_->prompting_job == worker_->running_job) {
    return unavailable("the keyring waits for the user's answer to its prompt");
  }
  const std::uint64_t id = ++worker_->next_job;
  const std::uint64_t interrupts = worker_->interrupts;
  worker_->jobs.emplace_back(id, [worker = worker_, result, users, call = std::move(call)] {
    // The inner store runs on this thread: it is told whose call this is.
    std::optional<UserStartedCalls> scope;
    if (users) scope.emplace();
    core::Result<T> answer = call(*worker->inner);
    std::lock_guard guard(worker->mu);
    worker->running_job = 0;
    result->emplace(std::move(answer));
  });
  worker_->queued.notify_one();

  auto deadline = clock_.deadline_after(limit_);
  std::function<void(bool)> told;  // the listener told of this call's prompt
  // Lets go of the caller's lock around the listener, which the analysis
  // cannot follow into a lambda.
  auto tell = [&](bool waiting) VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    if (!told) return;
    lock.unlock();
    told(waiting);
    lock.lock();
  };
  auto gave_up = [&] { return worker_->interrupts != interrupts; };
  core::WaitStatus status = core::WaitStatus::Ready;
  while (true) {
    status = clock_.wait_until(worker_->done, lock, deadline, core::CancellationToken::none(), [&] {
      return result->has_value() || (told == nullptr && users && worker_->prompting_job == id) ||
             (told != nullptr && gave_up());
    });
    if (status != core::WaitStatus::Ready || result->has_value() || gave_up()) break;
    // The keyring asks the user: wait for the answer as long as a person needs.
    told = worker_->user_prompt_listener ? worker_->user_prompt_listener : [](bool) {};
    deadline = clock_.deadline_after(prompt_limit_);
    tell(true);
  }
  const bool prompted = told != nullptr;
  // Dismissed by the user: the keyring's own answer to the cancelled call
  // (if it came first) says less than this.
  const bool cancelled = prompted && gave_up() && !(result->has_value() && (*result)->ok());
  if (!result->has_value() || cancelled) {
    // Only a call that reached the keyring and hangs there is cancelled; one
    // still queued behind another's call is dropped from the queue.
    const bool hung = worker_->running_job == id;
    if (!hung) std::erase_if(worker_->jobs, [&](const auto& job) { return job.first == id; });
    if (hung && !cancelled) worker_->unresponsive = true;
    tell(false);
    lock.unlock();
    // The stuck call is cancelled so the worker does not stay blocked on it
    // (and the keyring closes its prompt).
    if (hung) worker_->inner->interrupt();
    if (cancelled) {
      logger::info(kLogModule, fmt::format("The keyring's prompt for the {} call was dismissed", what));
      // Whether the keyring's prompt came up in time or the call timed out
      // first, the session's one line says secrets were not to be had.
      worker_->log_failure(fmt::format("the prompt of the {} call was dismissed", what));
      return prompt_not_answered(fmt::format("Secret Service {}: the prompt was dismissed", what),
                                 core::ErrorKind::Cancelled);
    }
    if (prompted) {
      worker_->log_failure(fmt::format("the prompt of the {} call was not answered within {} s", what,
                                       std::chrono::duration_cast<std::chrono::seconds>(prompt_limit_).count()));
      return prompt_not_answered(fmt::format("Secret Service {}: the prompt was not answered in time", what),
                                 core::ErrorKind::Timeout);
    }
    if (hung) {
      worker_->log_failure(fmt::format("the {} call did not answer within {} ms", what,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()));
    }
    return unavailable(hung ? "no answer within the time limit" : "an earlier call still waits on the keyring");
  }
  core::Result<T> answer = std::move(**result);
  worker_->unresponsive = false;
  tell(false);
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
