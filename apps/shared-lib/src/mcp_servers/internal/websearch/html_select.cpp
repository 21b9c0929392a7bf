/*
 * Matches simple CSS selectors against a gumbo parse tree and reads text, attribute values and
 * source ranges from the nodes found. A Selector parses its text once, in the constructor;
 * select_all and select_first then test it on the elements that walk reaches, parents before
 * children. The nodes returned are borrowed from the tree, so the gumbo output must outlive them.
 * outer_html also needs the very buffer that was parsed, because it turns gumbo's pointers into
 * offsets in it.
 */
#include "mcp_servers/internal/websearch/html_select.h"

#include "core/text.h"

#include <algorithm>
#include <functional>

namespace velmor::mcp_servers::websearch {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Visits elements and templates depth first, each before its children. A false from `visit` ends
// only the loop it was called from: the outer levels go on to their next sibling, so a visitor
// that wants to stop must keep answering false.
void walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& visit) {
  // `type` decides which member of the union `v` is valid, so text and comment nodes must leave
  // before any children are read.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT)
    return;
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
      if (!visit(child)) return;
      walk(child, visit);
    }
  }
}

// Recurses in document order; comments and other node types add nothing.
void collect_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
}

// The byte range of the node's own text in `source`, widened by its descendants.
void extent(const GumboNode* node, const char* base, std::size_t size, std::size_t& lo, std::size_t& hi) {
  // Tags the parser supplied itself have an empty piece, and a piece outside the buffer has no
  // offset in it; both are passed over. For "<p>hi</p>" starting at offset 10 the pieces cover
  // 10-13, 13-15 and 15-19, giving lo 10 and hi 19.
  auto take = [&](const GumboStringPiece& piece) {
    if (piece.length == 0 || piece.data < base || piece.data + piece.length > base + size) return;
    lo = std::min(lo, static_cast<std::size_t>(piece.data - base));
    hi = std::max(hi, static_cast<std::size_t>(piece.data - base) + piece.length);
  };
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
    take(node->v.element.original_tag);
    take(node->v.element.original_end_tag);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
      extent(static_cast<const GumboNode*>(children.data[i]), base, size, lo, hi);
  } else if (node->type != GUMBO_NODE_DOCUMENT) {
    take(node->v.text.original_text);
  }
}

}  // namespace

// Splits the text into parts that must all hold: "a.result__a" gives the tag "a" and the class
// "result__a", "[role=main]" gives no tag and one attribute test. Tag and attribute names are
// lowered, class names keep their case.
Selector::Selector(std::string_view text) {
  std::size_t i = 0;
  auto name = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  tag_ = core::to_ascii_lower(name());
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      classes_.push_back(name());
    } else if (text[i] == '[') {
      ++i;
      Attribute a;
      a.name = core::to_ascii_lower(name());
      if (i < text.size() && text[i] == '=') {
        ++i;
        const std::size_t close = text.find(']', i);
        // Without a closing bracket the value runs to the end of the text.
        std::string_view v = text.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i);
        // Quotes come off only as a matching pair; the size test keeps a lone quote from counting
        // as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        a.value = std::string(v);
        i = close == std::string_view::npos ? text.size() : close;
      }
      if (i < text.size() && text[i] == ']') ++i;
      attributes_.push_back(std::move(a));
    } else {
      // Skipping a byte no rule takes keeps the loop moving to the end.
      ++i;
    }
  }
}

bool Selector::matches(const GumboNode* node) const {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
  if (!tag_.empty()) {
    // Gumbo has no name for tags it doesn't know, so theirs is read from the source text below.
    const char* name = gumbo_normalized_tagname(node->v.element.tag);
    std::string actual = name && *name ? std::string(name) : std::string();
    if (actual.empty()) {
      // A copy, because the call below narrows the piece it is given to the bare name.
      GumboStringPiece original = node->v.element.original_tag;
      gumbo_tag_from_original_text(&original);
      actual = core::to_ascii_lower(std::string_view(original.data, original.length));
    }
    if (actual != tag_) return false;
  }
  if (!classes_.empty()) {
    const GumboAttribute* cls = gumbo_get_attribute(&node->v.element.attributes, "class");
    if (cls == nullptr) return false;
    // Whole names are compared: "result" is not found in a class list holding only "result__a".
    const std::vector<std::string_view> names = core::split_whitespace(cls->value);
    for (const auto& wanted : classes_)
      if (std::find(names.begin(), names.end(), wanted) == names.end()) return false;
  }
  for (const auto& a : attributes_) {
    const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, a.name.c_str());
    if (attr == nullptr) return false;
    // An empty wanted value tests only that the attribute is present.
    if (!a.value.empty() && a.value != attr->value) return false;
  }
  return true;
}

std::vector<const GumboNode*> select_all(const GumboNode* root, const Selector& selector) {
  std::vector<const GumboNode*> out;
  walk(root, [&](const GumboNode* n) {
    if (selector.matches(n)) out.push_back(n);
    return true;
  });
  return out;
}

const GumboNode* select_first(const GumboNode* root, const Selector& selector) {
  const GumboNode* found = nullptr;
  // `walk` goes on into children after a visit; the flag stops it at the first match.
  walk(root, [&](const GumboNode* n) {
    // Outer levels may still visit a sibling after the match, so the null test keeps the first one
    // from being replaced.
    if (found == nullptr && selector.matches(n)) found = n;
    return found == nullptr;
  });
  return found;
}

std::string descendant_text(const GumboNode* node) {
  std::string out;
  collect_text(node, out);
  return out;
}

std::string attribute(const GumboNode* node, const char* name) {
  // An absent attribute and an empty one give the same answer.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return {};
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? std::string(a->value) : std::string();
}

std::string_view outer_html(const GumboNode* node, std::string_view source) {
  // Starting with lo at the end and hi at zero makes a node without any usable piece come out as
  // an empty range.
  std::size_t lo = source.size();
  std::size_t hi = 0;
  extent(node, source.data(), source.size(), lo, hi);
  if (lo >= hi) return {};
  return source.substr(lo, hi - lo);
}

}  // namespace velmor::mcp_servers::websearch
