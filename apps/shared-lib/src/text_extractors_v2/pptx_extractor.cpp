/*
 * Reads the slides of a PPTX archive and renders them as Markdown with one page record per slide.
 * Extraction collects properties, paragraphs, tables and notes into a PptxContent, and rendering
 * works on that structure without going back to the archive. Slides are ordered by the number in
 * their entry name and then numbered by position. A presentation without slides, or without any
 * text, table or notes, still yields a document, made by a separate helper.
 */
#include "text_extractors_v2/pptx_extractor.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/office_common.h"
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/truncation.h"
#include "text_extractors_v2/xml_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace fs = std::filesystem;

namespace velmor::text_extractors_v2 {
namespace {

constexpr std::string_view kPptxExtractorModule = "powerpoint_v2";
constexpr std::string_view kPptxMethod = "native-pptx-v2";
constexpr std::string_view kDefaultPptxName = "presentation.pptx";

std::string trimmed_text(std::string_view text) { return std::string(core::trim(text)); }

bool is_start(const XmlReader& r, std::string_view name) {
  return r.node() == XmlNode::StartElement && r.name() == name;
}

// One slide part: paragraphs outside tables, and tables.
void read_slide(std::string_view xml, SlideContent& slide) {
  // The flags track where the reader is in the XML. Text is collected only inside both a paragraph
  // and a run text element, and in_cell decides whether a finished paragraph goes to the table
  // cell or to the slide.
  bool in_paragraph = false, in_run_text = false, in_table = false, in_cell = false;
  std::string paragraph, cell;
  std::vector<std::string> row;
  SlideTable table;
  // Ends the current paragraph: trims it, drops it if blank, and otherwise files it. Several
  // paragraphs in one cell are joined with a newline. The buffer is cleared in every case, so
  // nothing leaks into the next paragraph.
  auto flush = [&] {
    const std::string text = trimmed_text(paragraph);
    paragraph.clear();
    if (text.empty()) return;
    if (in_cell) {
      if (!cell.empty()) cell += "\n";
      cell += text;
    } else {
      slide.paragraphs.push_back(text);
    }
  };
  XmlReader r(xml);
  while (true) {
    auto more = r.next();
    // A parse error ends the loop just like the end of input, so what was read before it is kept.
    if (!more.ok() || !*more) break;
    if (r.node() == XmlNode::StartElement) {
      const std::string name = r.name();
      const bool empty = r.is_empty_element();
      if (name == "a:p") {
        // Files anything still in the buffer before a new paragraph begins. A self-closed
        // paragraph leaves in_paragraph false, as it holds no text.
        flush();
        in_paragraph = !empty;
      } else if (name == "a:t") {
        in_run_text = !empty;
      } else if (name == "a:br") {
        paragraph += "\n";
      } else if (name == "a:tbl") {
        table.clear();
        in_table = !empty;
      } else if (name == "a:tr" && in_table) {
        row.clear();
      } else if (name == "a:tc" && in_table) {
        cell.clear();
        in_cell = true;
        // A self-closed cell is recorded right away as an empty string; without it, later cells in
        // the row would move one column to the left.
        if (empty) {
          row.push_back("");
          in_cell = false;
        }
      }
    } else if (r.node() == XmlNode::EndElement) {
      const std::string name = r.name();
      if (name == "a:p") {
        // Must run while in_cell is still set, so that a cell's last paragraph reaches the cell
        // before its closing tag stores it.
        flush();
        in_paragraph = false;
      } else if (name == "a:t") {
        in_run_text = false;
      } else if (name == "a:tc" && in_cell && in_table) {
        row.push_back(trimmed_text(cell));
        in_cell = false;
      } else if (name == "a:tr" && in_table) {
        // Rows without cells are left out. Together with the check on the table below, this means
        // a stored table has at least one row and its first row at least one cell, which
        // table_markdown relies on.
        if (!row.empty()) table.push_back(row);
      } else if (name == "a:tbl") {
        if (in_table && !table.empty()) slide.tables.push_back(table);
        in_table = false;
      }
    } else if (r.node() == XmlNode::Text || r.node() == XmlNode::CData || r.node() == XmlNode::Whitespace) {
      // Runs are joined as written: a word split across runs stays whole.
      if (in_paragraph && in_run_text) paragraph += r.value();
    }
  }
}

bool notes_placeholder(std::string_view text) {
  // Matches text that is empty, the literal "<number>" or made only of ASCII digits. "12" is
  // dropped from the notes, while "12 min" stays.
  if (text.empty() || text == "<number>") return true;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> read_notes(std::string_view xml) {
  std::vector<std::string> paragraphs;
  std::string buffer;
  bool in_paragraph = false, in_run_text = false;
  auto flush = [&] {
    const std::string text = trimmed_text(buffer);
    buffer.clear();
    if (!text.empty()) paragraphs.push_back(text);
  };
  XmlReader r(xml);
  while (true) {
    auto more = r.next();
    if (!more.ok() || !*more) break;
    if (r.node() == XmlNode::StartElement) {
      const std::string name = r.name();
      if (name == "a:p") {
        flush();
        in_paragraph = !r.is_empty_element();
      } else if (name == "a:t") {
        in_run_text = !r.is_empty_element();
      } else if (name == "a:br") {
        buffer += "\n";
      }
    } else if (r.node() == XmlNode::EndElement) {
      // The closing tag only lowers the flag. The text stays in the buffer until the next
      // paragraph opens or the loop ends.
      if (r.name() == "a:p") in_paragraph = false;
      else if (r.name() == "a:t") in_run_text = false;
    } else if (r.node() == XmlNode::Text || r.node() == XmlNode::CData || r.node() == XmlNode::Whitespace) {
      if (in_paragraph && in_run_text) buffer += r.value();
    }
  }
  // Files the last paragraph, which no further opening tag would flush.
  flush();
  std::string joined;
  for (const std::string& p : paragraphs) {
    // Each paragraph is tested by itself, so a bare number is removed without losing the real
    // notes around it.
    if (notes_placeholder(trimmed_text(p))) continue;
    if (!joined.empty()) joined += "\n";
    joined += p;
  }
  if (trimmed_text(joined).empty()) return std::nullopt;
  return joined;
}

// "../notesSlides/notesSlide3.xml" against "ppt/slides/" -> "ppt/notesSlides/notesSlide3.xml".
std::string resolve_slide_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the path starts at the archive root, so the base folder is ignored and
  // only the slash is removed.
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::vector<std::string> parts;
  auto push_all = [&](std::string_view path) {
    std::size_t start = 0;
    // The bound is inclusive so that the segment after the last slash is visited too; empty
    // segments are skipped further down. A path without any slash ends at its own size and gives
    // one segment.
    while (start <= path.size()) {
      std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view part = path.substr(start, end - start);
      if (part == "..") {
        // Going up from the root does nothing, so surplus ".." segments cannot empty the list
        // further.
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      start = end + 1;
    }
  };
  push_all(base_dir);
  push_all(target);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The notes part a slide names in its relationships; none without one.
std::optional<std::string> notes_part_of(const ZipArchive& zip, const std::string& slide_entry) {
  const std::size_t slash = slide_entry.rfind('/');
  // For "ppt/slides/slide3.xml" dir is "ppt/slides/" and the relationships entry is
  // "ppt/slides/_rels/slide3.xml.rels". Without a slash, rfind gives npos, npos + 1 wraps to 0,
  // and dir is empty.
  const std::string dir = slide_entry.substr(0, slash + 1);
  const std::string rels = dir + "_rels/" + slide_entry.substr(slash + 1) + ".rels";
  auto xml = read_zip_entry_text(zip, rels);
  // A slide whose relationships cannot be read simply has no notes.
  if (!xml.ok()) return std::nullopt;
  XmlReader r(*xml);
  while (true) {
    auto more = r.next();
    if (!more.ok() || !*more) break;
    if (!is_start(r, "Relationship")) continue;
    const auto type = r.attribute("Type");
    const auto target = r.attribute("Target");
    const auto mode = r.attribute("TargetMode");
    // External targets lie outside the archive and are passed over. The type is compared by its
    // ending, so the namespace in front of it does not matter, and the first match wins.
    if (type && target && (!mode || *mode != "External") && type->ends_with("/notesSlide"))
      return resolve_slide_target(dir, *target);
  }
  return std::nullopt;
}

std::string table_markdown(const SlideTable& table) {
  std::string out;
  // Needs a non-empty table, since front() is read unchecked. The first row serves as header and
  // fixes the width.
  const std::size_t h = table.front().size();
  out += "|";
  for (const std::string& cell : table.front()) out += " " + cell + " |";
  out += "\n|";
  for (std::size_t i = 0; i < h; ++i) out += " --- |";
  out += "\n";
  for (std::size_t r = 1; r < table.size(); ++r) {
    out += "|";
    // Rows are fitted to the header's width: under three header cells, a two-cell row gets a blank
    // third one, and cells beyond the third are not written.
    for (std::size_t c = 0; c < h; ++c) out += c < table[r].size() ? " " + table[r][c] + " |" : " |";
    out += "\n";
  }
  return out;
}

// Joins a slide's parts in a fixed order: paragraphs, tables, notes. Blank lines go in only when
// something precedes, so a slide with notes alone starts directly with them.
std::string slide_block(const SlideContent& slide) {
  std::string buffer;
  std::string paragraphs;
  for (std::size_t i = 0; i < slide.paragraphs.size(); ++i) paragraphs += (i ? "\n" : "") + slide.paragraphs[i];
  buffer = trimmed_text(paragraphs);
  if (!slide.tables.empty()) {
    if (!buffer.empty()) buffer += "\n\n";
    // table_markdown ends with a newline, and the extra one makes a blank line that keeps
    // neighbouring tables apart in Markdown.
    for (const SlideTable& table : slide.tables) buffer += table_markdown(table) + "\n";
  }
  if (slide.notes && !core::trim(*slide.notes).empty()) {
    if (!buffer.empty()) buffer += "\n\n";
    buffer += "**Notas:** " + trimmed_text(*slide.notes);
  }
  return buffer;
}

// Any table counts as content, even one whose cells are all blank; notes and paragraphs need
// visible text.
bool has_content(const SlideContent& s) {
  if (!s.tables.empty()) return true;
  if (s.notes && !core::trim(*s.notes).empty()) return true;
  return std::any_of(s.paragraphs.begin(), s.paragraphs.end(),
                     [](const std::string& p) { return !core::trim(p).empty(); });
}

// The graphics-only document carries the presentation's properties.
ExtractedDocument graphics_only_document(const fs::path& path, const PptxContent& content) {
  ExtractedDocument doc =
      pptx_graphics_only_document(path, static_cast<std::uint32_t>(content.slides.size()), marker_date_now());
  // The helper gets only the path, slide count and date, so the properties have to be added
  // afterwards.
  copy_core_properties(content, doc.metadata);
  return doc;
}

}  // namespace

std::uint64_t slide_number_key(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.starts_with("slide") || !name.ends_with(".xml")) return 0;
  // Removes "slide" (5 characters) and ".xml" (4), both confirmed above, so
  // "ppt/slides/slide12.xml" leaves "12".
  name.remove_prefix(5);
  name.remove_suffix(4);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The whole remainder must be a number. "slide.xml", "slide2a.xml" and a number too large for 64
  // bits all give 0, which sorts before the numbered slides.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return 0;
  return value;
}

core::Result<PptxContent> extract_pptx(const ZipArchive& zip) {
  PptxContent content;
  VELMOR_ASSIGN_OR_RETURN(CoreProperties props, read_core_properties(zip));
  take_core_properties(std::move(props), content);

  std::vector<std::string> entries;
  for (const std::string& name : zip.entry_names())
    if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) entries.push_back(name);
  // Compares numbers, not text, so slide10.xml comes after slide2.xml. The stable sort keeps
  // entries with equal keys in archive order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return slide_number_key(a) < slide_number_key(b);
  });
  std::uint32_t number = 0;
  for (const std::string& entry : entries) {
    // An unreadable slide fails the whole extraction, whereas unreadable notes below only leave
    // that slide without them.
    VELMOR_ASSIGN_OR_RETURN(std::string xml, read_zip_entry_text(zip, entry));
    SlideContent slide;
    // Numbers follow the sorted position, not the file name: slide2.xml and slide5.xml alone
    // become slides 1 and 2.
    slide.number = ++number;
    read_slide(xml, slide);
    // Notes follow the slide's own relationship, not its position.
    if (auto part = notes_part_of(zip, entry)) {
      if (auto notes_xml = read_zip_entry_text(zip, *part); notes_xml.ok()) slide.notes = read_notes(*notes_xml);
    }
    content.slides.push_back(std::move(slide));
  }
  return content;
}

