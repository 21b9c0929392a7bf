/*
 * Reads text parts and document properties out of an Office package and formats small strings for
 * its readers. Both reading functions check that a part is valid UTF-8 before using it and put the
 * part's name in their errors. They differ on a missing part: the properties treat it as empty,
 * while the general reader reports an error.
 */
#include "text_extractors_v2/office_common.h"

#include "core/text.h"
#include "text_extractors_v2/xml_reader.h"

#include <fmt/format.h>

namespace velmor::text_extractors_v2 {

core::Result<std::string> read_zip_entry_text(const ZipArchive& zip, std::string_view name) {
  auto bytes = zip.read(name);
  if (!bytes.ok()) return bytes.error().prefixed(fmt::format("Failed to read {}", name));
  if (!core::is_valid_utf8(*bytes))
    return core::Error(fmt::format("Failed to read {}: stream did not contain valid UTF-8", name),
                       core::ErrorKind::Parse);
  return std::move(bytes).value();
}

core::Result<CoreProperties> read_core_properties(const ZipArchive& zip) {
  CoreProperties props;
  constexpr std::string_view kPart = "docProps/core.xml";
  // Returned as success, so a package without this part can still be extracted.
  if (!zip.contains(kPart)) return props;
  auto bytes = zip.read(kPart);
  if (!bytes.ok()) return bytes.error().prefixed("Failed to read core.xml");
  if (!core::is_valid_utf8(*bytes))
    return core::Error("Failed to read core.xml: stream did not contain valid UTF-8", core::ErrorKind::Parse);

  XmlReader reader(*bytes);
  std::string last_start;
  while (true) {
    auto more = reader.next();
    // The end of the XML and a fault in it both stop the loop, keeping the properties found so
    // far.
    if (!more.ok() || !*more) break;
    if (reader.node() == XmlNode::StartElement) {
      // The name is not cleared at end tags. Blank text between elements is dropped below, so it
      // cannot overwrite the property just read.
      if (!reader.is_empty_element()) last_start = reader.name();
      continue;
    }
    if (reader.node() != XmlNode::Text && reader.node() != XmlNode::CData) continue;
    const std::string text(core::trim(reader.value()));
    if (text.empty()) continue;
    std::optional<std::string>* slot = nullptr;
    // Names are compared with their prefixes as written; namespaces are not resolved.
    if (last_start == "dc:title") slot = &props.title;
    else if (last_start == "dc:creator") slot = &props.author;
    else if (last_start == "dc:subject") slot = &props.subject;
    else if (last_start == "cp:keywords") slot = &props.keywords;
    else if (last_start == "dcterms:created") slot = &props.created;
    else if (last_start == "dcterms:modified") slot = &props.modified;
    // A later text for the same property replaces the earlier one.
    if (slot) *slot = text;
  }
  return props;
}

std::string format_page_heading(std::uint64_t page_number) { return fmt::format("### Página {}\n\n", page_number); }

std::string log_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path such as "dir/" has an empty file name, and a name that is not UTF-8 would put broken
  // bytes in the log; both read "None".
  return name.empty() || !core::is_valid_utf8(name) ? std::string("None") : name;
}

}  // namespace velmor::text_extractors_v2
