#pragma once
// Random bytes from the operating system's secure generator (through
// OpenSSL), for keys, PKCE verifiers and CSRF states.

#include "core/result.h"

#include <cstddef>
#include <string>

namespace velmor::core {

// `count` random bytes; an error only when the generator cannot be seeded.
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace velmor::core
