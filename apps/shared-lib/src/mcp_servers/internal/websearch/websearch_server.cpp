/*
 * Gives the model two tools, a web search and a page reader. search_web asks Brave when a key is
 * set and DuckDuckGo otherwise, and both searches fill the same WebSearchResult list. scrape_url
 * fetches a page hop by hop with address checks, strips boilerplate, picks the main element and
 * turns it into cleaned, shortened text. Errors travel up as core::Result and become tool error
 * JSON in the two public methods. The Brave key is shared state, written and read under `mu_`.
 */
#include "mcp_servers/internal/websearch/websearch_server.h"
#include "core/process.h"

#include "core/encoding.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/text.h"
#include "html_text/html_text.h"
#include "logger/logger.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_error.h"
#include "mcp_servers/internal/websearch/address_guard.h"
#include "mcp_servers/internal/websearch/html_select.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace velmor::mcp_servers {

// The argument schemas the model is shown.
const schema::Fields<SearchWebRequest>& schema_table(core::json::Tag<SearchWebRequest>) {
  // Overloads are told apart by the tag argument alone. The maximum in the description repeats
  // kMaxResults, so the two must change together.
  static const auto fields = schema::Fields<SearchWebRequest>()
                                 .field("query", &SearchWebRequest::query, "Search query text")
                                 .field("max_results", &SearchWebRequest::max_results,
                                        "Max results to return (default: 10, max: 30)");
  return fields;
}

const schema::Fields<ScrapeUrlRequest>& schema_table(core::json::Tag<ScrapeUrlRequest>) {
  static const auto fields =
      schema::Fields<ScrapeUrlRequest>().field("url", &ScrapeUrlRequest::url, "URL to scrape content from");
  return fields;
}

}  // namespace velmor::mcp_servers

namespace velmor::mcp_servers::websearch {
namespace {

constexpr std::string_view kModule = "mcp_websearch";
// Upper bound for one search, whatever the model asks for.
constexpr std::size_t kMaxResults = 30;
// Upper bound for the count sent to Brave; a search for 30 asks it for 20.
constexpr std::size_t kBraveMaxCount = 20;
// Compared with the size of the text in bytes, after cleaning.
constexpr std::size_t kContentLimit = 50000;
constexpr int kMaxRedirects = 10;
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kScrapeAgent = "Mozilla/5.0 (compatible; VelmorBot/1.0)";

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string engine;
};

struct BraveResult {
  std::string title;
  std::string url;
  // May be missing from a result; search_brave then uses an empty snippet.
  std::optional<std::string> description;
  static const core::json::Record<BraveResult>& json_table() {
    static const auto t = core::json::Record<BraveResult>("BraveResult")
                              .required("title", &BraveResult::title)
                              .required("url", &BraveResult::url)
                              .optional("description", &BraveResult::description);
    return t;
  }
};

struct BraveWebResults {
  std::vector<BraveResult> results;
  static const core::json::Record<BraveWebResults>& json_table() {
    static const auto t =
        core::json::Record<BraveWebResults>("BraveWebResults").required("results", &BraveWebResults::results);
    return t;
  }
};

struct BraveResponse {
  // A reply without this part is a successful search with no results.
  std::optional<BraveWebResults> web;
  static const core::json::Record<BraveResponse>& json_table() {
    static const auto t = core::json::Record<BraveResponse>("BraveResponse").optional("web", &BraveResponse::web);
    return t;
  }
};

struct ScrapedContent {
  std::string url;
  std::optional<std::string> title;
  std::string content;
  // Counted on the final content, so after truncation it covers the kept text and the notice.
  std::uint64_t word_count = 0;
  static const core::json::Record<ScrapedContent>& json_table() {
    static const auto t = core::json::Record<ScrapedContent>("ScrapedContent")
                              .required("url", &ScrapedContent::url)
                              .nullable("title", &ScrapedContent::title)
                              .required("content", &ScrapedContent::content)
                              .required("word_count", &ScrapedContent::word_count);
    return t;
  }
};

// The callers append a path that begins with a slash, so the base must not end with one. A base of
// slashes only becomes empty.
std::string trim_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

core::HttpClient client_with_timeout(std::chrono::seconds limit) {
  core::HttpClientOptions o;
  o.timeout = limit;
  return core::HttpClient(o);
}

// A results page read no further than the page cap of scrape_url: a server
// that sends without end cannot fill the memory.
core::Result<core::HttpResponse> send_capped(const core::HttpClient& client, core::HttpRequest request,
                                             std::size_t max_bytes, const core::CancellationToken& cancel) {
  core::HttpResponse out;
  core::HttpStreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    // The body never grows past `max_bytes`, so this subtraction cannot wrap.
    const std::size_t room = max_bytes - out.body.size();
    out.body.append(chunk.substr(0, room));
    // False ends the reading once the cap is reached. With a cap of 100 and 60 bytes held, a chunk
    // of 50 adds 40 and stops.
    return chunk.size() < room;
  };
  auto head = client.send_streaming(std::move(request), std::move(handler), cancel);
  if (!head.ok()) return std::move(head).error();
  // Assigning through the base class fills in the status and headers and leaves the body collected
  // above in place.
  static_cast<core::HttpResponseHead&>(out) = std::move(*head);
  return out;
}

