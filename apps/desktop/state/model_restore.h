#pragma once
// The model client the application starts with, and its publication to the
// tasks waiting for a ready model.

#include "config/models.h"
#include "core/result.h"
#include "llm_client/llm_client.h"
#include "llm_client/model_service.h"
#include "llm_client/token_provider.h"
#include "state/app_state.h"

#include <functional>
#include <memory>
#include <string_view>

namespace velmor::auth {
class TokenManager;
}

namespace velmor::state {

struct ModelRestoreDeps {
  std::shared_ptr<auth::TokenManager> tokens;
  // The client factories; the model-client defaults when empty.
  std::function<core::Result<llm_client::LlmClientPtr>(const config::AIModelEntry&)> direct;
  std::function<core::Result<llm_client::LlmClientPtr>(const config::AIModelEntry&, std::string_view backend_url,
                                                       std::shared_ptr<llm_client::TokenProvider>)>
      routed;
};

// The saved selection's client: a user model built directly, a system model
// routed through the back end once a token is held; the placeholder
// otherwise. Failures are logged and give the placeholder. Holds the
// configuration lock throughout.
llm_client::LlmClientPtr restore_active_model(llm_client::LlmClientPtr placeholder, config::ConfigAccess& config,
                                              const ModelRestoreDeps& deps);

// Puts the client into the slot; wakes the waiters when it is ready.
void publish_model_client(llm_client::ActiveClientSlot& slot, llm_client::LlmClientPtr client,
                          ModelReadySignal& ready);

}  // namespace velmor::state
