/*
 * Decides which hosts a web fetch may reach, judging numeric addresses and not names.
 * parse_fetch_target splits a URL into scheme, bare host and port, resolve_host turns a host into
 * address texts, and check_addresses refuses the host if one of them lies in a blocked range.
 * resolve_location gives an absolute URL for a redirect, which has to go through the same steps
 * again because it can name another host.
 */
#include "mcp_servers/internal/websearch/address_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velmor::mcp_servers::websearch {
namespace {

bool v4_fetchable(const std::array<std::uint8_t, 4>& a, bool allow_loopback) {
  if (a[0] == 127) return allow_loopback;
  if (a[0] == 0) return false;                                    // this network, unspecified
  if (a[0] == 10) return false;                                   // private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;           // private
  if (a[0] == 192 && a[1] == 168) return false;                   // private
  if (a[0] == 169 && a[1] == 254) return false;                   // link-local
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;           // shared (CGNAT)
  if ((a[0] & 0xF0) == 224) return false;                         // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool v6_fetchable(const std::array<std::uint8_t, 16>& a, bool allow_loopback) {
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  auto embedded = [&] { return std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]}; };
  if (zeros(0, 15) && a[15] == 0) return false;                   // ::
  if (zeros(0, 15) && a[15] == 1) return allow_loopback;          // ::1
  if (zeros(0, 10) && a[10] == 0xFF && a[11] == 0xFF)             // ::ffff:a.b.c.d
    return v4_fetchable(embedded(), allow_loopback);
  if (zeros(0, 12)) return v4_fetchable(embedded(), allow_loopback);  // ::a.b.c.d
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && zeros(4, 12))  // 64:ff9b::/96
    return v4_fetchable(embedded(), allow_loopback);
  if ((a[0] & 0xFE) == 0xFC) return false;                        // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;        // link-local
  if (a[0] == 0xFF) return false;                                 // multicast
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text, so it is copied and released with curl_free. A part that is absent
// and one that cannot be read both give an empty string.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

// Only numeric forms that inet_pton reads can pass; a host name or a short form such as "127.1"
// matches neither family and is refused.
bool is_fetchable_address(std::string_view literal, bool allow_loopback) {
  const std::string text(literal);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4_fetchable(v4, allow_loopback);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6_fetchable(v6, allow_loopback);
  return false;
}

core::Status check_addresses(std::string_view host, const std::vector<std::string>& addresses,
                             bool allow_loopback) {
  // Needs its own test, since the loop below would accept an empty list.
  if (addresses.empty()) return core::Error("no address found for " + std::string(host), core::ErrorKind::Connect);
  // One blocked address refuses the whole host, even next to public ones, because a connection
  // could pick any of them.
  for (const auto& a : addresses)
    if (!is_fetchable_address(a, allow_loopback))
      return core::Error("address " + a + " of " + std::string(host) + " is not allowed", core::ErrorKind::Connect);
  return core::ok();
}

core::Result<std::vector<std::string>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return core::Error("failed to resolve " + host + ": " + gai_strerror(rc), core::ErrorKind::Connect);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* i = found; i != nullptr; i = i->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (i->ai_family == AF_INET) bytes = &reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr;
    else if (i->ai_family == AF_INET6) bytes = &reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr;
    else continue;
    if (inet_ntop(i->ai_family, bytes, buf, sizeof buf) == nullptr) continue;
    std::string a(buf);
    bool seen = false;
    // Drops repeats while keeping the resolver's order. The list can still be empty if no entry
    // was IPv4 or IPv6.
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(std::move(a));
  }
  return out;
}

core::Result<FetchTarget> parse_fetch_target(const std::string& url) {
  Url u(curl_url());
  // With no flags set, libcurl does not guess a scheme, so "example.com/x" is an invalid URL here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return core::Error("invalid URL", core::ErrorKind::Other);
  FetchTarget t;
  t.scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (t.scheme != "http" && t.scheme != "https")
    return core::Error("only http and https addresses can be fetched", core::ErrorKind::Other);
  t.host = url_part(u.get(), CURLUPART_HOST);
  // Leaves the host in the form inet_pton reads: "[::1]" becomes "::1", and the next line cuts
  // "fe80::1%eth0" to "fe80::1".
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (auto zone = t.host.find('%'); zone != std::string::npos) t.host.resize(zone);
  if (t.host.empty()) return core::Error("invalid URL: no host", core::ErrorKind::Other);
  // The flag fills in the scheme's port when the URL names none, such as 443 for https.
  const std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = port.empty() ? 0 : std::atoi(port.c_str());
  return t;
}

core::Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  Url u(curl_url());
  // Setting a second URL on the same handle resolves it against the first: a base path of /a/b
  // with location "c" gives /a/c, while an absolute location replaces the base. The scheme is not
  // checked here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return core::Error("invalid redirect location", core::ErrorKind::Other);
  return url_part(u.get(), CURLUPART_URL);
}

}  // namespace velmor::mcp_servers::websearch
