#pragma once
// Which addresses a fetched page may come from. Pages are read on the
// model's behalf, so nothing on the user's machine or network may be reached
// through them: every address a name resolves to is checked, and the
// connection is pinned to the checked address.

#include "core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::websearch {

// An IPv4 or IPv6 literal that may be fetched. Refused: loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16,
// fe80::/10), shared 100.64/10, multicast, broadcast, unspecified ("this
// network" 0/8, ::), and IPv4-mapped / -compatible / NAT64 forms of these.
// Loopback passes when `allow_loopback`. Text that is no literal is refused.
bool is_fetchable_address(std::string_view literal, bool allow_loopback);

// Every address must pass; none at all fails. The error names the first
// refused address.
core::Status check_addresses(std::string_view host, const std::vector<std::string>& addresses,
                             bool allow_loopback);

// The system resolver's addresses for `host` (a literal answers itself).
core::Result<std::vector<std::string>> resolve_host(const std::string& host);

// The parts of an http or https address; anything else fails.
struct FetchTarget {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  int port = 0;
};
core::Result<FetchTarget> parse_fetch_target(const std::string& url);

// `location` (absolute or relative) against `base`.
core::Result<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace velmor::mcp_servers::websearch
