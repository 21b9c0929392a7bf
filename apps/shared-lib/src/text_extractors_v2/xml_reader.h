#pragma once
// A pull reader over XML text (libxml2's streaming reader, no tree). Reads
// without network access, without loading external entities or DTDs, and
// without expanding entities that a document declares itself.

#include "core/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::text_extractors_v2 {

enum class XmlNode {
  StartElement,  // also an empty element: see is_empty_element()
  EndElement,
  Text,
  CData,
  Whitespace,  // white space between elements
  Comment,
  ProcessingInstruction,
  DocumentType,
  EntityReference,  // an entity the document declares (never expanded)
  Other,
};

struct XmlAttribute {
  std::string name;  // qualified, as written
  std::string value;
};

class XmlReader {
 public:
  // `xml` must outlive the reader.
  explicit XmlReader(std::string_view xml);
  ~XmlReader();
  XmlReader(XmlReader&&) noexcept;
  XmlReader& operator=(XmlReader&&) = delete;
  XmlReader(const XmlReader&) = delete;

  // Moves to the next node: false at the end of the document, an error
  // (Parse) with the parser's message when the text is not well-formed.
  core::Result<bool> next();

  XmlNode node() const;
  // The qualified name as written ("w:p"), and the part after the prefix.
  std::string name() const;
  std::string local_name() const;
  bool is_empty_element() const;
  // Depth of the current node (the root element is 0).
  int depth() const;
  // Text, CDATA, white space and comment content (entities decoded).
  std::string value() const;
  // The value of the attribute with this qualified name on the current element.
  std::optional<std::string> attribute(std::string_view qualified_name) const;
  // All attributes of the current element in document order (namespace
  // declarations included).
  std::vector<XmlAttribute> attributes() const;

  // Skips the current element's subtree: the reader then stands on its end
  // (nothing happens for an empty element).
  core::Status skip_subtree();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of every Text and CDATA node inside the current element, joined;
// the reader ends on the element's end. For small elements such as a shared
// string or a cell value.
core::Result<std::string> read_element_text(XmlReader& reader);

}  // namespace velmor::text_extractors_v2
