// The web tools against fake Brave, DuckDuckGo and page servers on
// 127.0.0.1: the engine choice, the query and form encodings, the parsing of
// result pages, page reading and its address check, and the answers' texts.

#include "mcp_servers/internal/websearch/websearch_server.h"
#include "mcp_servers/internal/websearch/html_select.h"

#include "golden_definitions.h"
#include "support/fake_web.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velmor::mcp_servers::websearch {
namespace {

using nlohmann::json;
using velmor::testing::FakeHttpRequest;

// Runs WebSearch against local servers through search_web and scrape_url, then tests its text and
// HTML helpers directly. In the fixture, web() builds a client aimed at the fakes, and search()
// and scrape() use the client built last, so web() has to be called first. The fakes outlive those
// clients within a test, so their request counts add up across calls. A search goes to one engine,
// chosen by the token, while a page fetch passes the address check before it connects.
std::string brave_results(int n, bool with_description = true) {
  json results = json::array();
  for (int i = 1; i <= n; ++i) {
    json r = {{"title", "T" + std::to_string(i)}, {"url", "https://r" + std::to_string(i) + ".test/"}};
    if (with_description) r["description"] = "D" + std::to_string(i);
    results.push_back(r);
  }
  return json{{"type", "search"}, {"web", {{"results", results}}}}.dump();
}

// The arguments go into the markup unescaped, so tags in a title become real elements and an
// ampersand in the href has to be written as an entity.
std::string ddg_result(const std::string& href, const std::string& title, const std::string& snippet = "") {
  std::string out = "<div class=\"result results_links\"><h2><a class=\"result__a\" href=\"" + href + "\">" + title +
                    "</a></h2>";
  // No snippet gives no element at all, which is how a result without a description is made.
  if (!snippet.empty()) out += "<a class=\"result__snippet\">" + snippet + "</a>";
  return out + "</div>";
}

class WebSearchTest : public ::testing::Test {
 protected:
  // Replaces the client, so a key set earlier is gone and a reference from an earlier call is no
  // longer valid. The defaults allow loopback, because the fake pages are served from 127.0.0.1.
  WebSearch& web(bool allow_loopback = true, std::size_t max_page_bytes = 5 * 1024 * 1024) {
    WebSearchOptions o;
    o.brave_base = brave_.base();
    o.duckduckgo_base = ddg_.base();
    o.allow_loopback = allow_loopback;
    o.max_page_bytes = max_page_bytes;
    // Any connection outside loopback fails the test.
    o.on_connect = [this](const std::string& address) {
      // Recorded before the check, so an unwanted address also shows up in the list.
      connects_.push_back(address);
      if (address != "127.0.0.1") ADD_FAILURE() << "connected to " << address;
    };
    web_ = std::make_unique<WebSearch>(o);
    return *web_;
  }
  // Leaving out max sends no limit, which lets the client apply its own default.
  json search(const std::string& query, std::optional<std::uint64_t> max = std::nullopt) {
    return json::parse(web_->search_web(SearchWebRequest{query, max}, core::CancellationToken::none()));
  }
  json scrape(const std::string& url) {
    return json::parse(web_->scrape_url(ScrapeUrlRequest{url}, core::CancellationToken::none()));
  }

  velmor::testing::FakeBrave brave_;
  velmor::testing::FakeDuckDuckGo ddg_;
  velmor::testing::FakePages pages_;
  // Declared after the fakes, so the client is destroyed before the servers it talks to.
  std::unique_ptr<WebSearch> web_;
  // Not cleared by web(); a test that looks at part of the traffic clears it first.
  std::vector<std::string> connects_;
};

TEST_F(WebSearchTest, TheTokenChoosesTheEngineAndNoOtherIsTried) {
  struct Case {
    std::optional<std::string> key;
    bool brave;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"tok", true}};
  for (const auto& c : cases) {
    // New servers for each case, so the request counts start at zero.
    velmor::testing::FakeBrave brave;
    velmor::testing::FakeDuckDuckGo ddg;
    // Both engines fail on purpose: a fallback to the other one would show up as a request on the
    // server that should have none.
    brave.answer(500, "boom");
    ddg.answer(503, "");
    WebSearchOptions o;
    o.brave_base = brave.base();
    o.duckduckgo_base = ddg.base();
    WebSearch w(o);
    if (c.key) w.set_brave_api_key(*c.key);
    const json answer = json::parse(w.search_web(SearchWebRequest{"q", std::nullopt}, core::CancellationToken::none()));
    EXPECT_EQ(brave.server().request_count(), c.brave ? 1u : 0u);
    EXPECT_EQ(ddg.server().request_count(), c.brave ? 0u : 1u);
    // The Brave error carries the response body after the status, here "boom".
    EXPECT_EQ(answer["message"], c.brave ? "Search failed: Brave returned status 500 Internal Server Error : boom"
                                         : "Search failed: DuckDuckGo returned status 503 Service Unavailable");
  }
}

