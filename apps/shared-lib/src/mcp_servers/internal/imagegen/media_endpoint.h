#pragma once
// The media endpoint shared by the image and video tools: an
// OpenAI-compatible base address (a setting) and its key (from the secret
// store, never from the configuration file or the build).

#include "core/result.h"
#include "secrets/secret_store.h"

#include <string>
#include <string_view>

namespace velmor::mcp_servers::imagegen {

// Where the key lives in the secret store.
inline constexpr std::string_view kMediaKeyService = "Velmor-Media";
inline constexpr std::string_view kMediaKeyAccount = "api_key";

struct MediaEndpoint {
  std::string base;  // without a trailing slash
  std::string api_key;
};

// VELMOR_MEDIA_BASE for the address where address overrides are allowed
// (core::address_override); the key from `secrets` (empty when the
// store holds none or cannot be reached).
MediaEndpoint media_endpoint_from(secrets::SecretStore* secrets);

// The key goes only to an https endpoint (plain http only on loopback).
core::Status check_media_endpoint(std::string_view base);

// At most `max_bytes` of `text`, cut back to a character boundary (log lines).
std::string log_preview(std::string_view text, std::size_t max_bytes = 100);

}  // namespace velmor::mcp_servers::imagegen
