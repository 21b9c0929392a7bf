// Page text, previews and the display cleaner of OneNote pages.

#include "core/text.h"
#include "onenote_processor/onenote_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::onenote_processor {
namespace {

// Block elements end a line, list items get no bullet, and an empty paragraph leaves no blank line
// behind.
TEST(OneNoteText, LinesAreTrimmedAndEmptyLinesDropped) {
  EXPECT_EQ(onenote_html_to_text("<html><body><h1>  Plan  </h1>\n\n<p>   uno</p><p></p><div>  dos  </div>"
                                 "<ul><li>tres</li></ul></body></html>"),
            "Plan\nuno\ndos\ntres");
  EXPECT_EQ(onenote_html_to_text(" \n\t "), "");
  EXPECT_EQ(onenote_html_to_text(""), "");
  // No wrapping however long the line.
  const std::string long_line(400, 'a');
  // The result is a single line of 801 characters.
  EXPECT_EQ(onenote_html_to_text("<p>" + long_line + " " + long_line + "</p>"), long_line + " " + long_line);
}

// A text of more than 500 characters is cut to its first 500, then back to the last white space
// among them, and gets three dots. In the 501 case those 500 are 250 x, a space and 249 y, so the
// x part remains.
TEST(OneNoteText, PreviewCutsByCharactersBeforeTheLastSpace) {
  const std::string a499(499, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"exactly 500 stays", std::string(500, 'a'), std::string(500, 'a')},
      {"501 cut before the last space", std::string(250, 'x') + " " + std::string(250, 'y'),
       std::string(250, 'x') + "..."},
      {"no white space keeps 500", std::string(600, 'z'), std::string(500, 'z') + "..."},
      {"trailing spaces trimmed before the dots", a499 + "    " + "b", a499 + "..."},
      // 500 accented letters are 1000 bytes but still fit.
      {"counted in characters", [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\xC3\xA1";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\xC3\xA1";
         return s;
       }()},
      {"accented cut", [] {
         // 301 letters take 602 bytes. Cutting at 500 bytes would end inside this word, while
         // counting characters reaches the space after it.
         std::string s = "\xC3\xA1";
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s + " " + std::string(300, 'o');
       }(),
       [] {
         std::string s = "\xC3\xA1";
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = preview_of_text(c.text);
    EXPECT_EQ(got, c.want);
    // 500 characters of text plus the three dots.
    EXPECT_LE(core::char_count(got), 503u);
  }
  // The preview is the cut made on the converted text, so line breaks between paragraphs survive.
  EXPECT_EQ(onenote_html_to_preview("<p>Hola</p><p>mundo</p>"), "Hola\nmundo");
}

// Tags are matched in either case and their content may run over several lines, as the upper-case
// script and the multi-line title show.
TEST(OneNoteText, DisplayCleanerAppliesEachPattern) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // For absolute placement, position, left and top are replaced together by a relative position.
  // Exactly two line breaks are left as they are.
  const Case cases[] = {
      {"body only", "<html><head><title>T</title></head><body class=\"x\"><p>a</p></body></html>", "<p>a</p>"},
      {"no body: whole text", "<p>a</p><SCRIPT type=\"t\">x\ny</SCRIPT>", "<p>a</p>"},
      {"styles, meta, link, title", "<style>p{}\n</style><META charset=\"u\"><link rel=\"s\"><TITLE>t\n</TITLE><b>k</b>",
       "<b>k</b>"},
      {"data attributes", "<p data-id=\"p:1\" data-tag-x=\"to-do\">x</p>", "<p>x</p>"},
      {"absolute placement", "<div style=\"position:absolute;left:48px;top:120px\">x</div>",
       "<div style=\"position:relative\">x</div>"},
      {"three or more breaks become two", "<p>a</p>\n  \n\t\n\n<p>b</p>\n\n<p>c</p>", "<p>a</p>\n\n<p>b</p>\n\n<p>c</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onenote_clean_html_for_display(c.html), c.want);
  }
}

}  // namespace
}  // namespace velmor::onenote_processor
