#pragma once
// What may go into a Graph URL, and which URLs may carry the bearer token.

#include "core/result.h"

#include <string>
#include <string_view>

namespace velmor::graph_client {

// An id as exactly one path segment: percent-encoded (only A-Z a-z 0-9 - . _ ~
// stay), so it cannot add a segment, a query or a fragment. Empty, "." and
// ".." would name another resource and are refused (InvalidInput).
core::Result<std::string> path_segment(std::string_view id);
// "{before}/{id as one segment}{after}".
core::Result<std::string> id_path(std::string_view before, std::string_view id, std::string_view after);

// An OData string literal's inside: every "'" doubled.
std::string odata_quote(std::string_view value);

// ok() when `url` is an absolute URL with the scheme, host and port of
// `graph_base`, no user name or password, and one that credentials may be
// sent to (https, or loopback http). Anything else is refused: a link that
// Graph answered must not take the token elsewhere.
core::Status check_graph_link(std::string_view url, std::string_view graph_base);

}  // namespace velmor::graph_client
