#include "secrets/timed_store.h"

#include "secrets/memory_store.h"
#include "secrets/store_contract.h"
#include "support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace velmor::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A keyring that would prompt: every call blocks until the test lets it go
// or the call is interrupted, as a cancelled D-Bus call returns.
class BlockingStore : public SecretStore {
 public:
  core::Result<std::string> get(std::string_view, std::string_view) override { return block<std::string>("v"); }
  core::Status set(std::string_view, std::string_view, std::string_view) override { return block_status(); }
  core::Status remove(std::string_view, std::string_view) override { return block_status(); }
  core::Result<std::vector<std::string>> accounts(std::string_view) override {
    return block<std::vector<std::string>>({});
  }

  void interrupt() override {
    interrupted_ = true;
    release();
  }

  void release() {
    std::call_once(release_once_, [&] { released_.set_value(); });
  }
  int calls() const { return calls_; }
  bool interrupted() const { return interrupted_; }
  // Until a call has reached the keyring (the worker thread may start late).
  void wait_until_called() { entered_.wait(); }
  // Whether the blocked call came back within `bound` (a guard against a
  // test that would hang, not a measure of speed).
  bool returned_within(std::chrono::seconds bound) {
    return returned_.wait_for(bound) == std::future_status::ready;
  }

 private:
  template <class T>
  core::Result<T> block(T value) {
    enter();
    gate_.wait();
    leave();
    return value;
  }
  core::Status block_status() {
    enter();
    gate_.wait();
    leave();
    return {};
  }
  void leave() {
    std::call_once(return_once_, [&] { returned_promise_.set_value(); });
  }
  void enter() {
    if (++calls_ == 1) entered_promise_.set_value();
  }

  std::promise<void> entered_promise_;
  std::shared_future<void> entered_ = entered_promise_.get_future().share();
  std::promise<void> released_;
  std::shared_future<void> gate_ = released_.get_future().share();
  std::atomic<int> calls_{0};
  std::atomic<bool> interrupted_{false};
  std::once_flag release_once_;
  std::once_flag return_once_;
  std::promise<void> returned_promise_;
  std::shared_future<void> returned_ = returned_promise_.get_future().share();
};

TEST(TimedSecretStore, PassesAnswersAndErrorsOfAStoreThatAnswers) {
  auto inner = std::make_shared<MemorySecretStore>();
  TimedSecretStore store(inner, std::chrono::seconds(5));
  testing::expect_store_contract(store, "Velmor-Test");

  // A refusal is the store's own answer: passed on, and the next call is tried.
  inner->fail_with(core::Error("no Secret Service", core::ErrorKind::Io));
  EXPECT_EQ(store.get("s", "a").error().message(), "no Secret Service");
  inner->fail_with(std::nullopt);
  ASSERT_TRUE(store.set("s", "a", "v").ok());
  EXPECT_EQ(store.get("s", "a").value_or(""), "v");
  EXPECT_TRUE(store.available());
}

TEST(TimedSecretStore, ACallThatDoesNotAnswerMakesTheStoreUnavailable) {
  auto inner = std::make_shared<BlockingStore>();
  testing::FakeClock clock;
  TimedSecretStore store(inner, std::chrono::seconds(3), clock);

  auto pending = std::async(std::launch::async, [&] { return store.accounts("s"); });
  inner->wait_until_called();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(3));
  auto answer = pending.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().is(core::ErrorKind::Timeout));
  EXPECT_THAT(answer.error().message(), StartsWith(kSecretsUnavailableText));
  EXPECT_FALSE(store.available());

  // The stuck call was cancelled: the worker does not stay blocked on it.
  EXPECT_TRUE(inner->interrupted());
  EXPECT_TRUE(inner->returned_within(std::chrono::seconds(30)));

  // Later calls answer at once without reaching the keyring again.
  EXPECT_FALSE(store.get("s", "a").ok());
  EXPECT_THAT(store.set("s", "a", "v").error().full_message(), HasSubstr("did not return"));
  EXPECT_FALSE(store.remove("s", "a").ok());
  EXPECT_EQ(inner->calls(), 1);
  inner->release();

  // A call the user started tries the keyring again; its answer makes the
  // keyring usable for every caller.
  {
    UserStartedCalls users;
    EXPECT_EQ(store.get("s", "a").value_or(""), "v");
  }
  EXPECT_EQ(inner->calls(), 2);
  EXPECT_TRUE(store.available());
  EXPECT_TRUE(store.set("s", "a", "v").ok());
  EXPECT_EQ(inner->calls(), 3);
}

// A keyring that shows a prompt on each call (when told to) and blocks until
// the test answers it or the call is interrupted, as libsecret's calls do.
class PromptingStore : public SecretStore {
 public:
  explicit PromptingStore(bool prompts) : prompts_(prompts) {}

  core::Result<std::string> get(std::string_view, std::string_view) override {
    VELMOR_TRY(block());
    return std::string("v");
  }
  core::Status set(std::string_view, std::string_view, std::string_view) override { return block(); }
  core::Status remove(std::string_view, std::string_view) override { return block(); }
  core::Result<std::vector<std::string>> accounts(std::string_view) override {
    VELMOR_TRY(block());
    return std::vector<std::string>{};
  }
  void set_prompt_listener(std::function<void()> listener) override { listener_ = std::move(listener); }
  void interrupt() override {
    std::lock_guard lock(mu_);
    ++interrupts_;
    cv_.notify_all();
  }

