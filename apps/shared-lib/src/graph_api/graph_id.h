#pragma once
// Graph item ids may hold "+" and "/", which Graph will not take inside a
// URL path; they are rewritten the way Graph's own URL-safe ids are.

#include <string>
#include <string_view>

namespace velmor::graph_api {

// "+" becomes "_" and "/" becomes "-"; nothing else changes. Idempotent.
std::string escape_graph_id(std::string_view id);

}  // namespace velmor::graph_api
