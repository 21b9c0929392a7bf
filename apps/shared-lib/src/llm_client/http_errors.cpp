#include "llm_client/http_errors.h"

#include "core/text.h"

#include <fmt/format.h>

namespace velmor::llm_client {

core::Error request_failed(const core::Error& cause) {
  return core::Error(fmt::format("Request failed: {}", cause.full_message()), cause.kind());
}

core::Error read_failed(const core::Error& cause) {
  return core::Error(fmt::format("Failed to read response text: {}", cause.full_message()), cause.kind());
}

bool is_body_read_error(const core::Error& error) {
  return error.message().starts_with("error reading response body");
}

core::Error rate_limited_error(std::uint64_t seconds, std::string_view body) {
  return core::Error(fmt::format("RATE_LIMITED:{}:{}", seconds, body));
}

core::Error api_status_error(int status, std::string_view body) {
  return core::Error(fmt::format("API error ({}): {}", core::http_status_text(status), body));
}

core::Error stream_error(const core::Error& cause) {
  return core::Error(fmt::format("Stream error: {}", cause.full_message()), cause.kind());
}

}  // namespace velmor::llm_client