// The key travels in a request header, not in the address. A failure here is returned as it is;
// search_web does not turn to DuckDuckGo instead.
core::Result<std::vector<WebSearchResult>> search_brave(const WebSearchOptions& options, const std::string& key,
                                                        const std::string& query, std::size_t count,
                                                        const core::CancellationToken& cancel) {
  const core::HttpClient client = client_with_timeout(std::chrono::seconds(10));
  logger::debug(kModule, fmt::format("Searching Brave for: {}", query));
  core::HttpRequest request("GET", trim_base(options.brave_base) + "/res/v1/web/search?q=" +
                                       core::form_urlencode(query) +
                                       "&count=" + std::to_string(std::min(count, kBraveMaxCount)));
  request.headers.add("X-Subscription-Token", key);
  request.headers.add("Accept", "application/json");
  auto sent = send_capped(client, std::move(request), options.max_page_bytes, cancel);
  if (!sent.ok()) return sent.error().outermost().prefixed("Brave search request failed");
  if (!sent->is_success())
    return core::Error(fmt::format("Brave returned status {} : {}", core::http_status_text(sent->status),
                                   core::utf8_lossy(sent->body)));
  auto parsed = core::json::from_text<BraveResponse>(sent->body);
  if (!parsed.ok()) return parsed.error().outermost().prefixed("Failed to parse Brave response");
  std::vector<WebSearchResult> out;
  if (parsed->web) {
    for (auto& r : parsed->web->results) {
      // Holds the limit even when the reply has more entries than asked for; a count of 0 gives an
      // empty list.
      if (out.size() >= count) break;
      out.push_back({std::move(r.title), std::move(r.url), r.description.value_or(""), "Brave"});
    }
  }
  logger::debug(kModule, fmt::format("Brave returned {} results for: {}", out.size(), query));
  return out;
}

// The target of a DuckDuckGo result link: its "uddg=" parameter decoded, or
// the link itself when it is absolute; empty when neither.
std::string result_address(const std::string& href) {
  if (auto at = href.find("uddg="); at != std::string::npos) {
    // Five is the length of "uddg=".
    std::string_view encoded = std::string_view(href).substr(at + 5);
    // The cut comes before decoding, so an encoded "%26" inside the target does not end it. From
    // "uddg=a%2Fb&x=1" this keeps "a%2Fb", which decodes to "a/b".
    if (auto amp = encoded.find('&'); amp != std::string_view::npos) encoded = encoded.substr(0, amp);
    std::string decoded = core::percent_decode(encoded);
    return core::is_valid_utf8(decoded) ? decoded : std::string();
  }
  // Covers http and https alike; a relative link gives an empty string, and parse_duckduckgo drops
  // that result.
  if (href.rfind("http", 0) == 0) return href;
  return {};
}

// Gumbo frees through the allocator in its options, so these must be the same options parse_html
// used.
struct GumboDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboDeleter>;

