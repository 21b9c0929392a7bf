/*
 * Exercises the slot that holds the active LLM client and the placeholder client that refuses work
 * until the user signs in. The slot hands out shared handles, so a caller that took one keeps its
 * client while a later install changes what new callers get. Asking an empty slot gives a null
 * handle, an error or a wait, depending on the call used. The wait ends through an install from
 * another thread or through a cancelled token.
 */
#include "llm_client/llm_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::llm_client {
namespace {

class NamedClient final : public LlmClient {
 public:
  explicit NamedClient(std::string name) : name_(std::move(name)) {}
  core::Result<LlmResponse> chat(LlmRequest, const core::CancellationToken&) override {
    // The name is sent back as the content, so a reply shows which installed client produced it.
    return LlmResponse{std::nullopt, name_, "stop", name_};
  }
  core::Result<std::unique_ptr<LlmStream>> chat_stream(LlmRequest, const core::CancellationToken&) override {
    return core::Error("not streamed");
  }
  LlmProviderType provider_type() const override { return LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return true; }
  std::string display_name() const override { return name_; }

 private:
  std::string name_;
};

TEST(PendingAuthClient, RefusesEveryChat) {
  PendingAuthClient client;
  EXPECT_FALSE(client.is_ready());
  EXPECT_EQ(client.display_name(), "pending-auth");
  EXPECT_EQ(to_string(client.provider_type()), "AzureOpenAI");
  auto chat = client.chat({}, {});
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error().message(),
            "Inicia sesión para usar modelos de IA. Los modelos se cargan después de la autenticación.");
  auto stream = client.chat_stream({}, {});
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), chat.error().message());
}

TEST(ActiveClientSlot, EmptyUntilInstalled) {
  ActiveClientSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto missing = slot.require();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "LLM client not initialized");
  slot.install(std::make_shared<PendingAuthClient>());
  // The slot judges presence only: require() succeeds although the installed client reports that
  // it is not ready.
  ASSERT_TRUE(slot.require().ok());
  EXPECT_FALSE((*slot.require())->is_ready());
}

TEST(ActiveClientSlot, RunningTurnKeepsItsClient) {
  ActiveClientSlot slot;
  slot.install(std::make_shared<NamedClient>("old"));
  LlmClientPtr turn = slot.get();  // a turn copies the handle when it starts
  slot.install(std::make_shared<NamedClient>("new"));
  EXPECT_EQ(turn->chat({}, {})->content, "old");
  EXPECT_EQ(slot.get()->chat({}, {})->content, "new");
}

TEST(ActiveClientSlot, WaitersWakeOnInstall) {
  ActiveClientSlot slot;
  std::optional<core::Result<LlmClientPtr>> seen;
  // The thread may reach the wait before or after the install below; both orders must yield the
  // client.
  std::thread waiter([&] { seen = slot.wait_for_client(); });
  slot.install(std::make_shared<NamedClient>("first"));
  // Joining comes before reading seen, which the thread writes without a lock.
  waiter.join();
  ASSERT_TRUE(seen && seen->ok());
  EXPECT_EQ((**seen)->display_name(), "first");

  ActiveClientSlot empty;
  core::CancellationToken token;
  // Nothing is ever installed in this slot, so without the cancelled token the wait would have no
  // end.
  token.cancel();
  auto cancelled = empty.wait_for_client(token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(core::ErrorKind::Cancelled));
}

}  // namespace
}  // namespace velmor::llm_client