TEST_F(WebSearchTest, BraveQueryCountsAndHeaders) {
  struct Case {
    std::optional<std::uint64_t> max;
    const char* count;
    int served;
    std::size_t answered;
  };
  // The count sent and the number answered have different limits. A maximum of 100 asks Brave for
  // 20 but keeps 30 of the 40 served. With no maximum both are 10, so 12 served results are cut to
  // 10 by the client itself.
  const Case cases[] = {{std::nullopt, "10", 12, 10}, {100, "20", 40, 30}, {0, "0", 3, 0}, {5, "5", 8, 5}};
  for (const auto& c : cases) {
    web().set_brave_api_key("tok-1");
    brave_.answer(200, brave_results(c.served));
    // The fake server lives through all cases, so a request is counted from here.
    const std::size_t before = brave_.server().request_count();
    const json answer = search("café & más", c.max);
    ASSERT_EQ(brave_.server().request_count(), before + 1);
    const FakeHttpRequest r = brave_.server().requests().back();
    // Form encoding of UTF-8 bytes: a space becomes +, the ampersand %26 and é the two bytes
    // %C3%A9.
    EXPECT_EQ(r.query, std::string("q=caf%C3%A9+%26+m%C3%A1s&count=") + c.count);
    EXPECT_EQ(r.header("X-Subscription-Token"), "tok-1");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(answer["count"], c.answered);
    EXPECT_EQ(answer["results"].size(), c.answered);
  }
}

TEST_F(WebSearchTest, BraveAnswerText) {
  web().set_brave_api_key("tok");
  // The second result has no description, and the first has an age field that must not reach the
  // answer.
  brave_.answer(200, R"({"web":{"results":[{"title":"A","url":"https://a.test/","description":"about a","age":"1d"},
                                           {"title":"B","url":"https://b.test/"}]}})");
  // Compares the exact text: two-space indent, keys in alphabetical order, a null score, and an
  // empty snippet where Brave sent no description.
  EXPECT_EQ(web_->search_web(SearchWebRequest{"x", std::nullopt}, core::CancellationToken::none()),
            R"({
  "count": 2,
  "query": "x",
  "results": [
    {
      "engine": "Brave",
      "score": null,
      "snippet": "about a",
      "title": "A",
      "url": "https://a.test/"
    },
    {
      "engine": "Brave",
      "score": null,
      "snippet": "",
      "title": "B",
      "url": "https://b.test/"
    }
  ],
  "type": "web_search"
})");
}

