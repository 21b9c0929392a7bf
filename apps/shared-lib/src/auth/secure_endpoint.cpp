/*
 * Decides whether a URL may carry credentials, by letting libcurl parse it and judging the scheme
 * and host it finds, and compares secrets through OpenSSL.
 */
#include "auth/secure_endpoint.h"

#include "core/text.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

namespace velmor::auth {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Copies the part and frees curl's buffer. A missing part becomes an empty string, which matches
// no accepted scheme or host.
std::string url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

}  // namespace

core::Status check_credential_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return core::Error("out of memory", core::ErrorKind::Other);
  const std::string text(url);
  // With no flags set, curl does not guess a scheme, so "host/path" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return core::Error(fmt::format("not an absolute URL: {}", text), core::ErrorKind::InvalidInput);
  const std::string scheme = core::to_ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return {};
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  // The whole host is compared, so "localhost" is refused.
  if (scheme == "http" && (host == "127.0.0.1" || host == "[::1]")) return {};
  return core::Error(fmt::format("refusing to send credentials to {}: https is required", scheme + "://" + host),
                     core::ErrorKind::InvalidInput);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is not secret (states and verifiers have fixed lengths).
  if (a.size() != b.size()) return false;
  // Two empty views are equal, and their possibly null pointers are not passed on.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmor::auth
