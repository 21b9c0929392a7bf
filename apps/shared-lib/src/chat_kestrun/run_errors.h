#pragma once
// What the user reads when a turn's run fails, and the class of the failure
// that the telemetry reports.

#include "kestrun/errors.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmor::chat_kestrun {

// The payload of a turn's error once put into the user's words: the model
// client's own error under them when the run failed on one, so later
// decisions still read its kind, HTTP data and payload.
struct RunErrorWords {
  std::optional<velmor::core::Error> model_failure;
};

// The Spanish explanation of a failed run: a history failure by its variant,
// a model failure by the kind, HTTP status and payload its client set
// (however many contexts wrap it); anything else in the general words with
// the run's own text.
std::string run_error_user_message(const kestrun::EngineError& error);

// The run's failure as telemetry names it: "provider_rate_limit",
// "auth_expired", "provider_server_error", "provider_client_error",
// "model_unknown", "summarization_failed", "timeout", "cancelled", "network"
// or "unknown". Decided the same way as the user's text.
std::string_view telemetry_error_code(const kestrun::EngineError& error);

}  // namespace velmor::chat_kestrun