  // Answers the prompt now showing, or the next one.
  void answer() {
    std::lock_guard lock(mu_);
    ++answers_;
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Until `n` calls have reached the keyring (a guard against a hanging test).
  bool wait_until_called(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  int interrupts() const {
    std::lock_guard lock(mu_);
    return interrupts_;
  }

 private:
  core::Status block() {
    std::unique_lock lock(mu_);
    ++calls_;
    const int interrupts = interrupts_;  // a cancelled call stays cancelled, as a cancelled D-Bus call
    cv_.notify_all();
    lock.unlock();
    if (prompts_ && listener_) listener_();
    lock.lock();
    cv_.wait(lock, [&] { return answers_ > 0 || interrupts_ != interrupts; });
    if (interrupts_ != interrupts) return core::Error("Prompt dismissed", core::ErrorKind::Cancelled);
    --answers_;
    return {};
  }

  const bool prompts_;
  std::function<void()> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;
  int interrupts_ = 0;
  int calls_ = 0;
};

// What the page is told about a prompt the user must answer.
class PromptLog {
 public:
  void operator()(bool waiting) {
    std::lock_guard lock(mu_);
    told_.push_back(waiting);
    if (waiting) std::call_once(shown_once_, [&] { shown_.set_value(); });
  }
  // Until the first "waiting" (a guard against a hanging test, not a measure).
  bool shown() { return shown_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  std::vector<bool> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> told_;
  std::once_flag shown_once_;
  std::promise<void> shown_;
  std::shared_future<void> shown_future_ = shown_.get_future().share();
};

enum class Outcome { Answered, LeftUnanswered, DismissedByTheUser };

TEST(TimedSecretStore, AUserCallWaitsForTheAnswerToAPromptThatShows) {
  const std::chrono::seconds limit(3), prompt_limit(120);
  for (const Outcome outcome : {Outcome::Answered, Outcome::LeftUnanswered, Outcome::DismissedByTheUser}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    auto inner = std::make_shared<PromptingStore>(true);
    testing::FakeClock clock;
    TimedSecretStore store(inner, limit, clock, prompt_limit);
    auto log = std::make_shared<PromptLog>();
    store.set_user_prompt_listener([log](bool waiting) { (*log)(waiting); });

    auto pending = std::async(std::launch::async, [&] {
      UserStartedCalls users;
      return store.set("s", "a", "token");
    });
    ASSERT_TRUE(log->shown());
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The prompt gives the user the long limit, from the moment it showed.
    EXPECT_EQ(clock.next_deadline(), clock.now() + prompt_limit);
    clock.advance(limit * 10);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    core::Status answer;
    switch (outcome) {
      case Outcome::Answered:
        inner->answer();
        answer = pending.get();
        EXPECT_TRUE(answer.ok()) << answer.error().full_message();
        EXPECT_EQ(inner->interrupts(), 0);
        break;
      case Outcome::LeftUnanswered:
        clock.advance(prompt_limit);
        answer = pending.get();
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().is(core::ErrorKind::Timeout));
        EXPECT_EQ(answer.error().message(), kSecretPromptNotAnsweredText);
        EXPECT_EQ(inner->interrupts(), 1);  // the keyring closes its prompt
        break;
      case Outcome::DismissedByTheUser:
        store.interrupt();
        answer = pending.get();
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().is(core::ErrorKind::Cancelled));
        EXPECT_EQ(answer.error().message(), kSecretPromptNotAnsweredText);
        EXPECT_GE(inner->interrupts(), 1);
        break;
    }
    EXPECT_EQ(log->told(), (std::vector<bool>{true, false}));

    // Whatever came of the prompt, the user's next call reaches the keyring.
    inner->answer();
    {
      UserStartedCalls users;
      EXPECT_TRUE(store.set("s", "a", "token").ok());
    }
    EXPECT_EQ(inner->calls(), 2);
    EXPECT_TRUE(store.available());
  }
}

TEST(TimedSecretStore, StartUpAndWindowCallsNeverWaitOnAPrompt) {
  auto inner = std::make_shared<PromptingStore>(true);
  testing::FakeClock clock;
  TimedSecretStore store(inner, std::chrono::seconds(3), clock, std::chrono::seconds(120));
  auto log = std::make_shared<PromptLog>();
  store.set_user_prompt_listener([log](bool waiting) { (*log)(waiting); });

  // Not the user's call: the prompt does not lengthen the short limit.
  auto background = std::async(std::launch::async, [&] { return store.set("s", "a", "v"); });
  ASSERT_TRUE(inner->wait_until_called(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(3));
  auto answer = background.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().message(), StartsWith(kSecretsUnavailableText));
  EXPECT_EQ(inner->interrupts(), 1);
  EXPECT_TRUE(log->told().empty());

  // While the user's call waits on its prompt, the window's calls answer at
  // once and do not cancel it.
  auto users_call = std::async(std::launch::async, [&] {
    UserStartedCalls users;
    return store.get("s", "a");
  });
  ASSERT_TRUE(log->shown());
  const int calls = inner->calls();
  auto windows = store.accounts("s");
  ASSERT_FALSE(windows.ok());
  EXPECT_THAT(windows.error().message(), StartsWith(kSecretsUnavailableText));
  EXPECT_EQ(inner->calls(), calls);
  inner->answer();
  EXPECT_EQ(users_call.get().value_or(""), "v");
  EXPECT_EQ(inner->interrupts(), 1);
}

}  // namespace
}  // namespace velmor::secrets