// The tree keeps pointers into `html` for its original-text pieces, so the buffer must outlive any
// use of them, as in outer_html.
Parsed parse_html(std::string_view html) {
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

// Every string is copied out of the tree, so the results stay valid after `doc` is destroyed here.
std::vector<WebSearchResult> parse_duckduckgo(std::string_view html, std::size_t limit) {
  Parsed doc = parse_html(html);
  // Built once and shared by later calls; matching doesn't change a Selector.
  static const Selector result(".result"), anchor(".result__a"), snippet(".result__snippet");
  std::vector<WebSearchResult> out;
  for (const GumboNode* element : select_all(doc->root, result)) {
    if (out.size() >= limit) break;
    const GumboNode* a = select_first(element, anchor);
    // A block without a title link, title text or usable address is skipped and does not count
    // towards the limit. A missing snippet is accepted as empty.
    if (a == nullptr) continue;
    std::string title(core::trim(descendant_text(a)));
    std::string url = result_address(attribute(a, "href"));
    if (title.empty() || url.empty()) continue;
    const GumboNode* s = select_first(element, snippet);
    std::string text = s ? std::string(core::trim(descendant_text(s))) : std::string();
    out.push_back({std::move(title), std::move(url), std::move(text), "DuckDuckGo"});
  }
  return out;
}

core::Result<std::vector<WebSearchResult>> search_duckduckgo(const WebSearchOptions& options,
                                                             const std::string& query, std::size_t count,
                                                             const core::CancellationToken& cancel) {
  const core::HttpClient client = client_with_timeout(std::chrono::seconds(10));
  logger::debug(kModule, fmt::format("Searching DuckDuckGo for: {}", query));
  core::HttpRequest request("POST", trim_base(options.duckduckgo_base) + "/html/");
  request.headers.add("User-Agent", kBrowserAgent);
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = "q=" + core::form_urlencode(query);
  auto sent = send_capped(client, std::move(request), options.max_page_bytes, cancel);
  if (!sent.ok()) return sent.error().outermost().prefixed("DuckDuckGo request failed");
  if (!sent->is_success())
    return core::Error(fmt::format("DuckDuckGo returned status {}", core::http_status_text(sent->status)));
  // The converted body lives until the end of this statement, which is long enough because the
  // parser returns copies.
  std::vector<WebSearchResult> out = parse_duckduckgo(core::utf8_lossy(sent->body), std::min(count, kMaxResults));
  logger::debug(kModule, fmt::format("DuckDuckGo returned {} results for: {}", out.size(), query));
  return out;
}

// Turns the socket address of a coming connection into the text form that allow_connect compares
// with the checked list. The length is tested before the cast, so a short structure is not read
// past its end; another family leaves the zeroed buffer and gives an empty string.
std::string sockaddr_text(const void* address, std::size_t length) {
  char buf[INET6_ADDRSTRLEN] = {};
  const auto* sa = static_cast<const sockaddr*>(address);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    inet_ntop(AF_INET6, &static_cast<const sockaddr_in6*>(address)->sin6_addr, buf, sizeof buf);
  return buf;
}

struct Page {
  std::string content_type;
  std::string body;
};

// One page, following redirects ourselves so every hop's addresses are
// checked before anything connects to them.
core::Result<Page> fetch_page(const WebSearchOptions& options, const std::string& url,
                              const core::CancellationToken& cancel) {
  const core::HttpClient client = client_with_timeout(std::chrono::seconds(15));
  std::string current = url;
  // Each turn is one request. Target, addresses and page are made anew, so a redirect's body is
  // dropped and its destination passes the same checks as the first address.
  for (int hop = 0;; ++hop) {
    auto failed = [](const core::Error& e) { return e.outermost().prefixed("Failed to fetch URL"); };
    auto target = parse_fetch_target(current);
    if (!target.ok()) return failed(target.error());
    auto addresses = resolve_host(target->host);
    if (!addresses.ok()) return failed(addresses.error());
    if (auto checked = check_addresses(target->host, *addresses, options.allow_loopback); !checked.ok())
      return failed(checked.error());

    core::HttpRequest request("GET", current);
    // If the client followed redirects itself, the next host would be contacted without passing
    // through the checks above.
    request.follow_redirects = false;
    request.headers.add("User-Agent", kScrapeAgent);
    // A literal is connected to as written; a name is pinned to what was checked.
    const bool literal = addresses->size() == 1 && addresses->front() == target->host;
    if (!literal) {
      // Builds "host:port:first,[second]". IPv6 addresses go in brackets because their own colons
      // would read as field separators.
      std::string pinned = target->host + ":" + std::to_string(target->port) + ":";
      for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        pinned += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      request.resolve.push_back(pinned);
    }
    // Last check, on the address actually being connected to: it must be in this hop's checked
    // list and still be fetchable. The list is captured by copy, while `options` is a reference
    // that must stay alive until the send returns.
    request.allow_connect = [&options, checked = *addresses](const void* address, std::size_t length) {
      const std::string text = sockaddr_text(address, length);
      // Called before the decision, so it also hears of addresses that are then refused.
      if (options.on_connect) options.on_connect(text);
      return std::find(checked.begin(), checked.end(), text) != checked.end() &&
             is_fetchable_address(text, options.allow_loopback);
    };

    Page page;
    bool capped = false;
    core::HttpStreamHandler handler;
    handler.on_chunk = [&](std::string_view chunk) {
      // The body holds at most max_page_bytes, so the difference cannot go below zero.
      const std::size_t room = options.max_page_bytes - page.body.size();
      page.body.append(chunk.substr(0, room));
      // Filling the room exactly counts as capped too: with 10 bytes of room, chunks of 10 and of
      // 25 both add 10 and stop.
      capped = chunk.size() >= room;
      return !capped;
    };
    auto head = client.send_streaming(std::move(request), std::move(handler), cancel);
    if (!head.ok()) {
      // A fault after the head while reading the body.
      if (page.body.empty() && !capped) return failed(head.error());
      return head.error().outermost().prefixed("Failed to read response body");
    }
    if (head->status >= 300 && head->status < 400) {
      // A 3xx answer without a location falls through to the success test and is reported as an
      // HTTP error.
      if (auto location = head->headers.get("location")) {
        // Hops count from 0, so ten redirects are followed and the eleventh fails.
        if (hop >= kMaxRedirects) return core::Error("Failed to fetch URL: too many redirects");
        // Resolved against the address of this hop, not the first one, since a relative location
        // refers to the page that sent it.
        auto next = resolve_location(current, std::string(*location));
        if (!next.ok()) return failed(next.error());
        current = std::move(*next);
        continue;
      }
    }
    // Names the address first asked for, even when a later hop gave the status.
    if (!head->is_success()) return core::Error(fmt::format("HTTP {}: {}", core::http_status_text(head->status), url));
    page.content_type = std::string(head->headers.get("content-type").value_or(""));
    return page;
  }
}

// Trimmed lines, no two blank lines in a row, the whole trimmed.
std::string clean_lines(std::string_view text) {
  std::string out;
  bool previous_empty = false;
  std::size_t start = 0;
  // The `<=` lets the piece after the last line break be handled as well; `start` then moves past
  // the size and the loop ends. Empty text takes one turn and comes out empty.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::trim(text.substr(start, end - start));
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      previous_empty = false;
    } else {
      // Only the first of a run of empty lines is kept: "a", three empty lines and "b" become "a",
      // one empty line and "b".
      if (!previous_empty) out += '\n';
      previous_empty = true;
    }
    start = end + 1;
  }
  return std::string(core::trim(out));
}

