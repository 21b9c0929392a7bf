/*
 * Turns a .docx package into a flat list of body elements, then renders that list twice: as one
 * Markdown text and as plain text per page. Reading is a single pass over the XML events, with
 * flags that remember which paragraph, cell or drawing is open. The order of the list matters,
 * since the renderer numbers pages by counting the break elements it meets. The token limit
 * applies to the Markdown alone, so the page texts stay whole.
 */
#include "text_extractors_v2/word_extractor.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/office_common.h"
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/truncation.h"
#include "text_extractors_v2/xml_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

constexpr std::string_view kWordExtractorModule = "word_v2";
constexpr std::string_view kWordMethod = "native-docx-v2";

std::string trimmed_word_text(std::string_view text) { return std::string(core::trim(text)); }

// An attribute by its prefixed name, else by its bare name.
std::optional<std::string> attr_either(const XmlReader& r, std::string_view prefixed, std::string_view bare) {
  if (auto v = r.attribute(prefixed)) return v;
  return r.attribute(bare);
}

// Best effort: an unreadable part gives an empty map and malformed XML keeps the entries read so
// far, so the document still loads. A repeated id keeps its last target.
std::map<std::string, std::string> read_image_targets(const ZipArchive& zip) {
  std::map<std::string, std::string> targets;
  auto xml = zip.read("word/_rels/document.xml.rels");
  if (!xml.ok() || !core::is_valid_utf8(*xml)) return targets;
  XmlReader reader(*xml);
  while (true) {
    auto more = reader.next();
    if (!more.ok() || !*more) break;
    if (reader.node() != XmlNode::StartElement || reader.name() != "Relationship") continue;
    const auto type = reader.attribute("Type");
    const auto id = reader.attribute("Id");
    const auto target = reader.attribute("Target");
    if (type && type->find("image") != std::string::npos && id && target) targets[*id] = *target;
  }
  return targets;
}

// The body reader: one pass over word/document.xml.
class BodyReader {
 public:
  explicit BodyReader(DocxContent& out) : out_(out) {}

  void start(const XmlReader& r, const std::string& name, bool empty) {
    // A self-closing tag gets no end event, so it must not open any state: an empty w:t sent
    // through the branches below would leave its flag set.
    if (empty) {
      empty_tag(r, name);
      return;
    }
    if (name == "w:p") {
      // previous_ended_with_break_ is deliberately not reset with the rest: it carries the last
      // paragraph's outcome to the first rendered break of this one.
      heading_level_.reset();
      list_item_ = false;
      break_before_ = false;
      held_break_ = Break::None;
      text_.clear();
      in_paragraph_ = true;
    } else if (name == "w:pStyle") {
      paragraph_style(r);
    } else if (name == "w:numPr") {
      if (in_paragraph_ && !in_table_) list_item_ = true;
    } else if (name == "w:tbl") {
      in_table_ = true;
    } else if (name == "w:tr") {
      if (in_table_) row_.clear();
    } else if (name == "w:tc") {
      if (in_table_) {
        cell_.clear();
        in_cell_ = true;
      }
    } else if (name == "w:drawing" || name == "w:pict") {
      in_drawing_ = true;
      image_id_.reset();
      description_.reset();
    } else if (name == "wp:docPr") {
      doc_pr(r);
    } else if (name == "a:blip" || name == "v:imagedata") {
      image_ref(r, name);
    } else if (name == "w:br") {
      line_break(r);
    } else if (name == "w:t") {
      in_run_text_ = true;
    }
  }

