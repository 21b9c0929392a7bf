/*
 * Builds the XML of Word, PowerPoint and Excel parts by joining strings. The builders nest: wp
 * goes into the body of docx_package, ap into text_shape and then slide_xml or notes_xml, and
 * xlsx_text_row into the rows of xlsx_package. docx_package and xlsx_package answer zipped bytes,
 * while the slide and notes builders answer the text of a single part for the caller to pack.
 * Nothing is escaped, so raw markup can be passed in, and a literal & or < has to arrive already
 * escaped.
 */
#pragma once
// Word and PowerPoint packages written by test code, for the cases an
// office suite does not write: chosen style names, rendered page breaks,
// renumbered slide and notes parts, bad bytes and cut archives.

#include "text_extractors_v2/zip_writer.h"

#include <optional>
#include <string>

namespace velmor::testing {

// Body fragments can use these five prefixes; any other prefix has to be declared in the fragment
// itself or the XML is not well formed for a namespace-aware parser.
inline const char* const kWordNamespaces =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\"";

// The result is a whole part, ready to be the `core` argument of docx_package. `inner` holds
// elements such as dc:title; the xsi prefix is not declared here.
inline std::string core_xml(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
         "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\">" +
         inner + "</cp:coreProperties>";
}

// A paragraph of one run.
inline std::string wp(const std::string& text, const std::string& props = "") {
  // xml:space="preserve" marks the spaces at the edges of the text as meaningful. `props` is raw
  // content for w:pPr, and when it is empty the element is left out.
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" +
         text + "</w:t></w:r></w:p>";
}

// `core` and `rels` are the full text of their parts. With nullopt the part is absent from the
// archive, while an empty string would write an empty part.
inline std::string docx_package(const std::string& body, const std::optional<std::string>& core = std::nullopt,
                                const std::optional<std::string>& rels = std::nullopt) {
  ZipParts parts = {{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") +
                                              kWordNamespaces + "><w:body>" + body + "</w:body></w:document>"}};
  if (core) parts.push_back({"docProps/core.xml", *core});
  if (rels) parts.push_back({"word/_rels/document.xml.rels", *rels});
  return zip_bytes(parts);
}

// The r prefix is not declared here, so a shape with an r:embed or r:id attribute has to declare
// it itself.
inline const char* const kSlideNamespaces =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// A slide whose shapes hold the given paragraphs (raw <a:p> content each).
inline std::string slide_xml(const std::string& shapes) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld ") + kSlideNamespaces +
         "><p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

// text_shape(ap("a") + ap("b")) gives one shape of two paragraphs; text_shape(ap("a")) +
// text_shape(ap("b")) gives two shapes.
inline std::string text_shape(const std::string& paragraphs) {
  return "<p:sp><p:txBody>" + paragraphs + "</p:txBody></p:sp>";
}

inline std::string ap(const std::string& text) { return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>"; }

inline std::string notes_xml(const std::string& paragraphs) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:notes ") + kSlideNamespaces +
         "><p:cSld><p:spTree>" + text_shape(paragraphs) + "</p:spTree></p:cSld></p:notes>";
}

// The relationships part that ties a slide to its notes. The target is written as given, so a
// slide can point to a notes part with another number, for example
// "../notesSlides/notesSlide7.xml" from slide 1.
inline std::string notes_rels(const std::string& target) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide\" Target=\"" +
         target + "\"/></Relationships>";
}

}  // namespace velmor::testing

namespace velmor::testing {

// A workbook of sheets given as their <sheetData> rows; a sheet whose rows
// are nothing has no worksheet part at all.
inline std::string xlsx_package(const std::vector<std::pair<std::string, std::optional<std::string>>>& sheets) {
  std::string wb = "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets>";
  std::string rels = "<Relationships>";
  ZipParts parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name='" + sheets[i].first + "' sheetId='" + n + "' r:id='rId" + n + "'/>";
    rels += "<Relationship Id='rId" + n + "' Target='worksheets/sheet" + n + ".xml'/>";
    // A sheet without rows stays listed in the workbook and its relationships, which then point to
    // a part that is not there. Numbers do not shift: with the second of three sheets empty, the
    // archive holds sheet1.xml and sheet3.xml.
    if (sheets[i].second)
      parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                       "<worksheet><sheetData>" + *sheets[i].second + "</sheetData></worksheet>"});
  }
  parts.push_back({"xl/workbook.xml", wb + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  return zip_bytes(parts);
}

// One row of inline-string cells from column A.
inline std::string xlsx_text_row(int row, const std::vector<std::string>& cells) {
  std::string xml = "<row r='" + std::to_string(row) + "'>";
  for (std::size_t c = 0; c < cells.size(); ++c) {
    std::string ref;
    // Column letters count in base 26 without a zero, hence the n - 1 at each step. For c = 25, n
    // = 26 gives "Z" and stops; for c = 27, n = 28 gives 'B', then n = 1 puts 'A' before it: "AB".
    for (std::size_t n = c + 1; n > 0; n = (n - 1) / 26) ref.insert(ref.begin(), char('A' + (n - 1) % 26));
    // An empty string still writes a cell, with an empty text, so later cells keep their columns.
    xml += "<c r='" + ref + std::to_string(row) + "' t='inlineStr'><is><t>" + cells[c] + "</t></is></c>";
  }
  return xml + "</row>";
}

}  // namespace velmor::testing
