#pragma once
// The web tools: `search_web` (Brave's web-search API when a subscription
// token is held, otherwise DuckDuckGo's HTML results page; never one after
// the other) and `scrape_url` (one page's readable text).

#include "core/cancellation.h"
#include "core/mutex.h"
#include "mcp_servers/internal/tool_server.h"
#include "mcp_servers/internal/web_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::mcp_servers::websearch {

struct WebSearchOptions {
  std::string brave_base = "https://api.search.brave.com";
  std::string duckduckgo_base = "https://html.duckduckgo.com";
  // Pages on this machine may be read (tests).
  bool allow_loopback = false;
  // Bytes of a page read at most; the rest is not fetched.
  std::size_t max_page_bytes = 5 * 1024 * 1024;
  // Told of every address a page fetch connects to (tests).
  std::function<void(const std::string& address)> on_connect;
};

// VELMOR_BRAVE_BASE, VELMOR_DUCKDUCKGO_BASE and VELMOR_SCRAPE_ALLOW_LOOPBACK=1
// over the defaults, where address overrides are allowed
// (core::address_override).
WebSearchOptions web_search_options_from_env();

class WebSearch {
 public:
  explicit WebSearch(WebSearchOptions options = web_search_options_from_env());

  // The remote configuration's hook; the token stays in memory only.
  void set_brave_api_key(std::string key);

  std::string search_web(const SearchWebRequest& request, const core::CancellationToken& cancel) const;
  std::string scrape_url(const ScrapeUrlRequest& request, const core::CancellationToken& cancel) const;

 private:
  WebSearchOptions options_;
  mutable core::Mutex mu_;
  std::optional<std::string> brave_api_key_ VELMOR_GUARDED_BY(mu_);
  std::uint64_t default_max_results_ VELMOR_GUARDED_BY(mu_) = 10;
};

// The readable text of an HTML page: the first title, and the main element's
// text without boilerplate, at 120 columns, blank lines collapsed, truncated.
struct PageText {
  std::optional<std::string> title;
  std::string content;
};
PageText html_page_text(std::string_view html);

// At most 50000 bytes, cut on a character boundary and then before the last
// line feed, with the truncation note after.
std::string truncate_content(std::string_view text);
// Removes script, style, nav, header, footer, aside, noscript and iframe
// blocks (from "<tag" to the next "</tag>", any ASCII case).
std::string remove_boilerplate(std::string_view html);

std::shared_ptr<ToolServer> make_websearch_server(std::shared_ptr<WebSearch> web);

}  // namespace velmor::mcp_servers::websearch