  void end(const std::string& name) {
    if (name == "w:p") {
      end_paragraph();
    } else if (name == "w:tc") {
      if (in_cell_ && in_table_) {
        row_.push_back(trimmed_word_text(cell_));
        in_cell_ = false;
      }
    } else if (name == "w:tr") {
      if (in_table_ && !row_.empty()) {
        DocxElement e;
        e.kind = DocxElementKind::TableRow;
        e.cells = row_;
        out_.elements.push_back(std::move(e));
      }
    } else if (name == "w:tbl") {
      in_table_ = false;
    } else if (name == "w:drawing" || name == "w:pict") {
      // The image is appended at once while the paragraph text waits for the end of w:p, so a
      // picture comes before its paragraph's text unless an explicit page break has already sent
      // that text out.
      if (in_drawing_ && image_id_) {
        DocxElement e;
        e.kind = DocxElementKind::Image;
        e.image_id = *image_id_;
        e.description = description_;
        out_.elements.push_back(std::move(e));
      }
      in_drawing_ = false;
      image_id_.reset();
      description_.reset();
    } else if (name == "w:t") {
      in_run_text_ = false;
    }
  }

  // Run text is taken as written, edge spaces included; white space
  // between elements counts only inside a w:t.
  void text(std::string_view value, bool whitespace_only) {
    if (whitespace_only && !in_run_text_) return;
    // The cell is tested first because in_paragraph_ is also set inside cells, and cell text must
    // go to the row, not into text_.
    if (in_cell_) {
      cell_paragraph_text_ = true;
      cell_.append(value);
    } else if (in_paragraph_) {
      text_.append(value);
    }
  }

  void finish() {
    // A part cut short by malformed XML keeps the paragraph it was reading.
    if (in_paragraph_ && !in_table_) end_paragraph();
  }

 private:
  // The break the open paragraph has already produced. While it is not None, further w:br page
  // breaks and rendered markers in that paragraph add nothing.
  enum class Break { None, Explicit, Rendered };

  void empty_tag(const XmlReader& r, const std::string& name) {
    if (name == "w:br") {
      line_break(r);
    } else if (name == "a:blip" || name == "v:imagedata") {
      image_ref(r, name);
    } else if (name == "w:pStyle") {
      paragraph_style(r);
    } else if (name == "wp:docPr") {
      doc_pr(r);
    } else if (name == "w:pageBreakBefore") {
      // An explicit "off" value turns the property off.
      const auto val = attr_either(r, "w:val", "val");
      const bool off = val && (*val == "0" || *val == "false" || *val == "off");
      // Only noted here, because the break belongs before the paragraph's text;
      // emit_paragraph_text inserts it.
      if (in_paragraph_ && held_break_ == Break::None && !off) break_before_ = true;
    } else if (name == "w:lastRenderedPageBreak") {
      rendered_break();
    }
  }

  void paragraph_style(const XmlReader& r) {
    if (!in_paragraph_) return;
    const auto style = attr_either(r, "w:val", "val");
    if (!style) return;
    if (auto level = heading_level(*style)) heading_level_ = level;
  }

  void doc_pr(const XmlReader& r) {
    if (!in_drawing_) return;
    auto descr = r.attribute("descr");
    description_ = descr && !descr->empty() ? descr : std::nullopt;
  }

  // A v:imagedata id is taken only while no id is known, so it does not replace one found on an
  // a:blip of the same drawing.
  void image_ref(const XmlReader& r, const std::string& name) {
    if (!in_drawing_) return;
    if (name == "a:blip") {
      image_id_ = attr_either(r, "r:embed", "r:link");
      if (!image_id_) image_id_ = r.attribute("r:link");
    } else if (!image_id_) {
      image_id_ = r.attribute("r:id");
    }
  }

  void line_break(const XmlReader& r) {
    const auto type = attr_either(r, "w:type", "type");
    if (!type || *type != "page") return;
    if (held_break_ != Break::None) return;
    // The text before the break stays on the page it ends.
    emit_paragraph_text();
    // The heading level and list flag stay set, so the rest of the paragraph becomes the same kind
    // of element: a Heading1 paragraph "one", break, "two" gives Heading, PageBreak, Heading.
    push_break();
    held_break_ = Break::Explicit;
  }

