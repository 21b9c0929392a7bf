#pragma once
// What the user reads when a turn's run fails, and the class of the failure
// that the telemetry reports.

#include "kestrun/errors.h"

#include <string>
#include <string_view>

namespace velmor::chat_kestrun {

// The Spanish explanation of a run error's text.
std::string run_error_user_message(std::string_view error_text);
// The same for the run's error itself: the history failures by their
// variant, a model failure by the HTTP status and kind its client kept
// (however many contexts wrap it), then by the text.
std::string run_error_user_message(const kestrun::EngineError& error);

// "provider_rate_limit", "auth_expired", "provider_server_error",
// "provider_client_error", "model_unknown", "summarization_failed",
// "timeout", "cancelled", "network" or "unknown".
std::string_view telemetry_error_code(std::string_view error_text);
// The same for the run's error: a model failure's kept HTTP status first,
// then its own text (without the run's prefix), then its kind.
std::string_view telemetry_error_code(const kestrun::EngineError& error);

}  // namespace velmor::chat_kestrun
