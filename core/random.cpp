/*
 * Fills a string with bytes from OpenSSL and returns it only when every call succeeded.
 */
#include "core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace velmor::core {

Result<std::string> secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes its length as an int, so a larger count is split; 0 skips the loop and
    // gives an empty string.
    const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Error(std::string("Failed to generate random bytes: ") + reason, ErrorKind::Other);
    }
    done += chunk;
  }
  return out;
}

}  // namespace velmor::core
