#pragma once
// The one interface through which the program talks to a language model, its
// request, answer and stream records, the placeholder that stands in before
// sign-in, and the slot that holds the active client.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "llm_client/chat_types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::llm_client {

enum class LlmProviderType { AzureOpenAI };

// "AzureOpenAI".
std::string_view to_string(LlmProviderType type);

struct LlmMessage {
  std::string role;  // system, user, assistant, tool
  std::string content;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  // Further parts after the text (images as image URLs).
  std::optional<std::vector<ContentPart>> parts;
};

struct LlmRequest {
  std::vector<LlmMessage> messages;
  std::optional<std::vector<FunctionDefinition>> functions;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::string> reasoning_effort;  // minimal, low, medium, high
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;  // only the Anthropic client sends it
  std::optional<float> frequency_penalty;
  bool stream = false;
};

struct LlmResponse {
  std::optional<std::uint32_t> tokens_used;
  std::string content;
  std::string finish_reason;  // stop, tool_calls, length, ...
  std::string model;
};

namespace stream_event {
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct Content {
  std::string text;
  bool operator==(const Content&) const = default;
};
struct FunctionCallName {
  std::string text;
  bool operator==(const FunctionCallName&) const = default;
};
struct FunctionCallArguments {
  std::string text;
  bool operator==(const FunctionCallArguments&) const = default;
};
// A piece of one tool call; the consumer joins pieces by `index`.
struct ToolCallFragment {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  std::uint64_t index = 0;
  bool operator==(const ToolCallFragment&) const = default;
};
struct FinishReason {
  std::string text;
  bool operator==(const FinishReason&) const = default;
};
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> reasoning_tokens;
  bool operator==(const Usage&) const = default;
};
}  // namespace stream_event

using LlmStreamEvent =
    std::variant<stream_event::Reasoning, stream_event::Content, stream_event::FunctionCallName,
                 stream_event::FunctionCallArguments, stream_event::ToolCallFragment,
                 stream_event::FinishReason, stream_event::Usage>;

// A streamed answer, pulled by one reader. Dropping it ends the transfer.
class LlmStream {
 public:
  virtual ~LlmStream() = default;
  // The next item, or none once the stream has ended. Cancelling `token`
  // ends the transfer; the item is then an Error of kind Cancelled and the
  // stream is over.
  virtual std::optional<core::Result<LlmStreamEvent>> next(
      const core::CancellationToken& token = core::CancellationToken::none()) = 0;
  // Whether next() would answer now, without waiting for the server: a
  // writer holding output writes it out when this is false. A stream that
  // cannot tell answers false.
  virtual bool ready() { return false; }
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  virtual core::Result<LlmResponse> chat(
      LlmRequest request, const core::CancellationToken& token = core::CancellationToken::none()) = 0;
  // Fails at once when the request fails before the answer's body starts.
  virtual core::Result<std::unique_ptr<LlmStream>> chat_stream(
      LlmRequest request, const core::CancellationToken& token = core::CancellationToken::none()) = 0;
  virtual LlmProviderType provider_type() const = 0;
  virtual bool is_ready() const = 0;
  virtual std::string display_name() const = 0;
};

using LlmClientPtr = std::shared_ptr<LlmClient>;

inline constexpr std::string_view kSignInRequiredMessage =
    "Inicia sesión para usar modelos de IA. Los modelos se cargan después de la autenticación.";
// The payload of the failure above (kind Unauthenticated): nobody is signed
// in, so the chat fetches the model list again.
struct SignInRequired {};

// Stands in while nobody is signed in: every chat fails without sending anything.
class PendingAuthClient final : public LlmClient {
 public:
  core::Result<LlmResponse> chat(LlmRequest request, const core::CancellationToken& token) override;
  core::Result<std::unique_ptr<LlmStream>> chat_stream(LlmRequest request,
                                                       const core::CancellationToken& token) override;
  LlmProviderType provider_type() const override { return LlmProviderType::AzureOpenAI; }
  bool is_ready() const override { return false; }
  std::string display_name() const override { return "pending-auth"; }
};

// The active client. Readers copy the handle out and let go of the lock at
// once, so a running turn keeps the client it started with; installing takes
// the write lock, replaces the client and then wakes everybody waiting for one.
class ActiveClientSlot {
 public:
  explicit ActiveClientSlot(core::Clock& clock = core::system_clock()) : clock_(clock) {}
  ActiveClientSlot(const ActiveClientSlot&) = delete;
  ActiveClientSlot& operator=(const ActiveClientSlot&) = delete;

  // The current client; null until one was installed.
  LlmClientPtr get() const;
  // As get(), failing with "LLM client not initialized" when empty.
  core::Result<LlmClientPtr> require() const;

  void install(LlmClientPtr client);

  // Blocks until a client is installed (returns it at once when one is) or
  // the token or the deadline ends the wait.
  core::Result<LlmClientPtr> wait_for_client(const core::CancellationToken& token = core::CancellationToken::none(),
                                             core::Clock::time_point deadline = core::Clock::never()) const;

 private:
  core::Clock& clock_;
  mutable core::SharedMutex lock_;
  LlmClientPtr client_ VELMOR_GUARDED_BY(lock_);

  mutable core::Mutex signal_mu_;
  mutable core::Condition signal_;
  std::uint64_t installs_ VELMOR_GUARDED_BY(signal_mu_) = 0;  // wakes waiters: a change they can see
};

inline constexpr std::string_view kClientNotInitialized = "LLM client not initialized";

}  // namespace velmor::llm_client
