// The start-up model: which client the saved selection gives, and the ready
// signal that wakes waiters early and late.

#include "state/model_restore.h"

#include "auth/token_manager.h"
#include "config/app_config.h"
#include "core/time.h"
#include "setup_support.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace state = velmor::state;
namespace config = velmor::config;
namespace llm = velmor::llm_client;
namespace core = velmor::core;

namespace {

// A client that only says whether it is ready.
class StubClient final : public llm::LlmClient {
 public:
  // The name is how the tests tell which client they were given, since they compare display names
  // and not pointers.
  explicit StubClient(std::string name, bool ready = true) : name_(std::move(name)), ready_(ready) {}
  core::Result<llm::LlmResponse> chat(llm::LlmRequest, const core::CancellationToken&) override {
    // Restoring and publishing a client should not start a chat, so a call gets an error and not
    // an invented answer.
    return core::Error("not used");
  }
  core::Result<std::unique_ptr<llm::LlmStream>> chat_stream(llm::LlmRequest, const core::CancellationToken&) override {
    return core::Error("not used");
  }
  llm::LlmProviderType provider_type() const override { return llm::LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return ready_; }
  std::string display_name() const override { return name_; }

 private:
  std::string name_;
  bool ready_;
};

// Derives the other fields from the id: "mine" gives the name "Entry mine" and the model id
// "model-mine". The log lines expected in the table below are spelled with these values, so both
// have to change together.
config::AIModelEntry entry(std::string id) {
  config::AIModelEntry e;
  e.id = std::move(id);
  e.name = "Entry " + e.id;
  e.model_id = "model-" + e.id;
  return e;
}

TEST(ModelRestore, SavedSelectionGivesItsClient) {
  struct Case {
    const char* name;
    // Holds the id and then whether it belongs to a system model. The same id is looked up in a
    // different list depending on that flag.
    config::ActiveModelSelection selection;
    std::string backend_url;
    bool token;
    bool factory_fails;
    std::string expected;  // display name of the answered client
    const char* log;       // a line that must be logged, or null
  };
  // A custom model needs neither a back end nor a token. A system model needs both, plus an id
  // found in the configuration. Where something is lacking or the factory fails, the placeholder
  // "pending-auth" is expected.
  const Case cases[] = {
      {"custom model", {"mine", false}, "", false, false, "direct:mine", "Restored custom model from saved selection: Entry mine (model-mine)"},
      {"custom model deleted", {"gone", false}, "", false, false, "pending-auth", "Saved custom model 'gone' not found in config. Using default."},
      {"custom model fails", {"mine", false}, "", false, true, "pending-auth", "Failed to restore custom model 'Entry mine': broken. Using default."},
      {"system without back end", {"system-a", true}, "", true, false, "pending-auth", nullptr},
      {"system before sign-in", {"system-a", true}, "https://api.edu.example", false, false, "pending-auth", nullptr},
      {"system signed in", {"system-a", true}, "https://api.edu.example", true, false, "routed:system-a@https://api.edu.example", "Using backend proxy for system model: Entry system-a (model-system-a)"},
      {"system unknown", {"system-z", true}, "https://api.edu.example", true, false, "pending-auth", nullptr},
      {"system routed fails", {"system-a", true}, "https://api.edu.example", true, true, "pending-auth", "Failed to create backend client for 'Entry system-a': broken. Using placeholder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the log of one case out of the next, which the check for an
    // empty log relies on.
    velmor::testing::FreshHome fresh;
    auto cfg = config::AppConfig::default_config();
    cfg.backend_url = c.backend_url;
    cfg.ai_models.system_models = {entry("system-a")};
    cfg.ai_models.custom_models = {entry("mine")};
    cfg.ai_models.active_selection = c.selection;
    // The callback reports success and writes nothing, so no case depends on a configuration file.
    config::LockedConfig access(cfg, [](const config::AppConfig&) { return core::Status(); });

    auto tokens = std::make_shared<velmor::auth::TokenManager>(300);
    // The expiry lies an hour ahead, so the token is still valid when the model is restored.
    // Without this call the manager has no token, which stands for nobody being signed in.
    if (c.token) tokens->update_cached_token("tok", core::Instant::now() + std::chrono::hours(1));
    state::ModelRestoreDeps deps;
    deps.tokens = tokens;
    // The return type is spelled out because the two returns have different types and could not be
    // deduced. The prefix "direct:" shows in the result which factory was used.
    deps.direct = [&](const config::AIModelEntry& e) -> core::Result<llm::LlmClientPtr> {
      if (c.factory_fails) return core::Error("broken");
      return llm::LlmClientPtr(std::make_shared<StubClient>("direct:" + e.id));
    };
    deps.routed = [&](const config::AIModelEntry& e, std::string_view url,
                      std::shared_ptr<llm::TokenProvider>) -> core::Result<llm::LlmClientPtr> {
      if (c.factory_fails) return core::Error("broken");
      // The name carries the id and the URL, so the comparison also proves that the configured
      // back end reached the factory.
      return llm::LlmClientPtr(std::make_shared<StubClient>("routed:" + e.id + "@" + std::string(url)));
    };

    auto client = state::restore_active_model(std::make_shared<llm::PendingAuthClient>(), access, deps);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->display_name(), c.expected);
    const auto log = fresh.log_messages();
    if (c.log) {
      // The whole message has to match, since the search compares complete strings. Cases with a
      // null log make no claim here about what was logged.
      EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
    }
    // The first start (system model, nobody signed in) logs no warning.
    if (std::string(c.name) == "system before sign-in") {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST(ModelReady, PlaceholderWakesNobody) {
  velmor::testing::FakeClock clock;
  llm::ActiveClientSlot slot;
  state::ModelReadySignal ready(clock);
  state::publish_model_client(slot, std::make_shared<llm::PendingAuthClient>(), ready);
  EXPECT_EQ(slot.get()->display_name(), "pending-auth");
  // The deadline is the current time of a clock that the test controls, so the call gives up at
  // once and does not block when no ready client is there.
  auto waited = ready.wait_for_ready_client(slot, core::CancellationToken::none(), clock.now());
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is(core::ErrorKind::Timeout));
}

TEST(ModelReady, EarlyAndLateWaitersSeeTheReadyClient) {
  velmor::testing::FakeClock clock;
  llm::ActiveClientSlot slot;
  state::ModelReadySignal ready(clock);
  state::publish_model_client(slot, std::make_shared<llm::PendingAuthClient>(), ready);

  // Starts as an error, so the later check can pass only if the waiting thread has stored a
  // client.
  core::Result<llm::LlmClientPtr> early = core::Error("not yet");
  std::thread waiter([&] { early = ready.wait_for_ready_client(slot); });
  // Holds the test until the thread is really waiting on the clock. Without this the publication
  // could come first, and the early waiter would be tested as a late one.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  state::publish_model_client(slot, std::make_shared<StubClient>("real"), ready);
  // The thread writes to a local variable by reference, so it has to end before that variable is
  // read.
  waiter.join();
  ASSERT_TRUE(early.ok());
  EXPECT_EQ((*early)->display_name(), "real");

  // A task that starts waiting after the publication does not wait at all.
  auto late = ready.wait_for_ready_client(slot, core::CancellationToken::none(), clock.now());
  // The deadline had already been reached when the call was made, so success means that the client
  // was found without waiting.
  ASSERT_TRUE(late.ok());
  EXPECT_EQ((*late)->display_name(), "real");
}

}  // namespace