TEST_F(WebSearchTest, BraveAnswersThatDoNotRead) {
  struct Case {
    const char* body;
    int count;  // -1: unreadable
  };
  // A missing or null web part means no results. Once web is an object, it must hold results and
  // each result needs a title, or the whole answer is a parse error.
  const Case cases[] = {
      {R"({})", 0},
      {R"({"web":null})", 0},
      {R"({"web":{}})", -1},
      {R"({"web":{"results":[{"url":"https://a.test/"}]}})", -1},
      {"not json", -1},
  };
  for (const auto& c : cases) {
    web().set_brave_api_key("tok");
    brave_.answer(200, c.body);
    const json answer = search("x");
    if (c.count >= 0) {
      EXPECT_EQ(answer["count"], c.count) << c.body;
    } else {
      EXPECT_EQ(answer["error"], true) << c.body;
      // Only the start is compared, which leaves the parser's own wording free to change.
      EXPECT_EQ(answer["message"].get<std::string>().rfind("Search failed: Failed to parse Brave response: ", 0), 0u)
          << answer.dump();
    }
  }
}

TEST_F(WebSearchTest, DuckDuckGoFormAndClientIdentity) {
  web();
  search("a+b c&d=é");
  // Must stop the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(ddg_.server().request_count(), 1u);
  const FakeHttpRequest r = ddg_.server().requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/html/");
  // The literal plus becomes %2B and the space becomes +, so the two stay distinct; & and = are
  // escaped so they cannot start a new form field.
  EXPECT_EQ(r.body, "q=a%2Bb+c%26d%3D%C3%A9");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
}

TEST_F(WebSearchTest, DuckDuckGoResultAddresses) {
  struct Case {
    const char* href;
    const char* url;  // empty: the result is skipped
  };
  // Redirect links give up the address in their uddg parameter, percent-decoded, and the parameter
  // ends at the next ampersand. A plus stays a plus, and incomplete or invalid escapes such as %2
  // and %zz are kept as written. %FF decodes to a byte that is not valid UTF-8, so that result is
  // dropped, as is a relative address.
  const Case cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite.test%2Fa%3Fb%3D1&amp;rut=abc", "https://site.test/a?b=1"},
      {"/l/?uddg=https%3A%2F%2Fsite.test%2Fx+y%2", "https://site.test/x+y%2"},
      {"/l/?uddg=https%3A%2F%2Fsite.test%2F%zz", "https://site.test/%zz"},
      {"/l/?uddg=https%3A%2F%2Fsite.test%2F%FF", ""},
      {"https://direct.test/p", "https://direct.test/p"},
      {"/relative/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    web();
    ddg_.answer(200, "<html><body>" + ddg_result(c.href, "Title") + "</body></html>");
    const json answer = search("q");
    if (*c.url == '\0') {
      EXPECT_EQ(answer["count"], 0) << c.href;
    } else {
      ASSERT_EQ(answer["count"], 1) << c.href;
      EXPECT_EQ(answer["results"][0]["url"], c.url);
    }
  }
}

TEST_F(WebSearchTest, DuckDuckGoResultPage) {
  web();
  // Two blocks must be passed over: one without a link and one whose title is only spaces.
  ddg_.answer(200,
              "<html><body>"
              "<div class=\"result\"><span>ad without a link</span></div>" +
                  ddg_result("https://one.test/", "  One <b>bold</b> ", "  first <b>snippet</b> ") +
                  ddg_result("https://empty-title.test/", "  ") + ddg_result("https://two.test/", "Two") +
                  ddg_result("https://three.test/", "Three", "third") + "</body></html>");
  // The limit counts kept results. The skipped blocks use up none of it, so "Two" still gets in
  // and "Three" is cut off.
  const json answer = search("q", 2);
  ASSERT_EQ(answer["count"], 2);
  // Inner tags are dropped but their text is kept, and outer spaces are trimmed.
  EXPECT_EQ(answer["results"][0], (json{{"engine", "DuckDuckGo"},
                                         {"score", nullptr},
                                         {"snippet", "first snippet"},
                                         {"title", "One bold"},
                                         {"url", "https://one.test/"}}));
  EXPECT_EQ(answer["results"][1]["title"], "Two");
  // A result without a snippet gives an empty string, not null.
  EXPECT_EQ(answer["results"][1]["snippet"], "");
  EXPECT_EQ(answer["query"], "q");
  EXPECT_EQ(answer["type"], "web_search");
}

TEST_F(WebSearchTest, ThirtyResultsAtMost) {
  web();
  std::string html = "<html><body>";
  // 35 results are more than either limit tested below, so the page itself never sets the count.
  for (int i = 0; i < 35; ++i) html += ddg_result("https://r" + std::to_string(i) + ".test/", "R");
  ddg_.answer(200, html + "</body></html>");
  // The ceiling of 30 holds whatever the caller asks for. The same page gives 10 when no maximum
  // is set.
  EXPECT_EQ(search("q", 100)["count"], 30);
  EXPECT_EQ(search("q")["count"], 10);
}

TEST_F(WebSearchTest, LoopbackPagesNeedTheSetting) {
  pages_.page("/p", "text/plain", "hello there");
  const std::string url = pages_.url("/p");
  web(false);
  EXPECT_EQ(scrape(url)["message"],
            "Scrape failed: Failed to fetch URL: address 127.0.0.1 of 127.0.0.1 is not allowed");
  // The refusal comes before any connection: the page server saw no request and the connect hook
  // was not called.
  EXPECT_EQ(pages_.server().request_count(), 0u);
  EXPECT_TRUE(connects_.empty());

  // The setting belongs to the client's options, so a new client is built to change it.
  web(true);
  // Here the fields keep the order url, title, content, word_count, unlike the sorted keys of a
  // search answer. Plain text has no title, so it is null.
  EXPECT_EQ(web_->scrape_url(ScrapeUrlRequest{url}, core::CancellationToken::none()),
            "{\n  \"url\": \"" + url + "\",\n  \"title\": null,\n  \"content\": \"hello there\",\n  \"word_count\": 2\n}");
}

TEST_F(WebSearchTest, RedirectsAreFollowedHopByHopAndEachHopChecked) {
  pages_.page("/final", "text/plain", "arrived");
  pages_.redirect("/to-final", "/final");
  pages_.redirect("/to-private", "http://10.0.0.1/admin");
  // The metadata address is written in its IPv4-mapped form, so the check has to look inside the
  // IPv6 literal.
  pages_.redirect("/to-metadata", "http://[::ffff:169.254.169.254]/latest");
  pages_.redirect("/loop", "/loop");
  web(true);
  // The location is a bare path, so this also covers resolving it against the page that
  // redirected.
  EXPECT_EQ(scrape(pages_.url("/to-final"))["content"], "arrived");

  const std::size_t before = pages_.server().request_count();
  // Drops the connections of the first scrape, so the loop below sees only the refused redirects.
  connects_.clear();
  EXPECT_EQ(scrape(pages_.url("/to-private"))["message"],
            "Scrape failed: Failed to fetch URL: address 10.0.0.1 of 10.0.0.1 is not allowed");
  EXPECT_EQ(scrape(pages_.url("/to-metadata"))["message"],
            "Scrape failed: Failed to fetch URL: address ::ffff:169.254.169.254 of ::ffff:169.254.169.254 is not "
            "allowed");
  // Two requests for two scrapes: each redirecting page was fetched once and its target was never
  // contacted.
  EXPECT_EQ(pages_.server().request_count(), before + 2);
  for (const auto& a : connects_) EXPECT_EQ(a, "127.0.0.1");

  // A page that redirects to itself must end in an error and not run forever. The number of hops
  // allowed is not checked here.
  EXPECT_EQ(scrape(pages_.url("/loop"))["message"], "Scrape failed: Failed to fetch URL: too many redirects");
}

TEST_F(WebSearchTest, PageFailures) {
  pages_.page("/pdf", "application/pdf", "%PDF");
  pages_.page("/upper", "TEXT/HTML", "<p>x</p>");
  web(true);
  struct Case {
    std::string url;
    std::string message;
  };
  // Each failure has its own wording: the content type is quoted, an HTTP error names the status
  // and the URL, and a scheme other than http or https is refused as a fetch error.
  const Case cases[] = {
      {pages_.url("/pdf"),
       "Scrape failed: Unsupported content type 'application/pdf'. Only HTML and plain text are supported"},
      {pages_.url("/upper"),
       "Scrape failed: Unsupported content type 'TEXT/HTML'. Only HTML and plain text are supported"},
      {pages_.url("/missing"), "Scrape failed: HTTP 404 Not Found: " + pages_.url("/missing")},
      {"file:///etc/passwd", "Scrape failed: Failed to fetch URL: only http and https addresses can be fetched"},
  };
  for (const auto& c : cases) {
    const json answer = scrape(c.url);
    EXPECT_EQ(answer["error"], true);
    EXPECT_EQ(answer["message"], c.message);
  }
}

TEST_F(WebSearchTest, HtmlPagesGiveTheMainElementsText) {
  struct Case {
    const char* body;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // An article, a main element or an element with role="main" is taken in place of the whole body,
  // so text beside it disappears. Without one, the body is used with script and style contents
  // removed, whatever the case of the tags. The page title is returned separately and must not
  // appear in the content. A bare fragment works like a full page.
  const Case cases[] = {
      {"<html><head><title> The Title </title></head><body><nav>Menu</nav><p>outside</p>"
       "<article><h1>Heading</h1><p>Body text</p></article><footer>Foot</footer></body></html>",
       {"Heading", "Body text"},
       {"Menu", "outside", "Foot", "The Title"}},
      {"<html><body><div>side</div><main><p>in main</p></main></body></html>", {"in main"}, {"side"}},
      {"<html><body><div>side</div><div role=\"main\"><p>role main</p></div></body></html>", {"role main"}, {"side"}},
      {"<html><body><p>just body</p><SCRIPT>var hidden = 1;</SCRIPT></body></html>", {"just body"}, {"hidden"}},
      {"<p>fragment only</p><style>.x{}</style>", {"fragment only"}, {".x"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = "/h" + std::to_string(i++);
    // The charset parameter must not make the content type unsupported.
    pages_.page(path, "text/html; charset=utf-8", c.body);
    web(true);
    const json answer = scrape(pages_.url(path));
    // A failed scrape has no content field; stopping here shows its answer in the output.
    ASSERT_TRUE(answer.contains("content")) << answer.dump();
    const std::string content = answer["content"];
    for (const auto& p : c.present) EXPECT_NE(content.find(p), std::string::npos) << p << " in " << content;
    for (const auto& a : c.absent) EXPECT_EQ(content.find(a), std::string::npos) << a << " in " << content;
    // Three newlines in a row never remain, so there is at most one blank line between blocks.
    EXPECT_EQ(content.find("\n\n\n"), std::string::npos);
  }
  web(true);
  // The title is trimmed, and a page without one gives null. The paths /h0 and /h1 are the first
  // two cases above.
  EXPECT_EQ(scrape(pages_.url("/h0"))["title"], "The Title");
  EXPECT_EQ(scrape(pages_.url("/h1"))["title"], nullptr);
}

TEST_F(WebSearchTest, BodyStopsAtTheCap) {
  pages_.page("/big", "text/plain", std::string(1000, 'a'));
  // A page over the cap is cut, not refused: 1000 bytes come back as the first 100, with no note
  // added.
  web(true, 100);
  EXPECT_EQ(scrape(pages_.url("/big"))["content"], std::string(100, 'a'));
}

// A results page is read no further than the page cap, whatever its size.
TEST_F(WebSearchTest, ResultsPagesStopAtTheCap) {
  const std::string first = ddg_result("https://one.test/", "One");
  std::string page = "<html><body>" + first;
  // Pushes the second result past the cap, which lies only 200 bytes beyond the length of the
  // first.
  page += std::string(4096, ' ');
  page += ddg_result("https://past-the-cap.test/", "Past");
  ddg_.answer(200, page);
  // The 12 bytes of opening tags and the first result fit, followed by 188 of the spaces. The
  // parser then gets a page without closing tags and must still find that result.
  web(true, first.size() + 200);
  const json answer = search("q");
  ASSERT_EQ(answer["count"], 1) << answer.dump();
  EXPECT_EQ(answer["results"][0]["url"], "https://one.test/");
}

// Class names are split at white space characters, never at a byte inside
// a character ("à" is C3 A0, and A0 alone would read as U+00A0).
TEST(HtmlSelect, ClassNamesSplitAtWhiteSpaceCharacters) {
  struct Case {
    const char* classes;
    const char* selector;
    bool found;
  };
  // A compound selector needs all its classes, in any order, and a longer class that merely begins
  // with the name does not match. The literal before "dos" is split in two because the d would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"result results_links", ".result", true},
      {"result results_links", "div.results_links.result", true},
      {"resultado", ".result", false},
      {"\xC3\xA0result", ".result", false},   // one class, "àresult"
      {"result\xC3\xA0", ".result", false},
      {"uno\xC2\xA0" "dos", ".dos", true},  // U+00A0 between
      {"\tuno\n", ".uno", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const std::string html = std::string("<div class=\"") + c.classes + "\">x</div>";
    // The parse tree points into the source text, so html has to stay alive until the output is
    // destroyed.
    GumboOutput* parsed = gumbo_parse(html.c_str());
    // EXPECT and not ASSERT, so that a mismatch still reaches the call that frees the tree.
    EXPECT_EQ(select_first(parsed->root, Selector(c.selector)) != nullptr, c.found);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  }
}

TEST(Truncation, ContentCut) {
  const std::string note = "\n\n[Content truncated at 50000 characters]";
  // 49990 + 1 + 10009 = 60000 bytes, with the newline shortly before the limit. The cut moves back
  // to it, so none of the second line remains.
  std::string with_newline = std::string(49990, 'a') + "\n" + std::string(10009, 'b');
  // The two bytes of é are the 50000th and 50001st, so a cut at 50000 would split it. The limit
  // counts bytes, and the cut steps back to 49999.
  std::string two_byte_at_end = std::string(49999, 'a') + "é" + "tail";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Exactly 50000 bytes pass unchanged and without the note. Text with no newline to fall back on
  // is cut at the limit itself.
  const Case cases[] = {
      {std::string(50000, 'x'), std::string(50000, 'x')},
      {with_newline, std::string(49990, 'a') + note},
      {two_byte_at_end, std::string(49999, 'a') + note},
      {std::string(60000, 'z'), std::string(50000, 'z') + note},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_content(c.text), c.expected);
}

TEST(Truncation, WordCountIncludesTheNote) {
  velmor::testing::FakePages pages;
  pages.page("/long", "text/plain", std::string(49990, 'a') + "\n" + std::string(10009, 'b'));
  WebSearchOptions o;
  // The fake pages are on loopback, and this test builds its client without the fixture's web().
  o.allow_loopback = true;
  WebSearch w(o);
  const json answer = json::parse(w.scrape_url(ScrapeUrlRequest{pages.url("/long")}, core::CancellationToken::none()));
  // The text is cut at its newline, leaving 49990 bytes, and the note adds 41 including its two
  // newlines.
  EXPECT_EQ(answer["content"].get<std::string>().size(), 49990u + 41u);
  // The long run of letters is one word, and the note adds five: "[Content", "truncated", "at",
  // "50000" and "characters]".
  EXPECT_EQ(answer["word_count"], 6);
}

TEST(Boilerplate, RemovalPerTag) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // Tags match in any case and may carry attributes, and the content goes with the tag. An opening
  // without its closing tag stays in the text, but it does not stop the removal of other tags
  // after it. The last row joins into an unclosed opening, so it stays as well.
  const Case cases[] = {
      {"a<script>x</script>b<ScRiPt src=1>y</SCRIPT>c", "abc"},
      {"a<script>x</script>b<script>never closed<style>s</style>", "ab<script>never closed"},
      {"<nav>n</nav><header>h</header><p>k</p><footer>f</footer><aside>s</aside>", "<p>k</p>"},
      {"<noscript>n</noscript><iframe src=x></iframe>keep", "keep"},
      {"<navigation>tag that only starts alike</nav>rest", "rest"},
      // A removal that joins "<scr" and "ipt" makes a new opening, removed in turn.
      {"a<scr<script>x</script>ipt>y</script>b", "ab"},
      {"<SCR<script></script>IPT>unclosed", "<SCRIPT>unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_boilerplate(c.html), c.expected) << c.html;
}

TEST(WebSearchServer, ToolDefinitions) {
  // Compares the tool definitions with a stored JSON file, so a deliberate change to them needs
  // that file updated too.
  golden::expect_golden_definitions(*make_websearch_server(std::make_shared<WebSearch>()),
                                    std::filesystem::path(VELMOR_GOLDEN_DIR) / "websearch.json");
}

}  // namespace
}  // namespace velmor::mcp_servers::websearch
