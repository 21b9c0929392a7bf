#include "secrets/timed_store.h"

#include "secrets/memory_store.h"
#include "secrets/store_contract.h"
#include "support/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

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
}

}  // namespace
}  // namespace velmor::secrets
