#pragma once
// Guards for credentials on the wire: access tokens, codes and refresh tokens
// go only over https, or over plain http to the loopback address (local fakes
// and tests).

#include "core/result.h"

#include <string_view>

namespace velmor::auth {

// ok() for an absolute https URL, or an http URL whose host is 127.0.0.1 or
// [::1]; an InvalidInput error naming the problem otherwise.
core::Status check_credential_url(std::string_view url);

// Compares without an early exit, so the time taken does not tell how much of
// a secret matched.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace velmor::auth
