#pragma once
// The request records of the web tools, read by the router's web group.

#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::mcp_servers {

struct SearchWebRequest {
  std::string query;
  // Absent: the search's own default.
  std::optional<std::uint64_t> max_results;
  static const core::json::Record<SearchWebRequest>& json_table();
};

struct ScrapeUrlRequest {
  std::string url;
  static const core::json::Record<ScrapeUrlRequest>& json_table();
};

}  // namespace velmor::mcp_servers
