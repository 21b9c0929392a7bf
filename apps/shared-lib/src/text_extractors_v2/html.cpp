/*
 * Turns an HTML page into a Markdown document with a marker line, title, metadata, body and link
 * list. The raw text first has its deepest tags removed, which bounds the parser's work, and gumbo
 * then builds a tree from what is left. Separate passes over that tree fetch the metadata, write
 * the body and collect the links; the assembled text is cut to the token limit last. The recursive
 * walk has a depth limit, while the plain text and search passes keep their own stack. Tree nodes
 * belong to the parse result, so pointers to them or their attributes are valid only while it
 * lives.
 */
#include "text_extractors_v2/html.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/truncation.h"

#include <gumbo.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace velmor::text_extractors_v2 {

namespace {

using Node = GumboNode;

// Past this depth an element gives only its text: the walk recurses once
// per level and a page can nest without end.
constexpr int kMaxWalkDepth = 512;

// Template nodes keep their data in the same `v.element` member as ordinary elements, so both can
// be read alike.
bool is_element(const Node* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
bool is_text(const Node* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// Text and comment nodes give UNKNOWN, so callers can compare tags without checking the node type
// first.
GumboTag tag_of(const Node* n) { return is_element(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }

// The node's data is a union, so the type decides which member may be read. The empty vector is
// static because a reference to it is returned.
const GumboVector& children_of(const Node* n) {
  static const GumboVector empty = {nullptr, 0, 0};
  if (n->type == GUMBO_NODE_DOCUMENT) return n->v.document.children;
  if (is_element(n)) return n->v.element.children;
  return empty;
}

const Node* child(const GumboVector& v, unsigned i) { return static_cast<const Node*>(v.data[i]); }

// Null means that the attribute is missing or the node is no element; an attribute without a value
// is an empty string. The pointer belongs to the parse result.
const char* attr(const Node* n, const char* name) {
  if (!is_element(n)) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Text nodes of the subtree in document order, without recursion.
std::string raw_text(const Node* root) {
  std::string out;
  std::vector<std::pair<const Node*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    // `n` and `i` refer into the vector, and a push_back may move its storage. The index is
    // therefore advanced before the push, and neither is used after it.
    auto& [n, i] = stack.back();
    const GumboVector& kids = children_of(n);
    if (i >= kids.length) {
      stack.pop_back();
      continue;
    }
    const Node* c = child(kids, i++);
    if (is_text(c)) out += c->v.text.text;
    else if (is_element(c)) stack.push_back({c, 0});
  }
  return out;
}


bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads at most 32 characters, which is longer than any name in the tables below. A longer name is
// cut the same way in its start and end tags, so the two still match.
std::string lower_name(std::string_view s, std::size_t at) {
  std::string name;
  while (at < s.size() && name.size() < 32) {
    const char c = s[at];
    if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') break;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++at;
  }
  return name;
}

// Elements that never stay open.
bool is_void(std::string_view n) {
  static const std::set<std::string_view> names = {"area", "base", "br",   "col",    "embed", "hr",    "img",
                                                   "image", "input", "keygen", "link", "meta", "param", "source",
                                                   "track", "wbr"};
  return names.contains(n);
}

// Elements whose next sibling of their kind closes them: they cannot nest
// without one of the counted elements between.
bool closes_itself(std::string_view n) {
  static const std::set<std::string_view> names = {"p",  "li", "dt", "dd", "tr", "td",  "th", "option", "optgroup",
                                                   "rb", "rt", "rtc", "rp", "tbody", "thead", "tfoot", "colgroup"};
  return names.contains(n);
}

// HTML elements that end an open SVG or MathML element when they start.
bool breaks_out_of_foreign(std::string_view n) {
  static const std::set<std::string_view> names = {
      "b",  "big", "blockquote", "body", "br", "center", "code", "dd",   "div",  "dl",     "dt",    "em",  "embed",
      "h1", "h2",  "h3",         "h4",   "h5", "h6",     "head", "hr",   "i",    "img",    "li",    "listing",
      "menu", "meta", "nobr",    "ol",   "p",  "pre",    "ruby", "s",    "small", "span",  "strong", "strike",
      "sub", "sup", "table",     "tt",   "u",  "ul",     "var",  "font"};
  return names.contains(n);
}

// Elements whose content is text up to their own end tag.
bool is_raw_text(std::string_view n) {
  return n == "script" || n == "style" || n == "textarea" || n == "title" || n == "xmp" || n == "iframe" ||
         n == "noembed" || n == "noframes" || n == "noscript";
}

// The end of the tag that starts at `at` ('<'): one past its '>', or npos.
std::size_t tag_end(std::string_view s, std::size_t at) {
  // A quote counts only after "=", with at most one blank between, so the apostrophe in `<p
  // don't>` does not hide the ">". In `<a b="x>y">` the quote opens at 5, the ">" at 7 is skipped,
  // the quote closes at 9 and the result is 11.
  char quote = 0;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      if (s[i - 1] == '=' || (i >= 2 && s[i - 1] == ' ' && s[i - 2] == '=')) quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the raw text of `name` ends: at its "</name", or the end of the text.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  // Compares the whole name, so "</scripts>" does not end a script. `name` must already be in
  // lower case. The result points at the "</", leaving the end tag for the caller to handle.
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    if (lower_name(s, i + 2) == name) return i;
  }
  return s.size();
}

void walk(const Node* n, int depth, std::string& out);

// Each text node is trimmed and followed by one blank, so `a<b>b</b>` directly in a div becomes "a
// **b**".
void walk_children(const Node* n, int depth, std::string& out) {
  const GumboVector& kids = children_of(n);
  for (unsigned i = 0; i < kids.length; ++i) {
    const Node* c = child(kids, i);
    if (is_element(c)) {
      walk(c, depth + 1, out);
    } else if (is_text(c)) {
      const std::string_view t = core::trim(c->v.text.text);
      if (!t.empty()) {
        out += t;
        out += ' ';
      }
    }
  }
}

void walk_list(const Node* n, bool ordered, std::string& out) {
  const GumboVector& kids = children_of(n);
  bool any = false;
  unsigned count = 0;
  for (unsigned i = 0; i < kids.length; ++i) {
    const Node* c = child(kids, i);
    if (!is_element(c)) continue;
    // Counted before the tag and text checks, so an empty item still uses up its number: items
    // "a", "" and "c" give "1. a" and "3. c".
    ++count;
    if (tag_of(c) != GUMBO_TAG_LI) continue;
    // An item's text is flattened, so a list nested in it becomes part of the same line.
    const std::string t = element_text(c);
    if (t.empty()) continue;
    out += ordered ? std::to_string(count) + ". " : std::string("- ");
    out += t;
    out += '\n';
    any = true;
  }
  if (any) out += '\n';
}

// Cells "a" and "b" give "| a | b |". A row without td or th cells writes nothing, not even a line
// break.
void walk_row(const Node* tr, std::string& out) {
  const GumboVector& kids = children_of(tr);
  bool any = false;
  for (unsigned i = 0; i < kids.length; ++i) {
    const Node* c = child(kids, i);
    const GumboTag t = tag_of(c);
    if (t != GUMBO_TAG_TD && t != GUMBO_TAG_TH) continue;
    out += "| ";
    out += element_text(c);
    out += ' ';
    any = true;
  }
  if (any) out += "|\n";
}

// Rows come from the table itself or from a thead or tbody directly below it, in document order;
// other children are passed over.
void walk_table(const Node* table, std::string& out) {
  const GumboVector& kids = children_of(table);
  for (unsigned i = 0; i < kids.length; ++i) {
    const Node* c = child(kids, i);
    const GumboTag t = tag_of(c);
    if (t == GUMBO_TAG_TR) {
      walk_row(c, out);
    } else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY) {
      const GumboVector& rows = children_of(c);
      for (unsigned j = 0; j < rows.length; ++j)
        if (tag_of(child(rows, j)) == GUMBO_TAG_TR) walk_row(child(rows, j), out);
    }
  }
  out += '\n';
}

// Containers recurse through walk_children, while headings, paragraphs, list items, cells and
// inline elements take their flattened text. Bold inside a div thus gets its asterisks, but bold
// inside a paragraph gives plain words.
void walk(const Node* n, int depth, std::string& out) {
  // element_text does not recurse, so it can take over at this point however deep the rest goes.
  if (depth > kMaxWalkDepth) {
    const std::string t = element_text(n);
    if (!t.empty()) out += t + " ";
    return;
  }
  const GumboTag tag = tag_of(n);
  switch (tag) {
    case GUMBO_TAG_H1: out += "# " + element_text(n) + "\n\n"; return;
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: {
      // Relies on gumbo numbering H2 to H6 in sequence: H4 is two past H2, so its level is 2 + 2 =
      // 4 and it gets "####".
      const int level = 2 + static_cast<int>(tag - GUMBO_TAG_H2);
      out += std::string(static_cast<std::size_t>(level), '#') + " " + element_text(n) + "\n\n";
      return;
    }
    case GUMBO_TAG_P: {
      const std::string t = element_text(n);
      if (!t.empty()) out += t + "\n\n";
      return;
    }
    case GUMBO_TAG_UL: walk_list(n, false, out); return;
    case GUMBO_TAG_OL: walk_list(n, true, out); return;
    case GUMBO_TAG_A: {
      const char* href = attr(n, "href");
      const std::string t = element_text(n);
      if (!href) {
        out += t;
        return;
      }
      // Fragment and script targets lead nowhere outside the page, so just their text is kept. A
      // link without text adds nothing.
      const std::string_view target(href);
      if (t.empty() || target.starts_with("#") || target.starts_with("javascript:")) out += t;
      else out += "[" + t + "](" + std::string(target) + ")";
      return;
    }
    case GUMBO_TAG_IMG: {
      const char* alt = attr(n, "alt");
      if (alt && *alt) out += "![" + std::string(alt) + "]";
      return;
    }
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B: out += "**" + element_text(n) + "**"; return;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I: out += "*" + element_text(n) + "*"; return;
    case GUMBO_TAG_CODE: out += "`" + element_text(n) + "`"; return;
    case GUMBO_TAG_PRE: {
      const std::string t = element_text(n);
      if (!t.empty()) out += "```\n" + t + "\n```\n\n";
      return;
    }
    case GUMBO_TAG_BLOCKQUOTE: {
      const std::string t = element_text(n);
      if (t.empty()) return;
      std::string quoted = "> ";
      for (char c : t) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
      out += quoted + "\n\n";
      return;
    }
    case GUMBO_TAG_BR: out += "\n"; return;
    case GUMBO_TAG_HR: out += "\n---\n\n"; return;
    case GUMBO_TAG_TABLE: walk_table(n, out); return;
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_PARAM: return;
    default: walk_children(n, depth, out); return;  // containers and every other element
  }
}

// Elements in document order, without recursion.
template <class Visit>
void for_each_element(const Node* root, Visit&& visit) {
  std::vector<std::pair<const Node*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [n, i] = stack.back();
    const GumboVector& kids = children_of(n);
    if (i >= kids.length) {
      stack.pop_back();
      continue;
    }
    const Node* c = child(kids, i++);
    if (!is_element(c)) continue;
    // A false from `visit` ends the whole traversal, not just this branch. The root itself is not
    // visited.
    if (!visit(c)) return;
    // Pushed after the visit, which gives parents before their children; `n` and `i` must not be
    // used past this point.
    stack.push_back({c, 0});
  }
}

// Returns null when nothing matches. With `name_attr` the name attribute must be equal to it,
// including case.
const Node* first_element(const Node* root, GumboTag tag, const char* name_attr = nullptr) {
  const Node* found = nullptr;
  for_each_element(root, [&](const Node* n) {
    if (tag_of(n) != tag) return true;
    if (name_attr) {
      const char* name = attr(n, "name");
      if (!name || std::string_view(name) != name_attr) return true;
    }
    found = n;
    return false;
  });
  return found;
}

// Trims every line, reduces a run of blank lines to one and drops those at the end: "a\n\n\n b
// \n\n" becomes "a\n\nb". The kept lines are views into `content`, copied when they are joined.
std::string tidy_lines(const std::string& content) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view line = core::trim(std::string_view(content).substr(start, end - start));
    start = end + 1;
    if (line.empty() && !kept.empty() && kept.back().empty()) continue;
    kept.push_back(line);
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

struct GumboDeleter {
  // Destroying must use the same allocator as parsing. html_document parses with a copy of the
  // default options that changes just the error limit, so the defaults fit here; a custom
  // allocator there would have to be used here too.
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

// Follows the open elements with a simple stack instead of the full HTML5 rules. With 257 nested
// divs, the first 256 stay and the last start tag becomes a blank; the first end tag then pairs
// with it and becomes a blank as well, and the other 256 end tags empty the stack.
std::string flatten_deep_nesting(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> open;  // never more than kMaxHtmlNesting names
  std::size_t foreign = 0;        // open svg and math elements
  std::size_t beyond = 0;         // start tags taken out and not yet closed
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.compare(lt, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", lt + 4);
      // An unclosed comment runs to the end of the text, so nothing after it is counted as a tag.
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    const bool markup = lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?');
    // A "<" or "</" without a letter after it opens no tag, as in "a < b". One character is
    // passed, so the loop moves on.
    if (!markup && (name_at >= html.size() || !ascii_alpha(html[name_at]))) {
      out += '<';  // a literal "<"
      ++i;
      continue;
    }
    const std::size_t end = tag_end(html, lt);
    if (end == std::string_view::npos) {  // an unfinished tag: the parser drops it
      out.append(html.substr(lt));
      break;
    }
    const std::string_view tag = html.substr(lt, end - lt);
    i = end;
    if (markup) {
      out.append(tag);
      continue;
    }
    const std::string name = lower_name(html, name_at);
    if (closing) {
      // These elements are never put on the stack or counted in `beyond`, so their end tags must
      // change neither.
      if (closes_itself(name)) {
        out.append(tag);
      } else if (beyond > 0) {
        --beyond;
        out += ' ';
      } else {
        // Searches from the innermost element outwards. A match closes everything opened inside it
        // too: with div, span and b open, "</div>" empties the stack. Without a match the stack
        // stays as it is and the parser deals with the stray tag.
        for (std::size_t k = open.size(); k > 0; --k) {
          if (open[k - 1] != name) continue;
          // Keeps `foreign` equal to the number of svg and math names on the stack, so it must run
          // before the resize drops them.
          for (std::size_t j = k - 1; j < open.size(); ++j) foreign -= (open[j] == "svg" || open[j] == "math");
          open.resize(k - 1);
          break;
        }
        out.append(tag);
      }
      continue;
    }
    // Inside SVG or MathML "/>" closes the element; in HTML it does not.
    const bool self_closed = foreign > 0 && tag.ends_with("/>") && !breaks_out_of_foreign(name);
    // These leave nothing on the stack, so they are copied even when the limit has been reached.
    if (is_void(name) || closes_itself(name) || self_closed) {
      out.append(tag);
    } else if (open.size() >= kMaxHtmlNesting) {
      ++beyond;
      out += ' ';
      continue;  // its content, raw or not, stays as text
    } else {
      foreign += (name == "svg" || name == "math");
      open.push_back(name);
      out.append(tag);
    }
    // Everything after this tag is text, with no end tag to look for.
    if (name == "plaintext") {
      out.append(html.substr(i));
      break;
    }
    // Raw content is copied whole because "<" in it starts no element: `a<b` in a script would
    // otherwise count as an open b. The end tag is left for the next round, which takes the name
    // off the stack.
    if (is_raw_text(name)) {
      const std::size_t stop = raw_text_end(html, i, name);
      out.append(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

std::string element_text(const GumboInternalNode* element) { return core::collapse_whitespace(raw_text(element)); }

// The element itself is walked, not just its children, so passing an h1 gives a heading line.
// Blank lines are not tidied here; html_document does that afterwards.
std::string html_to_markdown(const GumboInternalNode* element) {
  std::string out;
  walk(element, 0, out);
  return out;
}

// The value is taken without a check because cancellation is the one error the other overload
// returns, and this token is not meant to be cancelled. Adding another error there means handling
// it here.
ExtractedDocument html_document(std::string_view html, const std::string& name, std::uint64_t max_tokens) {
  return std::move(html_document(html, name, max_tokens, core::CancellationToken::none())).value();
}

core::Result<ExtractedDocument> html_document(std::string_view html, const std::string& name, std::uint64_t max_tokens,
                                              const core::CancellationToken& stop) {
  // Must outlive `parsed`, whose nodes point into this buffer for their original text; the order
  // of declaration ensures that.
  const std::string bounded = flatten_deep_nesting(html);
  if (stop.is_cancelled()) return core::cancelled_error();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 1000;  // a broken page would otherwise record one per tag
  std::unique_ptr<GumboOutput, GumboDeleter> parsed(
      gumbo_parse_with_options(&options, bounded.data(), bounded.size()));
  // The parse cannot be interrupted, so cancellation is looked at before and after it and again
  // between the later steps.
  if (stop.is_cancelled()) return core::cancelled_error();
  const Node* document = parsed->document;

  // A missing tag or content attribute leaves its value unset, and the matching part is then left
  // out of the output.
  std::optional<std::string> title, description, keywords;
  if (const Node* t = first_element(document, GUMBO_TAG_TITLE)) title = std::string(core::trim(raw_text(t)));
  if (const Node* m = first_element(document, GUMBO_TAG_META, "description"))
    if (const char* c = attr(m, "content")) description = std::string(core::trim(c));
  if (const Node* m = first_element(document, GUMBO_TAG_META, "keywords"))
    if (const char* c = attr(m, "content")) keywords = std::string(core::trim(c));

  std::string body_md;
  if (const Node* body = first_element(document, GUMBO_TAG_BODY)) {
    body_md = html_to_markdown(body);
  } else if (parsed->root) {
    // For a page whose tree has no body, such as a frameset page, the elements directly below the
    // root are walked instead.
    const GumboVector& kids = children_of(parsed->root);
    for (unsigned i = 0; i < kids.length; ++i)
      if (is_element(child(kids, i))) body_md += html_to_markdown(child(kids, i));
  }
  if (stop.is_cancelled()) return core::cancelled_error();
  const std::string content_md = tidy_lines(body_md);

  std::vector<std::pair<std::string, std::string>> links;
  std::set<std::string> seen;
  for_each_element(document, [&](const Node* n) {
    if (tag_of(n) != GUMBO_TAG_A) return true;
    const char* href = attr(n, "href");
    if (!href) return true;
    const std::string target(href);
    if (target.empty() || target.starts_with("#") || target.starts_with("javascript:")) return true;
    // A target is listed at most once, in order of first appearance. Returning true in every case
    // keeps the scan going over the whole page.
    if (!seen.insert(target).second) return true;
    std::string t = element_text(n);
    if (!t.empty()) links.emplace_back(std::move(t), target);
    return true;
  });

  if (stop.is_cancelled()) return core::cancelled_error();
  // Measured on the text as given, not on the flattened copy: 1536 bytes read "1.5".
  const std::string size_kb = fmt::format("{:.1f}", static_cast<double>(html.size()) / 1024.0);
  std::string out = marker_line(kFormatPages, "html-extractor-v2", marker_date_now(),
                                ", file=\"" + name + "\", size_kb=" + size_kb);
  out += "\n\n";
  if (title) out += "# " + *title + "\n\n";
  if (description || keywords) {
    out += "## Metadata\n\n";
    if (description) out += "**Descripción:** " + *description + "\n\n";
    if (keywords) out += "**Palabras clave:** " + *keywords + "\n\n";
  }
  if (!content_md.empty()) out += "## Contenido\n\n" + content_md + "\n\n";
  // With more than 20 links the whole section is left out, not shortened to the first 20.
  if (!links.empty() && links.size() <= 20) {
    out += "## Enlaces encontrados\n\n";
    for (const auto& [t, target] : links) out += "- [" + t + "](" + target + ")\n";
  }

  // The cut comes after everything is assembled, so the marker line, title and metadata use up
  // tokens as well. A failed cut is logged, and the document is still returned.
  ExactCut cut = apply_exact_token_cut(std::move(out), max_tokens);
  if (cut.cut_error) logger::warn("html_v2", "Failed to truncate content: " + cut.cut_error->message());
  ExtractedDocument doc;
  doc.metadata.document_type = "HTML Document";
  doc.metadata.title = title;
  doc.metadata.page_count = 1;
  doc.metadata.file_size = html.size();
  doc.metadata.truncated = cut.truncated;
  doc.token_count = cut.token_count;
  doc.method = "html-extractor-v2";
  // The page copies the content, so this has to come before the move into `doc.content`.
  doc.pages.push_back({cut.content, 1, cut.content.size()});
  doc.content = std::move(cut.content);
  return doc;
}

core::Result<ExtractedDocument> extract_html(const std::filesystem::path& path, std::uint64_t max_tokens,
                                             const core::CancellationToken& stop) {
  const std::string name = file_name_or(path, "unknown.html");
  logger::debug("html_v2", "Extracting HTML: " + core::debug_optional(std::optional<std::string>(name)));
  // A file that cannot be read as UTF-8 text ends here with its error, before any parsing.
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  return html_document(text, name, max_tokens, stop);
}

}  // namespace velmor::text_extractors_v2
