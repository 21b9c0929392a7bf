/*
 * Ties the JSON keys of the two web requests to their members; query and url must be present,
 * max_results may be missing, and each table is built once on first use.
 */
#include "mcp_servers/internal/web_records.h"

namespace velmor::mcp_servers {

const core::json::Record<SearchWebRequest>& SearchWebRequest::json_table() {
  static const auto table = core::json::Record<SearchWebRequest>("SearchWebRequest")
                                .required("query", &SearchWebRequest::query)
                                .optional("max_results", &SearchWebRequest::max_results);
  return table;
}

const core::json::Record<ScrapeUrlRequest>& ScrapeUrlRequest::json_table() {
  static const auto table =
      core::json::Record<ScrapeUrlRequest>("ScrapeUrlRequest").required("url", &ScrapeUrlRequest::url);
  return table;
}

}  // namespace velmor::mcp_servers
