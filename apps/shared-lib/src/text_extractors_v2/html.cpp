#include "text_extractors_v2/html.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/truncation.h"

#include <gumbo.h>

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

bool is_element(const Node* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
bool is_text(const Node* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

GumboTag tag_of(const Node* n) { return is_element(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }

const GumboVector& children_of(const Node* n) {
  static const GumboVector empty = {nullptr, 0, 0};
  if (n->type == GUMBO_NODE_DOCUMENT) return n->v.document.children;
  if (is_element(n)) return n->v.element.children;
  return empty;
}

const Node* child(const GumboVector& v, unsigned i) { return static_cast<const Node*>(v.data[i]); }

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

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Char c = core::decode_utf8(s, i);
    if (core::is_unicode_whitespace(c.cp)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

void walk(const Node* n, int depth, std::string& out);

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
    ++count;
    if (tag_of(c) != GUMBO_TAG_LI) continue;
    const std::string t = element_text(c);
    if (t.empty()) continue;
    out += ordered ? std::to_string(count) + ". " : std::string("- ");
    out += t;
    out += '\n';
    any = true;
  }
  if (any) out += '\n';
}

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

void walk(const Node* n, int depth, std::string& out) {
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
    if (!visit(c)) return;
    stack.push_back({c, 0});
  }
}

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
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

std::string element_text(const GumboInternalNode* element) { return collapse_white_space(raw_text(element)); }

std::string html_to_markdown(const GumboInternalNode* element) {
  std::string out;
  walk(element, 0, out);
  return out;
}

ExtractedDocument html_document(std::string_view html, const std::string& name, std::uint64_t max_tokens) {
  std::unique_ptr<GumboOutput, GumboDeleter> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  const Node* document = parsed->document;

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
    const GumboVector& kids = children_of(parsed->root);
    for (unsigned i = 0; i < kids.length; ++i)
      if (is_element(child(kids, i))) body_md += html_to_markdown(child(kids, i));
  }
  const std::string content_md = tidy_lines(body_md);

  std::vector<std::pair<std::string, std::string>> links;
  std::set<std::string> seen;
  for_each_element(document, [&](const Node* n) {
    if (tag_of(n) != GUMBO_TAG_A) return true;
    const char* href = attr(n, "href");
    if (!href) return true;
    const std::string target(href);
    if (target.empty() || target.starts_with("#") || target.starts_with("javascript:")) return true;
    if (!seen.insert(target).second) return true;
    std::string t = element_text(n);
    if (!t.empty()) links.emplace_back(std::move(t), target);
    return true;
  });

  char size_kb[64];
  std::snprintf(size_kb, sizeof size_kb, "%.1f", static_cast<double>(html.size()) / 1024.0);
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
  if (!links.empty() && links.size() <= 20) {
    out += "## Enlaces encontrados\n\n";
    for (const auto& [t, target] : links) out += "- [" + t + "](" + target + ")\n";
  }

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
  doc.pages.push_back({cut.content, 1, cut.content.size()});
  doc.content = std::move(cut.content);
  return doc;
}

core::Result<ExtractedDocument> extract_html(const std::filesystem::path& path, std::uint64_t max_tokens) {
  const std::string name = file_name_or(path, "unknown.html");
  logger::debug("html_v2", "Extracting HTML: " + core::debug_optional(std::optional<std::string>(name)));
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  return html_document(text, name, max_tokens);
}

}  // namespace velmor::text_extractors_v2
