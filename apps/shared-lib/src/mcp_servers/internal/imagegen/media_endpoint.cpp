/*
 * Assembles the media address and key, and decides which addresses may receive that key.
 * media_endpoint_from reports no failure: a missing address or key leaves its field empty, and an
 * empty address is refused later by check_media_endpoint with its own message.
 */
#include "mcp_servers/internal/imagegen/media_endpoint.h"
#include "core/process.h"

#include "core/text.h"

#include <cstdlib>

namespace velmor::mcp_servers::imagegen {

MediaEndpoint media_endpoint_from(secrets::SecretStore* secrets) {
  MediaEndpoint e;
  // The media key goes there: moved by the environment in --automation runs only.
  if (const char* base = core::address_override("VELMOR_MEDIA_BASE"); base != nullptr) e.base = base;
  while (!e.base.empty() && e.base.back() == '/') e.base.pop_back();
  if (secrets != nullptr) {
    if (auto key = secrets->get(kMediaKeyService, kMediaKeyAccount); key.ok()) e.api_key = *key;
  }
  return e;
}

core::Status check_media_endpoint(std::string_view base) {
  if (core::starts_with_ignore_ascii_case(base, "https://")) return core::ok();
  // The prefixes end in ':' or '/', so a longer host name that merely begins like a loopback one,
  // such as localhost-two, does not match.
  for (std::string_view loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://localhost:"})
    if (core::starts_with_ignore_ascii_case(base, loopback)) return core::ok();
  if (base.empty()) return core::Error("the media endpoint is not configured", core::ErrorKind::InvalidInput);
  return core::Error("the media endpoint must use https", core::ErrorKind::InvalidInput);
}

std::string log_preview(std::string_view text, std::size_t max_bytes) {
  return std::string(core::safe_truncate(text, max_bytes));
}

}  // namespace velmor::mcp_servers::imagegen