ExtractedDocument render_powerpoint_document(const fs::path& path, const PptxContent& content,
                                             std::uint64_t max_tokens) {
  const std::size_t n = content.slides.size();
  // This check must come first, because none_of is also true for an empty list and would report a
  // presentation without slides as graphics only.
  if (n == 0) {
    logger::warn(kPptxExtractorModule, "No slides found in PPTX");
    return extraction_error_document(path, kPptxNoSlides, "No slides found in PPTX file");
  }
  if (std::none_of(content.slides.begin(), content.slides.end(), has_content)) {
    logger::warn(kPptxExtractorModule, "PPTX appears to contain only graphics (no extractable text)");
    return graphics_only_document(path, content);
  }

  std::string md = marker_line(kFormatPages, kPptxMethod, marker_date_now()) + "\n";
  md += "# " + file_name_or(path, kDefaultPptxName) + "\n\n";
  md += fmt::format("**Type:** PowerPoint Presentation | **Slides:** {}\n\n", n);
  md += "---\n\n";
  std::vector<std::string> props;
  if (content.title) props.push_back("**Título:** " + *content.title);
  if (content.author) props.push_back("**Autor:** " + *content.author);
  if (content.subject) props.push_back("**Asunto:** " + *content.subject);
  if (!props.empty()) {
    for (std::size_t i = 0; i < props.size(); ++i) md += (i ? "\n" : "") + props[i];
    md += "\n\n---\n\n";
  }
  md += "## Contenido de la Presentación\n\n";

  ExtractedDocument doc;
  for (const SlideContent& slide : content.slides) {
    const std::string block = slide_block(slide);
    const std::string text = trimmed_text(block);
    // A slide without text gets no heading in the Markdown but still gets a page record, so
    // doc.pages has one entry per slide.
    if (!text.empty()) md += format_page_heading(slide.number) + text + "\n\n";
    doc.pages.push_back({block, slide.number, block.size()});
  }

  // Only the Markdown is cut; the page records above keep their full text.
  TruncatedText cut = truncate_by_line_budget(md, max_tokens);
  doc.content = std::move(cut.content);
  doc.metadata.truncated = cut.truncated;
  doc.metadata.document_type = "PowerPoint Presentation";
  doc.metadata.page_count = static_cast<std::uint32_t>(n);
  doc.metadata.file_size = file_size_of(path);
  copy_core_properties(content, doc.metadata);
  doc.method = std::string(kPptxMethod);
  // Has to follow the cut, so that the count matches the returned content.
  doc.token_count = count_tokens(doc.content);
  return doc;
}

core::Result<ExtractedDocument> extract_powerpoint_document(const fs::path& path, std::uint64_t max_tokens) {
  logger::debug(kPptxExtractorModule, "Extracting PPTX: " + log_file_name(path));
  VELMOR_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  VELMOR_ASSIGN_OR_RETURN(PptxContent content, extract_pptx(zip));
  ExtractedDocument doc = render_powerpoint_document(path, content, max_tokens);
  // Rendering may answer with a replacement document instead, so the success line is tied to the
  // method set for normal output.
  if (doc.method == kPptxMethod)
    logger::info(kPptxExtractorModule,
                 fmt::format("PPTX extracted: {} slides, {} tokens", content.slides.size(), doc.token_count));
  return doc;
}

}  // namespace velmor::text_extractors_v2
