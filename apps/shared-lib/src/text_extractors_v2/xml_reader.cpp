/*
 * Wraps libxml2's pull reader so that callers step through an in-memory document node by node.
 * next() moves to a node and the accessors then describe it, so they are meant to be called after
 * next() has returned true. The first parser error is stored, and next() returns it once no
 * further node comes. The two helpers that consume an element stop on its end tag.
 */
#include "text_extractors_v2/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>

namespace velmor::text_extractors_v2 {

namespace {

void init_libxml_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string text_of(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// For strings the caller must free. The Const accessors return memory the reader owns, so those go
// through text_of instead.
std::string take_text(xmlChar* s) {
  std::string out = text_of(s);
  if (s) xmlFree(s);
  return out;
}

}  // namespace

struct XmlReader::Impl {
  xmlTextReaderPtr reader = nullptr;
  std::string error;  // first parser message

  static void on_error(void* arg, xmlErrorPtr err) {
    auto* self = static_cast<Impl*>(arg);
    // Warnings and later errors are ignored, so the message names the place where parsing first
    // went wrong.
    if (err && self->error.empty() && err->level >= XML_ERR_ERROR) {
      std::string msg = err->message ? err->message : "XML error";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      self->error = msg + " (line " + std::to_string(err->line) + ")";
    }
  }
};

XmlReader::XmlReader(std::string_view xml) : impl_(std::make_unique<Impl>()) {
  init_libxml_once();
  // No NOENT (entities stay references), no DTDLOAD/DTDATTR (nothing fetched),
  // NONET for good measure; messages go to our handler, not stderr.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // xmlReaderForMemory takes the size as an int, so a larger value would not survive the cast.
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return;  // next() reports it
  impl_->reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options);
  if (impl_->reader) xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::on_error, impl_.get());
}

XmlReader::~XmlReader() {
  // impl_ is null after a move. A moved-from reader may be destroyed but not read, as the other
  // methods dereference impl_.
  if (impl_ && impl_->reader) xmlFreeTextReader(impl_->reader);
}

XmlReader::XmlReader(XmlReader&& other) noexcept : impl_(std::move(other.impl_)) {
  // The handler's argument is the Impl, which moved with its pointer intact.
}

core::Result<bool> XmlReader::next() {
  if (!impl_->reader) return core::Error("XML reader could not start", core::ErrorKind::Parse);
  const int rc = xmlTextReaderRead(impl_->reader);
  // The parser runs ahead of the reader: nodes built before an error are
  // still handed out, and the error comes when the reader reaches it.
  if (rc == 1) return true;
  // End of input with a stored error is still a failure, so false means the document ended with no
  // error reported.
  if (rc == 0 && impl_->error.empty()) return false;
  return core::Error(impl_->error.empty() ? std::string("malformed XML") : impl_->error, core::ErrorKind::Parse);
}

XmlNode XmlReader::node() const {
  switch (xmlTextReaderNodeType(impl_->reader)) {
    case XML_READER_TYPE_ELEMENT: return XmlNode::StartElement;
    case XML_READER_TYPE_END_ELEMENT: return XmlNode::EndElement;
    case XML_READER_TYPE_TEXT: return XmlNode::Text;
    case XML_READER_TYPE_CDATA: return XmlNode::CData;
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: return XmlNode::Whitespace;
    case XML_READER_TYPE_COMMENT: return XmlNode::Comment;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION: return XmlNode::ProcessingInstruction;
    case XML_READER_TYPE_DOCUMENT_TYPE: return XmlNode::DocumentType;
    case XML_READER_TYPE_ENTITY_REFERENCE: return XmlNode::EntityReference;
    default: return XmlNode::Other;
  }
}

std::string XmlReader::name() const { return text_of(xmlTextReaderConstName(impl_->reader)); }
std::string XmlReader::local_name() const { return text_of(xmlTextReaderConstLocalName(impl_->reader)); }
// True only for a self-closing tag, which has no EndElement node. An open and close pair with
// nothing between is false and does have one, so code that waits for an end tag must ask first.
bool XmlReader::is_empty_element() const { return xmlTextReaderIsEmptyElement(impl_->reader) == 1; }
int XmlReader::depth() const { return xmlTextReaderDepth(impl_->reader); }
std::string XmlReader::value() const { return text_of(xmlTextReaderConstValue(impl_->reader)); }

std::optional<std::string> XmlReader::attribute(std::string_view qualified_name) const {
  const std::string n(qualified_name);
  xmlChar* v = xmlTextReaderGetAttribute(impl_->reader, reinterpret_cast<const xmlChar*>(n.c_str()));
  if (!v) return std::nullopt;
  return take_text(v);
}

std::vector<XmlAttribute> XmlReader::attributes() const {
  std::vector<XmlAttribute> out;
  xmlTextReaderPtr r = impl_->reader;
  if (xmlTextReaderHasAttributes(r) != 1) return out;
  while (xmlTextReaderMoveToNextAttribute(r) == 1)
    out.push_back({text_of(xmlTextReaderConstName(r)), text_of(xmlTextReaderConstValue(r))});
  // Walking the attributes moves the reader off the element; without this step name() and depth()
  // would describe the last attribute.
  xmlTextReaderMoveToElement(r);
  return out;
}

core::Status XmlReader::skip_subtree() {
  if (node() != XmlNode::StartElement || is_empty_element()) return core::ok();
  const int d = depth();
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, next());
    if (!more) return core::Error("document ends inside an element", core::ErrorKind::Parse);
    // Depth tells the right end tag from nested ones of the same name: starting at depth 0, an
    // inner end tag at depth 1 is passed over. The reader stays on the matching tag, so the
    // following next() leaves the element.
    if (node() == XmlNode::EndElement && depth() == d) return core::ok();
  }
}

// Text of nested elements is joined in document order, while comments and entity references add
// nothing. An empty element gives "" without moving the reader.
core::Result<std::string> read_element_text(XmlReader& reader) {
  std::string out;
  if (reader.node() != XmlNode::StartElement || reader.is_empty_element()) return out;
  const int d = reader.depth();
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, reader.next());
    if (!more) return core::Error("document ends inside an element", core::ErrorKind::Parse);
    const XmlNode n = reader.node();
    if (n == XmlNode::EndElement && reader.depth() == d) return out;
    if (n == XmlNode::Text || n == XmlNode::CData || n == XmlNode::Whitespace) out += reader.value();
  }
}

}  // namespace velmor::text_extractors_v2
