/*
 * Turns HTML into plain text lines by parsing it with Gumbo and walking the tree depth-first.
 * walk() decides from each tag where a line ends and which subtrees are dropped, and feeds the
 * text to a Writer, which collapses white space and keeps only non-empty lines. html_to_text()
 * owns the parse tree for the length of the walk, then wraps the lines if asked and joins them.
 */
#include "html_text/html_text.h"

#include "core/text.h"

#include <gumbo.h>

#include <memory>
#include <vector>

namespace velmor::html_text {

namespace {

// A tag listed here drops its whole subtree, text included, because walk() returns before reaching
// the children.
bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SVG:
      return true;
    default:
      return false;
  }
}

// These tags end the line both before and after their content. TD and TH are missing on purpose of
// layout: walk() only spaces them apart, so a row stays on one line.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HR: case GUMBO_TAG_HTML: case GUMBO_TAG_LI: case GUMBO_TAG_MAIN: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
    case GUMBO_TAG_UL: case GUMBO_TAG_TITLE:
      return true;
    default:
      return false;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds one line at a time. White space is not written when met but noted in pending_space_, and
// a single space goes out only once another character follows. So "a", " \n " and "b" from three
// text nodes give "a b", with no space at either end of a line.
class Writer {
 public:
  // Ends the line being built, if it holds anything.
  void break_line() {
    // Trimming applies to preformatted lines as well, so their indentation is not kept.
    const std::string_view line = core::trim(current_);
    if (!line.empty()) lines_.emplace_back(line);
    current_.clear();
    pending_space_ = false;
  }

  void text(std::string_view t, bool preformatted) {
    // Line feeds end the line and carriage returns are dropped, so CRLF counts as one break; inner
    // runs of spaces stay as they are.
    if (preformatted) {
      for (char c : t) {
        if (c == '\n') break_line();
        else if (c != '\r') current_ += c;
      }
      return;
    }
    for (char c : t) {
      if (is_space(c)) {
        // White space at the start of a line is forgotten, since nothing has been written yet.
        pending_space_ = !current_.empty();
        continue;
      }
      if (pending_space_) current_ += ' ';
      pending_space_ = false;
      current_ += c;
    }
  }

  // Cells of a row stay on one line, apart.
  void separate() { pending_space_ = !current_.empty(); }

  std::vector<std::string> finish() {
    // The last line may have no block end after it, so it is closed here. The lines are then moved
    // out, which leaves the writer used up.
    break_line();
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  std::string current_;
  bool pending_space_ = false;
};

void walk(const GumboNode* node, Writer& out, bool preformatted) {
  // White-space nodes count too: without them the words in "<b>a</b> <b>b</b>" would run together.
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
    out.text(node->v.text.text, preformatted);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) return;
  // Gumbo keeps a node's data in a union, so a document's children must be read from v.document
  // and not from v.element.
  if (node->type == GUMBO_NODE_DOCUMENT) {
    for (unsigned i = 0; i < node->v.document.children.length; ++i)
      walk(static_cast<const GumboNode*>(node->v.document.children.data[i]), out, preformatted);
    return;
  }
  const GumboElement& element = node->v.element;
  if (is_skipped(element.tag)) return;
  if (element.tag == GUMBO_TAG_BR) {
    out.break_line();
    return;
  }
  const bool block = is_block(element.tag);
  // Handed down to the children, so text inside a nested tag of a PRE keeps its line breaks.
  const bool pre = preformatted || element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_TEXTAREA;
  if (block) out.break_line();
  if (element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) out.separate();
  for (unsigned i = 0; i < element.children.length; ++i)
    walk(static_cast<const GumboNode*>(element.children.data[i]), out, pre);
  if (element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) out.separate();
  if (block) out.break_line();
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "año"
  // has four bytes and counts as three.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void wrap_into(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string current;
  std::size_t current_chars = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j == i) break;
    const std::string_view word = line.substr(i, j - i);
    const std::size_t chars = char_count(word);
    // The 1 is the joining space. At width 10, "hello big world" gives 5 + 1 + 3 = 9, which fits,
    // then 9 + 1 + 5 = 15, so "world" starts a new line. Testing current_chars first keeps an
    // overlong word from pushing an empty line.
    if (current_chars > 0 && current_chars + 1 + chars > width) {
      out.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
    if (current_chars > 0) {
      current += ' ';
      ++current_chars;
    }
    current += word;
    current_chars += chars;
    i = j;
  }
  if (!current.empty()) out.push_back(std::move(current));
}

}  // namespace

std::string html_to_text(std::string_view html, std::optional<std::size_t> wrap_width) {
  // The custom deleter frees the tree with the same options it was parsed with, on every way out
  // of the function.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  Writer writer;
  if (parsed) walk(parsed->document, writer, false);
  std::vector<std::string> lines = writer.finish();
  // A width of 0 means no wrapping, the same as none.
  if (wrap_width && *wrap_width > 0) {
    std::vector<std::string> wrapped;
    for (const auto& line : lines) wrap_into(line, *wrap_width, wrapped);
    lines = std::move(wrapped);
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace velmor::html_text