  void rendered_break() {
    // A rendered marker may repeat a break already counted. If paragraph 1 holds a w:br page
    // break, page_count goes from 1 to 2 and the flag is set at its end; the marker in paragraph 2
    // then only clears the flag, and the count stays 2. A further marker in paragraph 2 would add
    // page 3.
    if (previous_ended_with_break_ || held_break_ != Break::None) {
      previous_ended_with_break_ = false;
      return;
    }
    // Unlike line_break, this does not flush the text collected so far, so a paragraph running
    // over a page edge lands whole after the break.
    push_break();
    held_break_ = Break::Rendered;
  }

  // The element and the count must change together: page_count starts at 1 and stays one above the
  // number of PageBreak elements, which the renderer counts for itself.
  void push_break() {
    DocxElement e;
    e.kind = DocxElementKind::PageBreak;
    out_.elements.push_back(std::move(e));
    ++out_.page_count;
  }

  void emit_paragraph_text() {
    // Done before the empty-text check, so a paragraph without text still starts its page.
    // Clearing the flag keeps a second call in the same paragraph from adding the break again.
    if (break_before_) {
      push_break();
      break_before_ = false;
    }
    std::string text = trimmed_word_text(text_);
    text_.clear();
    if (text.empty()) return;
    DocxElement e;
    e.text = std::move(text);
    if (heading_level_) {
      e.kind = DocxElementKind::Heading;
      e.level = *heading_level_;
    } else if (list_item_) {
      e.kind = DocxElementKind::ListItem;
    }
    out_.elements.push_back(std::move(e));
  }

  void end_paragraph() {
    // Cell text is already in cell_, so no element is emitted here. Paragraphs "A" and "B" grow
    // the cell to "A " and then "A B ", which is trimmed to "A B" when the cell closes.
    if (in_table_) {
      // Paragraphs of one cell are kept apart by a space.
      if (in_cell_ && cell_paragraph_text_ && !cell_.empty() && cell_.back() != ' ') cell_ += ' ';
      cell_paragraph_text_ = false;
      in_paragraph_ = false;
      // Inside a table either kind of break makes the next rendered marker be skipped; outside,
      // only an explicit one does.
      previous_ended_with_break_ = held_break_ != Break::None;
      return;
    }
    emit_paragraph_text();
    previous_ended_with_break_ = held_break_ == Break::Explicit;
    in_paragraph_ = false;
    held_break_ = Break::None;
  }

  DocxContent& out_;
  bool in_paragraph_ = false, in_table_ = false, in_cell_ = false, in_drawing_ = false, in_run_text_ = false;
  std::optional<std::uint8_t> heading_level_;
  bool list_item_ = false, break_before_ = false, previous_ended_with_break_ = false;
  bool cell_paragraph_text_ = false;
  Break held_break_ = Break::None;
  std::string text_, cell_;
  std::vector<std::string> row_;
  std::optional<std::string> image_id_, description_;
};

// Prefers the description, then the last path part of the target: "media/image1.png" gives
// "image1.png". An id without a target gives the fixed word "imagen".
std::string image_name(const DocxContent& content, const DocxElement& e) {
  if (e.description && !e.description->empty()) return *e.description;
  auto it = content.image_targets.find(e.image_id);
  if (it == content.image_targets.end()) return "imagen";
  const std::size_t slash = it->second.rfind('/');
  return slash == std::string::npos ? it->second : it->second.substr(slash + 1);
}

bool produces_output(const DocxElement& e) { return e.kind != DocxElementKind::PageBreak; }

}  // namespace

