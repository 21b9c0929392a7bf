#pragma once
// The few CSS selectors the web tools match on a gumbo tree: a tag name
// ("article"), a class (".result"), an attribute value ("[role=main]"), or a
// tag followed by classes and attribute tests ("a.result__a").

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::websearch {

class Selector {
 public:
  explicit Selector(std::string_view text);
  bool matches(const GumboNode* node) const;

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };
  std::string tag_;  // lower case; empty: any
  std::vector<std::string> classes_;
  std::vector<Attribute> attributes_;
};

// The elements below `root` (not `root` itself) that match, in document order.
std::vector<const GumboNode*> select_all(const GumboNode* root, const Selector& selector);
// The first of them, or null.
const GumboNode* select_first(const GumboNode* root, const Selector& selector);
// Every text below the element, joined as written.
std::string descendant_text(const GumboNode* node);
// The element's value of `name`, or empty.
std::string attribute(const GumboNode* node, const char* name);
// The element as written in `source` (the text the tree was parsed from),
// from its start tag to its end tag or its last descendant.
std::string_view outer_html(const GumboNode* node, std::string_view source);

}  // namespace velmor::mcp_servers::websearch