// Counts the steps from whitespace into a word, so runs of spaces add nothing: "ab  cd" gives 2.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    const bool space = core::is_unicode_whitespace(c.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
    // Moves by at least one byte, so a decode that reports length 0 cannot hang the loop.
    i += c.len == 0 ? 1 : c.len;
  }
  return words;
}

core::Result<ScrapedContent> scrape(const WebSearchOptions& options, const std::string& url,
                                    const core::CancellationToken& cancel) {
  logger::debug(kModule, fmt::format("Scraping URL: {}", url));
  VELMOR_ASSIGN_OR_RETURN(Page page, fetch_page(options, url, cancel));
  // Looked for inside the header value, since a charset parameter may follow the type. A page
  // without the header has an empty type and is refused below.
  const bool plain = page.content_type.find("text/plain") != std::string::npos;
  if (!plain && page.content_type.find("text/html") == std::string::npos)
    return core::Error(fmt::format("Unsupported content type '{}'. Only HTML and plain text are supported",
                                   page.content_type));
  // Converted before parsing, so the later steps work on valid UTF-8 whatever bytes the server
  // sent.
  const std::string body = core::utf8_lossy(page.body);
  ScrapedContent out;
  // The address as requested; redirects do not change it.
  out.url = url;
  if (plain) {
    // Plain text skips the HTML steps and line cleaning and is only shortened; its title stays
    // unset.
    out.content = truncate_content(body);
  } else {
    PageText text = html_page_text(body);
    out.title = std::move(text.title);
    out.content = std::move(text.content);
  }
  out.word_count = count_words(out.content);
  if (!plain) logger::debug(kModule, fmt::format("Scraped {} words from {}", out.word_count, url));
  return out;
}

}  // namespace

