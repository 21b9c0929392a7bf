/*
 * Holds the client that chats go through and fails chats while nobody is signed in. install()
 * swaps the client under one lock and then raises a counter under a second one; wait_for_client()
 * sleeps on that counter and afterwards reads the client through require(). The two locks are
 * never held together, so neither order can deadlock.
 */
#include "llm_client/llm_client.h"

namespace velmor::llm_client {

namespace {

core::Error sign_in_required() {
  return core::Error(std::string(kSignInRequiredMessage), core::ErrorKind::Unauthenticated)
      .with_payload(SignInRequired{});
}

}  // namespace

// The argument is ignored because the enum has a single value; a second provider would need a real
// choice here.
std::string_view to_string(LlmProviderType) { return "AzureOpenAI"; }

core::Result<LlmResponse> PendingAuthClient::chat(LlmRequest, const core::CancellationToken&) {
  return sign_in_required();
}

core::Result<std::unique_ptr<LlmStream>> PendingAuthClient::chat_stream(LlmRequest,
                                                                        const core::CancellationToken&) {
  return sign_in_required();
}

LlmClientPtr ActiveClientSlot::get() const {
  std::shared_lock guard(lock_);
  return client_;
}

core::Result<LlmClientPtr> ActiveClientSlot::require() const {
  LlmClientPtr client = get();
  if (!client) return core::Error(std::string(kClientNotInitialized));
  return client;
}

void ActiveClientSlot::install(LlmClientPtr client) {
  LlmClientPtr previous;
  {
    std::unique_lock guard(lock_);
    previous = std::exchange(client_, std::move(client));
  }
  // The old client may be released here, outside the lock, when this was
  // its last holder.
  previous.reset();
  {
    // Counted only after the client is stored, so a waiter that sees the count also finds that
    // client.
    std::lock_guard guard(signal_mu_);
    ++installs_;
  }
  signal_.notify_all();
}

core::Result<LlmClientPtr> ActiveClientSlot::wait_for_client(const core::CancellationToken& token,
                                                             core::Clock::time_point deadline) const {
  {
    std::unique_lock lock(signal_mu_);
    // The count never goes down, so after the first install later calls pass without sleeping.
    core::WaitStatus status = clock_.wait_until(signal_, lock, deadline, token,
                                                [&]() VELMOR_REQUIRES(signal_mu_) { return installs_ > 0; });
    if (status == core::WaitStatus::Cancelled) return core::cancelled_error();
    if (status == core::WaitStatus::TimedOut) return core::timeout_error();
  }
  // Installing null also raises the count; require() then reports the empty slot as an error.
  return require();
}

}  // namespace velmor::llm_client
