#pragma once
// What the user reads when a turn's run fails, and the class of the failure
// that the telemetry reports.

#include <string>
#include <string_view>

namespace velmor::chat_kestrun {

// The Spanish explanation of a run error's text.
std::string run_error_user_message(std::string_view error_text);

// "provider_rate_limit", "auth_expired", "provider_server_error",
// "provider_client_error", "model_unknown", "summarization_failed",
// "timeout", "cancelled", "network" or "unknown".
std::string_view telemetry_error_code(std::string_view error_text);

}  // namespace velmor::chat_kestrun
