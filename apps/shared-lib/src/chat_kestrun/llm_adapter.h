#pragma once
// The model operation of the agent loop over a model client: requests are
// converted to the client's Chat Completions form, the client's stream back
// into agent chunks, and every failure into a classified model error.

#include "core/result.h"
#include "kestrun/model.h"
#include "llm_client/llm_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmor::chat_kestrun {

class LlmAdapter final : public kestrun::Model {
 public:
  explicit LlmAdapter(llm_client::LlmClientPtr client) : client_(std::move(client)) {}

  kestrun::Expected<std::unique_ptr<kestrun::ModelStream>, kestrun::ModelError> stream(
      const kestrun::ModelRequest& request, const kestrun::CancellationToken& cancel) override;

 private:
  llm_client::LlmClientPtr client_;
};

llm_client::LlmRequest convert_request(const kestrun::ModelRequest& request);

// The agent chunks of a client stream; ends after the turn-finished chunk or
// at the first error.
std::unique_ptr<kestrun::ModelStream> convert_provider_stream(std::unique_ptr<llm_client::LlmStream> stream);

// The retry class of a failed model call, from the error's kind, HTTP data
// and payload; the error rides along as the class's cause.
kestrun::ModelError classify_llm_error(const core::Error& error);

}  // namespace velmor::chat_kestrun