// Tries exact spellings first, then any style whose lowercased name holds one of the heading
// words, taking its first digit from 1 to 6. "Heading 3 Char" misses the loop but gives 3;
// "Heading7" has no digit in range and gives nothing.
std::optional<std::uint8_t> heading_level(std::string_view s) {
  for (std::uint8_t level = 1; level <= 6; ++level) {
    const char d = static_cast<char>('0' + level);
    if (s == fmt::format("Heading{}", d) || s == fmt::format("heading{}", d) || s == fmt::format("Heading {}", d) ||
        s == fmt::format("Ttulo{}", d))
      return level;
  }
  const std::string lower = core::to_ascii_lower(s);
  if (lower.find("heading") == std::string::npos && lower.find("titulo") == std::string::npos &&
      lower.find("título") == std::string::npos)
    return std::nullopt;
  for (char c : s)
    if (c >= '1' && c <= '6') return static_cast<std::uint8_t>(c - '0');
  return std::nullopt;
}

// Short rows are padded with empty cells. The rows {a, b} and {c} give "| a | b |", "| --- | ---
// |" and "| c |  |", so the first row serves as the header.
std::string write_markdown_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (rows.empty() || columns == 0) return {};
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "|";
    for (std::size_t c = 0; c < columns; ++c) {
      out += " ";
      if (c < rows[r].size()) out.append(core::trim(rows[r][c]));
      out += " |";
    }
    out += "\n";
    if (r == 0 && rows.size() > 1) {
      out += "|";
      for (std::size_t c = 0; c < columns; ++c) out += " --- |";
      out += "\n";
    }
  }
  return out;
}

core::Result<DocxContent> extract_docx(const ZipArchive& zip) {
  DocxContent content;
  VELMOR_ASSIGN_OR_RETURN(CoreProperties props, read_core_properties(zip));
  take_core_properties(std::move(props), content);
  content.image_targets = read_image_targets(zip);

  constexpr std::string_view kBody = "word/document.xml";
  if (!zip.contains(kBody)) return content;
  auto xml = zip.read(kBody);
  if (!xml.ok()) return xml.error().prefixed("Failed to read document.xml");
  if (!core::is_valid_utf8(*xml))
    return core::Error("Failed to read document.xml: stream did not contain valid UTF-8", core::ErrorKind::Parse);

  BodyReader body(content);
  XmlReader reader(*xml);
  while (true) {
    auto more = reader.next();
    // Malformed XML ends the loop just as the normal end does, so what was read before the error
    // is kept.
    if (!more.ok() || !*more) break;
    switch (reader.node()) {
      case XmlNode::StartElement: body.start(reader, reader.name(), reader.is_empty_element()); break;
      case XmlNode::EndElement: body.end(reader.name()); break;
      case XmlNode::Text:
      case XmlNode::CData: body.text(reader.value(), false); break;
      case XmlNode::Whitespace: body.text(reader.value(), true); break;
      default: break;
    }
  }
  body.finish();
  return content;
}

