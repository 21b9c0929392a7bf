/*
 * Tests the HTML path at two levels: flatten_deep_nesting, which bounds how deep tags may nest,
 * and html_document, which turns a page into Markdown. Most tests pass strings straight in; a few
 * write files and go through the extension dispatch or the task pool. Together they fix the exact
 * Markdown of a mixed page, the edge cases, the token cut, the behaviour at great depth, and
 * cancellation, where html_document takes a token and returns a result that can fail.
 */
#include "text_extractors_v2/html.h"

#include "text_extractors_v2/extract.h"
#include "text_extractors_v2/temp_dir.h"
#include "text_extractors_v2/tokenizer.h"

#include "support/time_limit.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;
using velmor::testing::TempDir;

namespace {

// Everything after the marker line and its blank line.
std::string body(const std::string& content) { return content.substr(content.find("\n\n") + 2); }

TEST(Html, PageGolden) {
  const std::string html =
      "<!DOCTYPE html><html><head><title>  Guía  </title>"
      "<meta name='description' content=' Una página '><meta name='keywords' content='a, b'>"
      "<style>p{}</style></head><body>"
      "<h1>Título <em>uno</em></h1><h3>Sub</h3>"
      "<p>Texto   con\n espacios y <a href='https://x.test/a'>un enlace</a>.</p><p>   </p>"
      "<ul><li>uno</li><li><ul><li>anidado</li></ul></li><li></li></ul>"
      "<ol><li>a</li><span>no</span><li>b</li></ol>"
      "<pre>línea 1\n   línea 2</pre><blockquote>cita</blockquote>"
      "<div>suelto <b>negrita</b> <code>x()</code> <img src='i.png'><img alt='foto' src='j.png'></div>"
      "<table><tr><td>a</td><td>b</td></tr><tr></tr><thead><tr><th>h</th></tr></thead></table>"
      "<script>var x;</script><hr><a href='#top'>arriba</a> <a href='javascript:void(0)'>js</a>"
      "<a href='https://x.test/a'>otra vez</a><a href='https://x.test/b'></a><a href='https://x.test/b'>tarde</a>"
      "<a>sin destino</a></body></html>";
  const auto doc = tx::html_document(html, "page.html", 0);
  // Some results here are easy to take for mistakes. The span between the list items uses up
  // number 2, so b is 3. The nested list comes out flat, and empty items, rows and paragraphs
  // vanish. Line breaks inside pre collapse to a blank. A link in a paragraph shows only its text,
  // one outside becomes a Markdown link, and "#top" and "javascript:" targets leave just the text.
  // The closing list names the first address once, under its first text; the second, whose first
  // anchor is empty, is not listed.
  EXPECT_EQ(body(doc.content),
            "# Guía\n\n"
            "## Metadata\n\n**Descripción:** Una página\n\n**Palabras clave:** a, b\n\n"
            "## Contenido\n\n"
            "# Título uno\n\n"
            "### Sub\n\n"
            "Texto con espacios y un enlace.\n\n"
            "- uno\n- anidado\n\n"
            "1. a\n3. b\n\n"
            "```\nlínea 1 línea 2\n```\n\n"
            "> cita\n\n"
            "suelto **negrita**`x()`![foto]| a | b |\n| h |\n\n"
            "---\n\n"
            "arribajs[otra vez](https://x.test/a)[tarde](https://x.test/b)sin destino\n\n"
            "## Enlaces encontrados\n\n"
            "- [un enlace](https://x.test/a)\n");
  const auto first = doc.content.substr(0, doc.content.find('\n'));
  EXPECT_TRUE(first.starts_with("<!-- Velmor-data: format=markdown-with-pages, method=html-extractor-v2, date="));
  // The expected size is built by hand with one decimal: 1500 bytes would give 15000 / 1024 = 14,
  // so "1." and "4". The whole part can only be 0 or 1, so the sample page has to stay under 2048
  // bytes.
  EXPECT_TRUE(first.ends_with(", file=\"page.html\", size_kb=" + std::string(html.size() < 1024 ? "0." : "1.") +
                              std::to_string((html.size() * 10 / 1024) % 10) + " -->"))
      << first;
  EXPECT_EQ(doc.content.substr(first.size(), 2), "\n\n");
  EXPECT_EQ(doc.method, "html-extractor-v2");
  EXPECT_EQ(doc.metadata.document_type, "HTML Document");
  EXPECT_EQ(doc.metadata.title, "Guía");
  EXPECT_EQ(doc.metadata.page_count, 1u);
  EXPECT_EQ(doc.metadata.file_size, html.size());
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_EQ(doc.pages[0].text, doc.content);
  EXPECT_EQ(doc.token_count, tx::count_tokens(doc.content));
}

TEST(Html, EdgeCases) {
  std::string links21;
  for (int i = 0; i < 21; ++i) links21 += "<a href='https://x.test/" + std::to_string(i) + "'>l" + std::to_string(i) + "</a>";
  std::string links20;
  // Twenty links are the most that still get a links section; one more and it is left out.
  for (int i = 0; i < 20; ++i) links20 += "<a href='https://x.test/" + std::to_string(i) + "'>l" + std::to_string(i) + "</a>";
  struct Case {
    const char* name;
    std::string html;
    std::string want;  // the content after the marker
  };
  // A missing title gives no heading, but an empty one still gives a bare "# ". The empty page has
  // nothing after the marker, not even the content heading.
  const Case cases[] = {
      {"a table without tbody", "<table><tr><td>a</td><td>b</td></tr></table>", "## Contenido\n\n| a | b |\n\n"},
      {"no title element: no heading", "<p>x</p>", "## Contenido\n\nx\n\n"},
      {"an empty title element", "<title></title><p>x</p>", "# \n\n## Contenido\n\nx\n\n"},
      {"three empty lines become one", "<p>a</p><br><br><br><br><p>b</p>", "## Contenido\n\na\n\nb\n\n"},
      {"21 distinct links: no links section", links21, "## Contenido\n\n" + [&] {
         // Builds the expected run of inline links, which follow each other without a blank
         // because the page has none between them.
         std::string s;
         for (int i = 0; i < 21; ++i) s += "[l" + std::to_string(i) + "](https://x.test/" + std::to_string(i) + ")";
         return s;
       }() + "\n\n"},
      {"an empty page", "", ""},
      {"headings of every level", "<h2>b</h2><h6>f</h6><h1></h1>", "## Contenido\n\n## b\n\n###### f\n\n#\n\n"},
  };
  for (const auto& c : cases) {
    const auto doc = tx::html_document(c.html, "p.html", 0);
    EXPECT_EQ(body(doc.content), c.want) << c.name;
  }
  const auto twenty = tx::html_document(links20, "p.html", 0);
  EXPECT_NE(twenty.content.find("## Enlaces encontrados\n\n- [l0](https://x.test/0)\n"), std::string::npos);
  EXPECT_TRUE(twenty.content.ends_with("- [l19](https://x.test/19)\n"));
}

TEST(Html, ExactTokenCutAndFileBranch) {
  TempDir dir;
  std::string html = "<title>t</title><p>";
  for (int i = 0; i < 3000; ++i) html += " palabra";
  html += "</p>";
  // The capital extension and the accent check that dispatch ignores case and that the marker
  // keeps the file name as written.
  const auto path = dir.write("Página.HTM", html);
  const auto doc = tx::extract_by_extension(path, 1000);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->token_count, 1000u);
  EXPECT_TRUE(doc->metadata.truncated);
  EXPECT_EQ(doc->metadata.file_size, html.size());
  EXPECT_NE(doc->content.find(", file=\"Página.HTM\", size_kb="), std::string::npos);