WebSearchOptions web_search_options_from_env() {
  WebSearchOptions o;
  auto env = [](const char* name) -> std::optional<std::string> {
    // Where the search key goes and whether loopback pages may be read:
    // the environment decides that in --automation runs only.
    const char* v = core::address_override(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // An absent variable leaves the default in place.
  if (auto v = env("VELMOR_BRAVE_BASE")) o.brave_base = *v;
  if (auto v = env("VELMOR_DUCKDUCKGO_BASE")) o.duckduckgo_base = *v;
  // Only the exact value "1" turns loopback on; any other value that is present turns it off.
  if (auto v = env("VELMOR_SCRAPE_ALLOW_LOOPBACK")) o.allow_loopback = *v == "1";
  return o;
}

WebSearch::WebSearch(WebSearchOptions options) : options_(std::move(options)) {}

void WebSearch::set_brave_api_key(std::string key) {
  {
    // Held just for the assignment, so the log call below runs outside the lock.
    std::lock_guard lock(mu_);
    brave_api_key_ = std::move(key);
  }
  logger::debug(kModule, "Brave Search API key updated");
}

std::string WebSearch::search_web(const SearchWebRequest& request, const core::CancellationToken& cancel) const {
  std::uint64_t count = 0;
  std::optional<std::string> key;
  {
    // Copies what the search needs and releases the lock before any network traffic, so a slow
    // search does not hold up set_brave_api_key. A search already running keeps the key it started
    // with.
    std::lock_guard lock(mu_);
    count = request.max_results.value_or(default_max_results_);
    key = brave_api_key_;
  }
  // The minimum is taken in 64 bits before narrowing, so a huge request becomes 30 and does not
  // wrap.
  const std::size_t capped = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxResults));
  // An empty key counts as no key and selects DuckDuckGo.
  auto found = key && !key->empty() ? search_brave(options_, *key, request.query, capped, cancel)
                                    : search_duckduckgo(options_, request.query, capped, cancel);
  // A failure is returned as JSON text like any answer, so the caller gets a string in both cases.
  if (!found.ok()) return tool_error_json(fmt::format("Search failed: {}", found.error().message()));
  nlohmann::json results = nlohmann::json::array();
  for (const auto& r : *found)
    results.push_back({{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}, {"engine", r.engine},
                       {"score", nullptr}});
  const nlohmann::json answer = {
      {"type", "web_search"}, {"query", request.query}, {"count", found->size()}, {"results", std::move(results)}};
  return core::json::dump(answer, 2);
}

std::string WebSearch::scrape_url(const ScrapeUrlRequest& request, const core::CancellationToken& cancel) const {
  auto scraped = scrape(options_, request.url, cancel);
  if (!scraped.ok()) return tool_error_json(fmt::format("Scrape failed: {}", scraped.error().message()));
  return core::json::to_text(*scraped, 2);
}

PageText html_page_text(std::string_view html) {
  PageText out;
  {
    // The title is read from the untouched page, in a scope of its own so that this first tree is
    // freed before the second parse.
    Parsed doc = parse_html(html);
    static const Selector title("title");
    if (const GumboNode* t = select_first(doc->root, title)) {
      std::string text(core::trim(descendant_text(t)));
      // A blank title leaves the field unset.
      if (!text.empty()) out.title = std::move(text);
    }
  }
  // Must outlive both `doc` and `main_html`, which point into it.
  const std::string cleaned = remove_boilerplate(html);
  Parsed doc = parse_html(cleaned);
  std::string_view main_html;
  // Tried from the most specific to the widest; the first element found wins, even if its source
  // range turns out empty.
  for (const char* s : {"article", "main", "[role=main]", "body"}) {
    if (const GumboNode* n = select_first(doc->root, Selector(s))) {
      // The second argument has to be `cleaned`, the text this tree was parsed from; pointers into
      // it have no offsets in `html`.
      main_html = outer_html(n, cleaned);
      break;
    }
  }
  // Covers an element with no source text of its own as well as no match at all.
  if (main_html.empty()) main_html = cleaned;
  // Cleaning comes before shortening, so the limit is spent on the text that is kept and not on
  // surplus blank lines.
  out.content = truncate_content(clean_lines(html_text::html_to_text(main_html, 120)));
  return out;
}