ExtractedDocument render_word_document(const fs::path& path, const DocxContent& content, std::uint64_t max_tokens) {
  const std::uint32_t n = content.page_count;
  // The marker goes first because the line budget exempts only the first line, and only when it
  // holds the marker prefix.
  std::string md = marker_line(kFormatPages, kWordMethod, marker_date_now()) + "\n";
  md += "# " + file_name_or(path, "document.docx") + "\n\n";
  md += fmt::format("**Type:** Word Document **Pages:** {} of {}", n, n);
  md += "\n\n---\n\n";
  if (content.title || content.author || content.subject || content.keywords) {
    md += "## Metadata del Documento\n\n";
    if (content.title) md += "**Título:** " + *content.title + "\n";
    if (content.author) md += "**Autor:** " + *content.author + "\n";
    if (content.subject) md += "**Asunto:** " + *content.subject + "\n";
    if (content.keywords) md += "**Palabras clave:** " + *content.keywords + "\n";
    md += "\n---\n\n";
  }
  md += "## Contenido del Documento\n\n";

  std::uint64_t page = 1;
  bool page_has_heading = false;
  std::vector<std::vector<std::string>> table;
  // Rows arrive one element at a time and are collected until another kind comes, since the column
  // count depends on all of them. The call after the loop writes a table that ends the document.
  auto close_table = [&] {
    if (table.empty()) return;
    md += write_markdown_table(table) + "\n\n";
    table.clear();
  };
  for (const DocxElement& e : content.elements) {
    // The heading waits for the first visible element, so an empty page gets none but still uses
    // up its number: two breaks in a row lead from page 1 to page 3.
    if (produces_output(e) && !page_has_heading) {
      md += format_page_heading(page);
      page_has_heading = true;
    }
    if (e.kind == DocxElementKind::TableRow) {
      table.push_back(e.cells);
      continue;
    }
    close_table();
    switch (e.kind) {
      case DocxElementKind::Heading:
        // Shifted two levels down to sit below the "##" section titles: level 1 becomes "###".
        md += std::string(e.level + 2, '#') + " " + trimmed_word_text(e.text) + "\n\n";
        break;
      case DocxElementKind::Paragraph:
      case DocxElementKind::ListItem:
        if (!core::trim(e.text).empty()) md += e.text + "\n\n";
        break;
      case DocxElementKind::Image: md += "[Imagen incrustada: " + image_name(content, e) + "]\n\n"; break;
      // close_table has already run, so a table that crosses a break is written as two tables,
      // each starting with its own first row.
      case DocxElementKind::PageBreak:
        ++page;
        if (page_has_heading) md += "\n";
        page_has_heading = false;
        break;
      case DocxElementKind::TableRow: break;
    }
  }
  close_table();

  ExtractedDocument doc;
  std::string buffer;
  std::uint32_t page_number = 1;
  // Pages without text are left out while page_number still advances, so the stored numbers can
  // have gaps. The last field is the length in bytes.
  auto flush_page = [&] {
    const std::string text = trimmed_word_text(buffer);
    if (!text.empty()) doc.pages.push_back({text, page_number, text.size()});
    buffer.clear();
  };
  for (const DocxElement& e : content.elements) {
    switch (e.kind) {
      case DocxElementKind::TableRow: {
        for (std::size_t i = 0; i < e.cells.size(); ++i) buffer += (i ? " | " : "") + e.cells[i];
        buffer += "\n";
        break;
      }
      case DocxElementKind::Image: buffer += "[Imagen incrustada: " + image_name(content, e) + "]\n"; break;
      case DocxElementKind::PageBreak:
        flush_page();
        ++page_number;
        break;
      default:
        if (!core::trim(e.text).empty()) buffer += e.text + "\n";
        break;
    }
  }
  flush_page();
  if (doc.pages.empty()) doc.pages.push_back({"", 1, 0});

  TruncatedText cut = truncate_by_line_budget(md, max_tokens);
  doc.content = std::move(cut.content);
  doc.metadata.truncated = cut.truncated;
  doc.metadata.document_type = "Word Document";
  doc.metadata.page_count = std::max<std::uint32_t>(n, 1);
  doc.metadata.file_size = file_size_of(path);
  copy_core_properties(content, doc.metadata);
  doc.method = std::string(kWordMethod);
  // Counted afresh over the kept content, including the marker line and line ends that the budget
  // left out, so it can exceed max_tokens.
  doc.token_count = count_tokens(doc.content);
  return doc;
}

core::Result<ExtractedDocument> extract_word_document(const fs::path& path, std::uint64_t max_tokens) {
  logger::debug(kWordExtractorModule, "Extracting DOCX: " + log_file_name(path));
  VELMOR_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  VELMOR_ASSIGN_OR_RETURN(DocxContent content, extract_docx(zip));
  ExtractedDocument doc = render_word_document(path, content, max_tokens);
  logger::debug(kWordExtractorModule, fmt::format("DOCX extracted: {} pages, {} paragraphs, {} tokens",
                                                  content.page_count, content.elements.size(), doc.token_count));
  return doc;
}

}  // namespace velmor::text_extractors_v2