  const auto whole = tx::extract_by_extension(path, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->metadata.truncated);
  EXPECT_TRUE(whole->content.ends_with("palabra\n\n"));

  // The byte \xf1 followed by "o" is not valid UTF-8, so the file is refused, not repaired.
  EXPECT_FALSE(tx::extract_by_extension(dir.write("latin1.html", "<p>ni\xf1o</p>"), 0).ok());
  // Nesting deeper than the walk goes still gives the text.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "<div>";
    return s + "fondo";
  }();
  const auto nested = tx::html_document(deep, "deep.html", 0);
  EXPECT_NE(nested.content.find("fondo"), std::string::npos);
}

}  // namespace

namespace {

// Only opening tags are repeated; a caller that wants closing tags puts them into inner. The
// reserve avoids repeated copying when there are half a million levels.
std::string nested(const std::string& open, int levels, const std::string& inner) {
  std::string s;
  s.reserve(open.size() * static_cast<std::size_t>(levels) + inner.size());
  for (int i = 0; i < levels; ++i) s += open;
  return s + inner;
}

TEST(Html, DeepNestingKeepsItsTextAndShallowMarkup) {
  const std::size_t cap = tx::kMaxHtmlNesting;
  struct Case {
    std::string name;
    std::string html;
    std::string expected;
  };
  // In the second case two i tags exceed the cap. Each becomes one blank, and so do the two
  // closing tags that belong to them, which leaves the third closing tag to match an element that
  // was kept. In the third case each p closes the one before it, so 1000 of them never get deep
  // and stay as they are. The last case shows that void elements, a ">" inside quotes and a lone
  // "<" do not upset the count.
  const std::vector<Case> cases = {
      {"shallow page unchanged", "<div><p>a<b>b</b></p><!-- <div> --><script>if (a<b) {}</script></div>",
       "<div><p>a<b>b</b></p><!-- <div> --><script>if (a<b) {}</script></div>"},
      {"tags past the cap become blanks", nested("<i>", static_cast<int>(cap) + 2, "x</i></i></i>"),
       nested("<i>", static_cast<int>(cap), "  x  </i>")},
      {"paragraphs and items close each other", nested("<p>", 1000, "x"), nested("<p>", 1000, "x")},
      {"void and literal", "<br><img src='a>b'> 1 < 2", "<br><img src='a>b'> 1 < 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx::flatten_deep_nesting(c.html), c.expected);
  }
  // Closing a deep element returns to the shallow markup.
  std::string closers;
  // As many closing tags as opening ones, so the heading after them stands at the top level again
  // and must still be seen as a heading.
  for (int i = 0; i < 300; ++i) closers += "</div>";
  const auto doc = tx::html_document(nested("<div>", 300, "hondo") + closers + "<h1>Arriba</h1>", "d.html", 0);
  EXPECT_NE(doc.content.find("hondo"), std::string::npos);
  EXPECT_NE(doc.content.find("# Arriba"), std::string::npos) << doc.content.substr(0, 400);
  // Many self-closed SVG elements do not count as open ones.
  std::string svg = "<svg>";
  for (int i = 0; i < 1000; ++i) svg += "<path d='M0'/>";
  svg += "</svg><h2>Tras</h2>";
  EXPECT_NE(tx::html_document(svg, "s.html", 0).content.find("## Tras"), std::string::npos);
}

TEST(Html, HalfAMillionNestedElementsEndInTime) {
  // Before the cap the parser's work grew with the square of the depth.
  for (const std::string open : {"<div>", "<b>", "<span><em>"}) {
    SCOPED_TRACE(open);
    // The third pattern opens two elements per level, so that page reaches a million.
    const std::string page = nested(open, 500000, "fondo");
    // within gives back an empty optional when the time runs out, so a parse that takes too long
    // shows as a failed check.
    const auto doc = velmor::testing::within(std::chrono::seconds(60),
                                             [&page] { return tx::html_document(page, "deep.html", 0); });
    ASSERT_TRUE(doc.has_value()) << "extraction did not end";
    EXPECT_NE(doc->content.find("fondo"), std::string::npos);
  }
}

TEST(Html, CancelledExtractionEndsWithoutADocument) {
  // The token is cancelled before the call, so even a tiny page must end as Cancelled and the
  // outcome does not depend on speed.
  velmor::core::CancellationToken stop;
  stop.cancel();
  const auto doc = tx::html_document("<p>texto</p>", "c.html", 0, stop);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind(), velmor::core::ErrorKind::Cancelled);

  TempDir dir;
  const auto path = dir.write("big.html", nested("<div>", 100000, "x"));
  velmor::core::CancellationToken run;
  run.cancel();
  // The same rule through the pool: the caller must get the Cancelled kind itself, not some
  // general failure.
  const auto waited = tx::extract_document_v2(path, tx::ExtractionOptions{0}, velmor::core::default_task_pool(), run);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), velmor::core::ErrorKind::Cancelled);
}

}  // namespace