std::string truncate_content(std::string_view text) {
  if (text.size() <= kContentLimit) return std::string(text);
  std::string_view cut = core::safe_truncate(text, kContentLimit);
  // Falls back to the last line break so the text does not end in half a line; a cut without any
  // line break stays as it is. The notice is added afterwards and is not counted in the limit.
  if (auto nl = cut.rfind('\n'); nl != std::string_view::npos) cut = cut.substr(0, nl);
  return std::string(cut) + fmt::format("\n\n[Content truncated at {} characters]", kContentLimit);
}

namespace {

// One tag's removal loop in one pass. The text is always the output so far
// followed by the unread rest; the output holds no opening text, so the
// first one lies across their junction (after a removal) or in the rest.
std::string remove_blocks(std::string_view text, const std::string& open, const std::string& close) {
  // Lowering ASCII letters keeps every byte in its place, so offsets found in `lower` are valid in
  // `text`.
  const std::string lower = core::to_ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool removed = false;
  for (;;) {
    if (removed) {
      removed = false;
      // One byte less than the opening is taken from each side, so a match in `joint` must cross
      // the junction. For "<nav", the text "<n<nav>x</nav>av>y</nav>z" first leaves "<n" before
      // "av>y</nav>z"; the joint "<nav>" shows the new opening, and the second removal leaves only
      // "z".
      const std::size_t back = std::min(out.size(), open.size() - 1);
      const std::string joint =
          core::to_ascii_lower(std::string_view(out).substr(out.size() - back)) + lower.substr(i, open.size() - 1);
      if (const std::size_t p = joint.find(open); p != std::string::npos && p < back) {
        const std::size_t c = lower.find(close, i);
        if (c == std::string::npos) break;
        // Takes back the part of the opening that had already been written to the output.
        out.resize(out.size() - (back - p));
        i = c + close.size();
        removed = true;
        continue;
      }
    }
    const std::size_t o = lower.find(open, i);
    if (o == std::string::npos) break;
    const std::size_t c = lower.find(close, o);
    // An opening without a closing tag ends the loop, and everything from `i` on is kept by the
    // append below.
    if (c == std::string::npos) break;
    out.append(text.substr(i, o - i));
    i = c + close.size();
    removed = true;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string remove_boilerplate(std::string_view html) {
  std::string out(html);
  // Tags are handled in turn, each on the output of the one before. The opening is passed without
  // ">" so that tags with attributes match too.
  for (const char* tag : {"script", "style", "nav", "header", "footer", "aside", "noscript", "iframe"})
    out = remove_blocks(out, std::string("<") + tag, std::string("</") + tag + ">");
  return out;
}

// Both handlers hold a copy of the shared pointer, so the WebSearch lives at least as long as the
// handlers, even if the caller lets go of its own.
std::shared_ptr<ToolServer> make_websearch_server(std::shared_ptr<WebSearch> web) {
  auto server = std::make_shared<ToolServer>("websearch", "");
  server->add_typed<SearchWebRequest>(
      mcp::McpToolInfo{"search_web", std::nullopt,
                       "Search the web for information. Returns a list of results with title, URL, and snippet. "
                       "Use this to find up-to-date information, documentation, articles, or answers not "
                       "available in local files.",
                       schema::schema_of<SearchWebRequest>()},
      [web](SearchWebRequest request, const core::CancellationToken& cancel) {
        return web->search_web(request, cancel);
      });
  server->add_typed<ScrapeUrlRequest>(
      mcp::McpToolInfo{"scrape_url", std::nullopt,
                       "Extract the main text content from a webpage URL. Removes ads, navigation, and other "
                       "noise. Returns cleaned text content. Use this after search_web to read full content of a "
                       "result.",
                       schema::schema_of<ScrapeUrlRequest>()},
      [web](ScrapeUrlRequest request, const core::CancellationToken& cancel) {
        return web->scrape_url(request, cancel);
      });
  return server;
}

}  // namespace velmor::mcp_servers::websearch
