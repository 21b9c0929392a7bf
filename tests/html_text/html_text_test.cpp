/*
 * Feeds short pieces of HTML to html_to_text and compares the plain text that comes back, first
 * with no width given and then with lines wrapped to a number of characters.
 */
#include "html_text/html_text.h"

#include <gtest/gtest.h>

namespace velmor::html_text {
namespace {

TEST(HtmlTextTest, BlocksLinesAndEntities) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  } cases[] = {
      {"paragraphs and headings", "<h1>Tema 1</h1><p>La   célula\n  es <b>la unidad</b>.</p><p>Fin</p>",
       "Tema 1\nLa célula es la unidad.\nFin"},
      {"entities", "<p>A &amp; B &lt;3&gt; &aacute;rbol&nbsp;&#8364;</p>", "A & B <3> árbol\xC2\xA0€"},
      {"line breaks and list items", "<p>uno<br>dos</p><ul><li>a</li><li>b <i>c</i></li></ul>", "uno\ndos\na\nb c"},
      {"table rows, cells apart", "<table><tr><td>Lunes</td><td>9:00</td></tr><tr><th>Martes</th><td>10:00</td></tr></table>",
       "Lunes 9:00\nMartes 10:00"},
      {"scripts, styles and head left out",
       "<html><head><title>t</title><style>p{}</style></head><body><script>alert(1)</script><p>visible</p></body></html>",
       "visible"},
      {"no empty lines", "<div>\n\n</div><p> </p><div>x</div><p>\n</p>", "x"},
      {"preformatted keeps its lines", "<pre>a  b\n  c</pre>", "a  b\nc"},
      {"blank input", "  \n ", ""},
      {"broken markup", "<p>sin cerrar<div>otro", "sin cerrar\notro"},
  };
  // The case name goes into the failure message, since the cases share this one comparison.
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(HtmlTextTest, WrapWidth) {
  const std::string html = "<p>uno dos tres cuatro cinco</p><p>" + std::string(12, 'x') + " y</p>";
  EXPECT_EQ(html_to_text(html), "uno dos tres cuatro cinco\n" + std::string(12, 'x') + " y");
  // With a width of 10, "uno dos" takes 7 characters and " tres" would make 12, so the line breaks
  // there. The word of 12 x is longer than the width and stays whole on its own line.
  EXPECT_EQ(html_to_text(html, 10), "uno dos\ntres\ncuatro\ncinco\n" + std::string(12, 'x') + "\ny");
  // Counted in characters, not bytes.
  EXPECT_EQ(html_to_text("<p>ááá ééé</p>", 7), "ááá ééé");
}

}  // namespace
}  // namespace velmor::html_text
