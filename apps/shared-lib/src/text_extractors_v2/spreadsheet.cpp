/*
 * Opens xls, xlsx, xlsb and ods workbooks behind one interface and hands each sheet over as a
 * compact grid of typed cells. Opening picks a source for the format and runs its load, which
 * fills the sheet names and whatever the cells refer to, so load must come before any range call.
 * The xlsx and xlsb sources keep the archive and parse a sheet when it is asked for, while the ods
 * and xls sources parse their sheets during load and hand out the stored results. The readers
 * collect placed cells, and SheetRange::from_cells sorts, trims and indexes them. Dates end up as
 * text: spreadsheet serial numbers pass through serial_date_text, and number formats decide which
 * numbers are dates at all.
 */
#include "text_extractors_v2/spreadsheet.h"

#include "core/text.h"
#include "core/time.h"
#include "text_extractors_v2/document.h"
#include "text_extractors_v2/xml_reader.h"
#include "text_extractors_v2/zip_archive.h"

#include <fmt/format.h>

#include <freexl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace velmor::text_extractors_v2 {

// ---- Ranges ----------------------------------------------------------------

std::vector<Cell> SheetRange::row(std::uint32_t r) const {
  // The row is counted from the top of the filled area, not from the top of the sheet. The result
  // has width_ cells whatever happens: gaps stay default cells, and a row past the end comes back
  // blank.
  std::vector<Cell> out(width_);
  if (r >= height_) return out;
  // row_starts_ holds one entry more than there are rows, so r + 1 is in bounds even for the last
  // row.
  for (std::size_t i = row_starts_[r]; i < row_starts_[r + 1]; ++i) out[cells_[i].col] = cells_[i].cell;
  return out;
}

// Builds the row index in the compressed form that row() slices. Cells at (4,2), (4,5) and (6,2)
// give height 3, width 4 and row_starts_ {0, 2, 2, 3}, so the middle row is an empty slice.
// Positions become relative to the smallest row and column in use, and the original offset is not
// kept.
SheetRange SheetRange::from_cells(std::vector<Placed> cells) {
  SheetRange range;
  // Empty cells go first so that they neither stretch the bounds nor overwrite a filled cell at
  // the same place.
  cells.erase(std::remove_if(cells.begin(), cells.end(), [](const Placed& p) { return p.cell.kind == CellKind::Empty; }),
              cells.end());
  // The code below reads the front and back of the list, so an input with nothing filled has to
  // leave here.
  if (cells.empty()) return range;
  // A later cell at the same place wins.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Placed& a, const Placed& b) { return std::tie(a.row, a.col) < std::tie(b.row, b.col); });
  // Equal positions are neighbours after the sort and, because the sort is stable, still in input
  // order, so overwriting the last kept cell leaves the latest one.
  std::vector<Placed> unique;
  unique.reserve(cells.size());
  for (auto& c : cells) {
    if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) unique.back() = std::move(c);
    else unique.push_back(std::move(c));
  }
  // The list is sorted by row first, so its ends give the row bounds, while the column bounds need
  // a full scan.
  std::uint32_t min_row = unique.front().row, max_row = unique.back().row;
  std::uint32_t min_col = UINT32_MAX, max_col = 0;
  for (const auto& c : unique) {
    min_col = std::min(min_col, c.col);
    max_col = std::max(max_col, c.col);
  }
  range.height_ = max_row - min_row + 1;
  range.width_ = max_col - min_col + 1;
  // Counts are stored one slot to the right, so that the running sum below turns slot r into the
  // start of row r and slot r + 1 into its end.
  range.row_starts_.assign(range.height_ + 1, 0);
  for (auto& c : unique) {
    c.row -= min_row;
    c.col -= min_col;
    ++range.row_starts_[c.row + 1];
  }
  for (std::uint32_t r = 0; r < range.height_; ++r) range.row_starts_[r + 1] += range.row_starts_[r];
  range.cells_ = std::move(unique);
  return range;
}

// ---- Dates -----------------------------------------------------------------

std::string serial_date_text(double serial, SerialKind kind, bool date1904) {
  // The bound keeps the rounding to whole seconds well inside 64 bits and the year printable. A
  // value outside it, or an infinity or NaN, is printed as a plain number, for example 20000000 as
  // "2e+07".
  if (!std::isfinite(serial) || serial < -1e7 || serial > 1e7) return fmt::format("{:g}", serial);
  char buf[64];
  // Hours are not wrapped at 24: 1.5 days gives "36:00:00". The sign is printed apart because the
  // arithmetic runs on the absolute value.
  if (kind == SerialKind::Duration) {
    const long long total = std::llround(std::fabs(serial) * 86400.0);
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", serial < 0 ? "-" : "", total / 3600, (total / 60) % 60,
                  total % 60);
    return buf;
  }
  // 1900 system: day 1 is 1900-01-01 and the system counts a 29 February
  // 1900 that never was, so days from 61 on are one off from the real count.
  long long seconds = std::llround(serial * 86400.0);
  // Rounds down for negative values as well, so that the time of day stays between 0 and 86399.
  // For -0.25 the seconds are -21600, the day is -1 and the time of day 64800, which is 18:00:00.
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long in_day = seconds - days * 86400;
  // Shifts the serial day to days since 1970-01-01. In the 1900 system serial 25569 gives 0 and
  // serial 1 gives -25567, which is 1900-01-01. Serials 60 and 61 both land on 1900-03-01, since
  // the extra day has no real date.
  long long unix_days;
  if (date1904) unix_days = days - 24107;  // 1904-01-01 is day 0
  else if (days >= 61) unix_days = days - 25569;
  else unix_days = days - 25568;
  const core::CivilTime c = core::to_civil_utc(core::Instant::from_unix(unix_days * 86400 + in_day));
  switch (kind) {
    case SerialKind::Date: std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day); break;
    case SerialKind::Time: std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", c.hour, c.minute, c.second); break;
    // This is the date with time; durations have already returned above.
    default:
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                    c.second);
  }
  return buf;
}

namespace {

using core::Error;
using core::ErrorKind;
using core::Result;

// For damaged or unreadable content. Exceeding the cell limit is reported as InvalidInput instead,
// so callers can tell the two apart.
Error format_error(std::string message) { return Error(std::move(message), ErrorKind::Parse); }

// The whole trimmed text must be a number, or there is no result. The plus sign is removed because
// from_chars does not accept one. Words such as "inf" and "nan" do parse, which is why
// serial_date_text checks for finite values.
std::optional<double> parse_double(std::string_view s) {
  s = core::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes digits and nothing else: a sign, a blank, an empty string or a number too large for 64
// bits gives no value, and callers choose their own fallback.
std::optional<std::uint64_t> parse_uint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "AB12" as a 0-based (row, col); the row part may be missing ("AB").
struct CellRef {
  // When absent, the caller stays on the row it is already reading.
  std::optional<std::uint32_t> row;
  std::uint32_t col = 0;
};
// Reads the letters as base 26 with digits from 1 to 26: "AB" is 1 * 26 + 2 = 28, so column 27
// from 0, and "AB12" is row 11, column 27. Both letter cases work. A "$" or other sign makes the
// reference unreadable.
std::optional<CellRef> parse_cell_ref(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
    col = col * 26 + static_cast<std::uint64_t>(core::ascii_upper(s[i]) - 'A' + 1);
    // Checked inside the loop so that a long run of letters stops before the number can overflow.
    if (col > kMaxSheetCols) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  CellRef ref;
  ref.col = static_cast<std::uint32_t>(col - 1);
  if (i < s.size()) {
    auto row = parse_uint(s.substr(i));
    // A bad row rejects the whole reference, column included, and the caller then falls back to
    // its running position.
    if (!row || *row == 0 || *row > kMaxSheetRows) return std::nullopt;
    ref.row = static_cast<std::uint32_t>(*row - 1);
  }
  return ref;
}

// The shared limit error of the sheet readers, which test for it before they add cells so that
// memory use stays bounded.
Error too_many_cells() {
  return Error("Sheet holds more than " + std::to_string(kMaxSheetCells) + " cells", ErrorKind::InvalidInput);
}

// An empty string gives a default cell rather than a Text cell, and the readers drop such cells as
// empty.
Cell text_cell(std::string s) {
  Cell c;
  if (s.empty()) return c;
  c.kind = CellKind::Text;
  c.text = std::move(s);
  return c;
}

Cell float_cell(double v) {
  Cell c;
  c.kind = CellKind::Float;
  c.number = v;
  return c;
}

// Keeps the DateTime kind even for an empty string, unlike text_cell, so such a cell stays in the
// sheet.
Cell date_cell(std::string s) {
  Cell c;
  c.kind = CellKind::DateTime;
  c.text = std::move(s);
  return c;
}

Cell error_cell(std::string_view code) {
  // "#DIV/0!" -> "DIV/0", "#N/A" -> "N/A".
  std::string name(code);
  if (!name.empty() && name.front() == '#') name.erase(0, 1);
  while (!name.empty() && (name.back() == '!' || name.back() == '?')) name.pop_back();
  Cell c;
  c.kind = CellKind::Error;
  c.text = name;
  return c;
}

Cell bool_cell(bool b) {
  Cell c;
  c.kind = CellKind::Bool;
  c.boolean = b;
  return c;
}

// Whether a number format shows a date, a time, both or a duration.
std::optional<SerialKind> format_code_kind(std::string_view code) {
  // The format code is scanned for date and time letters outside literal text. "yyyy-mm-dd" gives
  // a date, "yyyy-mm-dd hh:mm" both, "[h]:mm:ss" a duration, and "0.00" or "General" nothing.
  bool date = false, time = false, month = false, duration = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char ch = code[i];
    // Quoted text is literal, so the d, y and s in "days" must not count as codes. A quote that is
    // not closed ends the scan with what was found so far.
    if (ch == '"') {
      const auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (ch == '\\' || ch == '_' || ch == '*') {
      // These three signs take the next character with them as a literal, a width or a fill, so
      // that character must not be read as a code.
      ++i;
    } else if (ch == '[') {
      const auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      const std::string inner = core::to_ascii_lower(code.substr(i + 1, end - i - 1));
      // Brackets holding nothing but h, m or s mark elapsed time, as in [h] or [mm]. Others, such
      // as [Red], are passed over, or their d would look like a day.
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) duration = true;
      i = end;
    } else if (ch == ';') {
      break;  // the first section decides
    } else {
      const char l = core::ascii_lower(ch);
      if (l == 'y' || l == 'd') date = true;
      else if (l == 'h' || l == 's') time = true;
      else if (l == 'm') month = true;
    }
  }
  // Elapsed time wins because such a code also contains plain h, m or s letters.
  if (duration) return SerialKind::Duration;
  if (date && time) return SerialKind::DateTime;
  if (date) return SerialKind::Date;
  if (time) return SerialKind::Time;
  // The letter m means months or minutes. Beside h or s it adds nothing, so "mm:ss" was already a
  // time above; on its own, as in "mmm", it can only be a month.
  if (month) return SerialKind::Date;
  return std::nullopt;
}

// Covers the format ids that a workbook may use without defining a code for them. Callers come
// here when the id is not among the workbook's own formats, so an own definition wins even if it
// says the number is not a date.
std::optional<SerialKind> builtin_format_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58))
    return SerialKind::Date;
  if (id == 22) return SerialKind::DateTime;
  // Id 46 lies between two time ids but is left out here, because it counts elapsed hours and is
  // handled on the next line.
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || id == 45 || id == 47) return SerialKind::Time;
  if (id == 46) return SerialKind::Duration;
  return std::nullopt;
}

// The fallback stands in for a missing attribute; one that is present but empty stays empty.
std::string attr_or(const XmlReader& r, std::string_view name, std::string fallback = {}) {
  auto v = r.attribute(name);
  return v ? *v : fallback;
}

// An attribute by local name whatever its prefix ("r:id" under any prefix).
std::optional<std::string> attr_local(const XmlReader& r, std::string_view local) {
  // The first match is returned. Namespace declarations are skipped, because "xmlns:id" would
  // otherwise look like an attribute with the local name "id".
  for (const auto& a : r.attributes()) {
    const auto colon = a.name.find(':');
    const std::string_view l = colon == std::string::npos ? std::string_view(a.name) : std::string_view(a.name).substr(colon + 1);
    if (l == local && a.name.rfind("xmlns", 0) != 0) return a.value;
  }
  return std::nullopt;
}

// Text of a string item (shared string or inline string): every "t" inside,
// phonetic runs left out. The reader stands on the item's start.
Result<std::string> read_string_item(XmlReader& r) {
  // Rich text splits one string over several runs, so the pieces are joined: runs holding "Ab" and
  // "cd" give "Abcd". On success the reader stands on the item's end tag, which the callers' loops
  // count on.
  std::string out;
  if (r.is_empty_element()) return out;
  // The end tag is recognised by having the depth of the start tag, so closing tags nested inside
  // do not end the loop early.
  const int d = r.depth();
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
    if (!more) return format_error("document ends inside a string");
    if (r.node() == XmlNode::EndElement && r.depth() == d) return out;
    if (r.node() != XmlNode::StartElement) continue;
    const std::string name = r.local_name();
    if (name == "rPh") {
      // Phonetic runs hold their own "t" elements, which would add the reading of the text to the
      // text itself.
      VELMOR_TRY(r.skip_subtree());
    } else if (name == "t") {
      VELMOR_ASSIGN_OR_RETURN(std::string t, read_element_text(r));
      out += t;
    }
  }
}

// Part names inside a package: a relationship target against its source folder.
std::string resolve_part_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the package root; otherwise the target is joined to base_dir, which must
  // end in a slash, as dir_of supplies it. "xl/" with "worksheets/sheet1.xml" gives
  // "xl/worksheets/sheet1.xml", and "xl/" with "../docProps/a.xml" gives "docProps/a.xml".
  std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                  : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    const std::string seg = joined.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb out of the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Keeps the trailing slash, because resolve_part_target joins by plain concatenation. A part at
// the root gives an empty string.
std::string dir_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Relationships lie in a "_rels" folder beside their source: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return std::string(dir) + "_rels/" + std::string(base) + ".rels";
}

// Relationship id -> target part name.
Result<std::map<std::string, std::string>> read_relationships(const ZipArchive& zip, const std::string& source_part) {
  std::map<std::string, std::string> out;
  const std::string rels_name = rels_of(source_part);
  // A missing relationship part is no error. The sheets are then listed without a part, and
  // reading one of them fails later.
  if (!zip.contains(rels_name)) return out;
  VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read(rels_name));
  XmlReader r(xml);
  while (true) {
    VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
    if (!more) break;
    if (r.node() == XmlNode::StartElement && r.local_name() == "Relationship") {
      // External targets are addresses outside the package and must not be resolved into part
      // names.
      if (attr_or(r, "TargetMode") == "External") continue;
      // Targets are relative to the folder of the source part, not to the "_rels" folder. If an id
      // occurs twice, the later entry replaces the earlier one.
      out[attr_or(r, "Id")] = resolve_part_target(dir_of(source_part), attr_or(r, "Target"));
    }
  }
  return out;
}

// The main part named by the package relationships, or the usual name.
Result<std::string> main_part(const ZipArchive& zip, std::string_view usual) {
  // The relationship type is matched by its ending because the namespace in front of it differs
  // between the transitional and strict forms of the format. The first match whose target exists
  // in the archive is taken.
  if (zip.contains("_rels/.rels")) {
    VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read("_rels/.rels"));
    XmlReader r(xml);
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) break;
      if (r.node() == XmlNode::StartElement && r.local_name() == "Relationship" &&
          attr_or(r, "Type").ends_with("/officeDocument")) {
        const std::string target = resolve_part_target("", attr_or(r, "Target"));
        if (zip.contains(target)) return target;
      }
    }
  }
  if (zip.contains(std::string(usual))) return std::string(usual);
  return format_error("no workbook part in the package");
}

// ---- xlsx ------------------------------------------------------------------

struct XlsxSource : Workbook::Source {
  // Kept for the life of the workbook, because range() reads the sheet parts on demand.
  ZipArchive zip;
  std::vector<std::string> sheet_parts;  // empty when the sheet has no part
  // Cells point into this list by position, so it must keep the order and the count of the items
  // in the document.
  std::vector<std::string> shared;
  // An entry without a value means that numbers in this style are plain numbers.
  std::vector<std::optional<SerialKind>> style_kinds;  // by cell style index
  bool date1904 = false;

  explicit XlsxSource(ZipArchive z) : zip(std::move(z)) {}

  // Works from the package inwards: main part, its relationships, the sheet list, then strings and
  // styles. The last two must be loaded before range() runs, since cells hold nothing but indexes
  // into them.
  Result<void> load() {
    VELMOR_ASSIGN_OR_RETURN(const std::string wb_part, main_part(zip, "xl/workbook.xml"));
    VELMOR_ASSIGN_OR_RETURN(auto rels, read_relationships(zip, wb_part));
    VELMOR_ASSIGN_OR_RETURN(std::string wb_xml, zip.read(wb_part));
    XmlReader r(wb_xml);
    std::string shared_part, styles_part;
    // The two helper parts are recognised by the end of their target name, not by relationship
    // type; the usual names are tried further down if this finds nothing.
    for (const auto& [id, target] : rels) {
      if (target.ends_with("sharedStrings.xml")) shared_part = target;
      if (target.ends_with("styles.xml")) styles_part = target;
    }
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) break;
      if (r.node() != XmlNode::StartElement) continue;
      const std::string name = r.local_name();
      if (name == "workbookPr") {
        // This switch moves day zero for the date cells of the whole workbook, so it is passed on
        // with each serial number.
        const std::string v = attr_or(r, "date1904");
        date1904 = v == "1" || v == "true";
      } else if (name == "sheet") {
        // Names and parts are added in step, so one index serves both. A sheet without a usable
        // relationship keeps its name and gets an empty part, and then fails in range() without
        // blocking the other sheets.
        names.push_back(attr_or(r, "name"));
        const auto id = attr_local(r, "id");
        const auto it = id ? rels.find(*id) : rels.end();
        sheet_parts.push_back(it == rels.end() ? std::string() : it->second);
      }
    }
    if (shared_part.empty() && zip.contains("xl/sharedStrings.xml")) shared_part = "xl/sharedStrings.xml";
    if (styles_part.empty() && zip.contains("xl/styles.xml")) styles_part = "xl/styles.xml";
    // Either part may be absent, for instance in a workbook without text, and loading still
    // succeeds.
    if (!shared_part.empty() && zip.contains(shared_part)) VELMOR_TRY(load_shared(shared_part));
    if (!styles_part.empty() && zip.contains(styles_part)) VELMOR_TRY(load_styles(styles_part));
    return {};
  }

  Result<void> load_shared(const std::string& part) {
    VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read(part));
    XmlReader r(xml);
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) return {};
      if (r.node() == XmlNode::StartElement && r.local_name() == "si") {
        VELMOR_ASSIGN_OR_RETURN(std::string s, read_string_item(r));
        // Empty strings are added too; leaving one out would shift the index of those after it.
        shared.push_back(std::move(s));
      }
    }
  }

  Result<void> load_styles(const std::string& part) {
    VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read(part));
    XmlReader r(xml);
    // Filled in the same pass that reads the cell formats, so it relies on the number formats
    // coming before "cellXfs" in the part.
    std::map<std::uint32_t, std::optional<SerialKind>> custom;
    // The depth of the open "cellXfs" element, or -1 outside it. Elements named "xf" also occur in
    // the list for named styles, and counting those would shift the indexes the cells use.
    int xfs_depth = -1;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) return {};
      const std::string name = r.local_name();
      if (r.node() == XmlNode::EndElement && name == "cellXfs") xfs_depth = -1;
      if (r.node() != XmlNode::StartElement) continue;
      if (name == "numFmt") {
        if (auto id = parse_uint(attr_or(r, "numFmtId")))
          custom[static_cast<std::uint32_t>(*id)] = format_code_kind(attr_or(r, "formatCode"));
      } else if (name == "cellXfs" && !r.is_empty_element()) {
        xfs_depth = r.depth();
      } else if (name == "xf" && xfs_depth >= 0 && r.depth() == xfs_depth + 1) {
        const auto id = parse_uint(attr_or(r, "numFmtId", "0")).value_or(0);
        const auto it = custom.find(static_cast<std::uint32_t>(id));
        // One entry is added per cell format, even without a date kind, so that positions match
        // the style number on the cells.
        style_kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(static_cast<std::uint32_t>(id)));
      }
    }
  }

  // Parses the sheet afresh on each call and keeps nothing, so calls are independent but repeated
  // ones cost the full read again.
  Result<SheetRange> range(std::size_t index) const override {
    if (index >= sheet_parts.size() || sheet_parts[index].empty() || !zip.contains(sheet_parts[index]))
      return format_error("sheet part missing");
    VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read(sheet_parts[index]));
    XmlReader r(xml);
    std::vector<SheetRange::Placed> cells;
    // Running positions for rows and cells that leave out their reference. After a row numbered 5,
    // row is 4 and next_row is 5, so an unnumbered row that follows becomes the sixth.
    std::uint32_t next_row = 0, row = 0, next_col = 0;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) break;
      if (r.node() != XmlNode::StartElement) continue;
      const std::string name = r.local_name();
      if (name == "row") {
        row = next_row;
        // A row number that is unreadable or out of range is ignored and the running position
        // stands.
        if (auto n = parse_uint(attr_or(r, "r")); n && *n >= 1 && *n <= kMaxSheetRows) row = static_cast<std::uint32_t>(*n - 1);
        next_row = row + 1;
        next_col = 0;
      } else if (name == "c") {
        std::uint32_t col = next_col, cell_row = row;
        // The reference moves the column and, for this one cell, the row. "C3" gives column 2, and
        // the next cell without a reference then falls in column 3.
        if (auto ref = parse_cell_ref(attr_or(r, "r"))) {
          col = ref->col;
          if (ref->row) cell_row = *ref->row;
        }
        next_col = col + 1;
        // References were bounded when they were parsed, so this catches the running count when it
        // walks past the edge.
        if (col >= kMaxSheetCols) return format_error("cell past the last column");
        // A cell without a type is a number, and one without a style uses style 0.
        const std::string type = attr_or(r, "t", "n");
        const auto style = parse_uint(attr_or(r, "s", "0")).value_or(0);
        std::optional<std::string> value, inline_text;
        if (!r.is_empty_element()) {
          const int d = r.depth();
          while (true) {
            VELMOR_ASSIGN_OR_RETURN(bool in, r.next());
            if (!in) return format_error("document ends inside a cell");
            if (r.node() == XmlNode::EndElement && r.depth() == d) break;
            if (r.node() != XmlNode::StartElement) continue;
            const std::string inner = r.local_name();
            if (inner == "v") {
              VELMOR_ASSIGN_OR_RETURN(std::string v, read_element_text(r));
              value = std::move(v);
            } else if (inner == "is") {
              VELMOR_ASSIGN_OR_RETURN(std::string t, read_string_item(r));
              inline_text = std::move(t);
            } else {
              // Other children, formulas among them, are passed over; the stored result in "v" is
              // what counts.
              VELMOR_TRY(r.skip_subtree());
            }
          }
        }
        Cell cell;
        if (type == "inlineStr") {
          // Inline text comes first, then a plain value, and if both are missing the cell ends up
          // empty and is dropped.
          cell = text_cell(inline_text.value_or(value.value_or("")));
        } else if (!value) {
          // A cell with formatting alone has no value. The running column has already moved on, so
          // leaving here does not shift the cells after it.
          continue;
        } else if (type == "s") {
          const auto i = parse_uint(*value);
          // An index outside the string list leaves the cell empty, and it is dropped below.
          if (i && *i < shared.size()) cell = text_cell(shared[*i]);
        } else if (type == "str") {
          cell = text_cell(*value);
        } else if (type == "b") {
          cell = bool_cell(*value == "1" || *value == "true");
        } else if (type == "e") {
          cell = error_cell(*value);
        } else if (type == "d") {
          // The value is already written as date text, so it is kept as it stands and no serial
          // conversion applies.
          cell = date_cell(*value);
        } else if (auto num = parse_double(*value)) {
          // The style decides between number and date: 45292 in a date style becomes "2024-01-01",
          // and without one it stays 45292.
          const auto kind = style < style_kinds.size() ? style_kinds[style] : std::nullopt;
          cell = kind ? date_cell(serial_date_text(*num, *kind, date1904)) : float_cell(*num);
        } else {
          // Text that does not parse as a number is kept as text rather than lost.
          cell = text_cell(*value);
        }
        if (cell.kind == CellKind::Empty) continue;
        // The limit counts filled cells, so a large but sparsely filled sheet still passes.
        if (cells.size() >= kMaxSheetCells) return too_many_cells();
        cells.push_back({cell_row, col, std::move(cell)});
      }
    }
    return SheetRange::from_cells(std::move(cells));
  }
};

// ---- ods -------------------------------------------------------------------

struct OdsSource : Workbook::Source {
  // Filled by load in the order of the names. One content part holds all the tables, so they are
  // parsed together in one pass.
  std::vector<Result<SheetRange>> ranges;

  Result<SheetRange> range(std::size_t index) const override {
    if (index >= ranges.size()) return format_error("no such sheet");
    return ranges[index];
  }

  // The text of a cell: its paragraphs joined by line breaks, with the
  // space, tab and line-break elements. The reader stands on the cell.
  static Result<std::string> cell_text(XmlReader& r) {
    std::string out;
    if (r.is_empty_element()) return out;
    const int d = r.depth();
    int paragraphs = 0;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) return format_error("document ends inside a cell");
      const XmlNode n = r.node();
      if (n == XmlNode::EndElement && r.depth() == d) return out;
      // Whitespace nodes count as text too, so a blank between two spans is not lost.
      if (n == XmlNode::Text || n == XmlNode::CData || n == XmlNode::Whitespace) {
        out += r.value();
      } else if (n == XmlNode::StartElement) {
        const std::string name = r.name();
        if (name == "text:p" || name == "text:h") {
          // The break goes in front of the second and later paragraphs, so the text neither starts
          // nor ends with one on their account.
          if (paragraphs++ > 0) out += '\n';
        } else if (name == "text:s") {
          const auto c = parse_uint(attr_or(r, "text:c", "1")).value_or(1);
          // The repeat count comes from the document, so it is capped at 1024 to keep one element
          // from asking for a huge string.
          out.append(static_cast<std::size_t>(std::min<std::uint64_t>(c, 1024)), ' ');
        } else if (name == "text:tab") {
          out += '\t';
        } else if (name == "text:line-break") {
          out += '\n';
        } else if (name == "office:annotation") {
          // A note attached to the cell has paragraphs of its own, which would otherwise mix with
          // the cell's text.
          VELMOR_TRY(r.skip_subtree());
        }
      }
    }
  }

  // Prefers the typed value over the displayed text. The attributes must be read before cell_text,
  // because that moves the reader on to the cell's end.
  static Result<Cell> read_cell(XmlReader& r) {
    const std::string type = attr_or(r, "office:value-type");
    const auto value = r.attribute("office:value");
    Cell cell;
    if (type == "float" || type == "percentage" || type == "currency") {
      // A missing or unreadable number leaves the cell empty, so the displayed text can take its
      // place below.
      if (auto v = value ? parse_double(*value) : std::nullopt) cell = float_cell(*v);
    } else if (type == "boolean") {
      const std::string b = attr_or(r, "office:boolean-value");
      cell = bool_cell(b == "true" || b == "1");
    } else if (type == "date") {
      std::string v = attr_or(r, "office:date-value");
      // "2024-03-01T09:30:00" becomes "2024-03-01 09:30:00", the same shape serial_date_text gives
      // for a date with time.
      std::replace(v.begin(), v.end(), 'T', ' ');
      cell = date_cell(v);
    } else if (type == "time") {
      cell = date_cell(duration_text(attr_or(r, "office:time-value")));
    }
    // Read even when the typed value is enough, because the caller continues from the end of the
    // cell.
    VELMOR_ASSIGN_OR_RETURN(std::string text, cell_text(r));
    if (cell.kind == CellKind::Empty && !text.empty()) cell = text_cell(std::move(text));
    return cell;
  }

  // "PT26H30M00S" -> "26:30:00".
  static std::string duration_text(std::string_view v) {
    // Forms that do not start with "PT", such as one with days in front, are returned unchanged.
    if (!v.starts_with("PT")) return std::string(v);
    double h = 0, m = 0, s = 0, cur = 0;
    std::string num;
    for (char c : v.substr(2)) {
      if ((c >= '0' && c <= '9') || c == '.') {
        num += c;
        continue;
      }
      // A unit letter closes the digits gathered before it. Units that do not appear stay at 0.
      cur = parse_double(num).value_or(0);
      num.clear();
      if (c == 'H') h = cur;
      else if (c == 'M') m = cur;
      else if (c == 'S') s = cur;
    }
    // The parts are added up and split again, so values above 59 carry over: "PT90M" gives 5400
    // seconds and "01:30:00". Fractions of a second are rounded.
    const long long total = std::llround(h * 3600 + m * 60 + s);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    return buf;
  }

  // One table: rows and cells with their repeats, a repeat expanded only
  // when something filled follows or is repeated.
  static Result<SheetRange> read_table(XmlReader& r) {
    std::vector<SheetRange::Placed> cells;
    if (r.is_empty_element()) return SheetRange{};
    const int d = r.depth();
    std::uint64_t row = 0;
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) return format_error("document ends inside a table");
      if (r.node() == XmlNode::EndElement && r.depth() == d) break;
      // Elements that are not rows are entered rather than skipped, so rows inside header or group
      // elements are found as well.
      if (r.node() != XmlNode::StartElement || r.name() != "table:table-row") continue;
      // A repeat of 0 or an unreadable one counts as 1, so the position still moves on.
      const std::uint64_t row_repeat = std::max<std::uint64_t>(1, parse_uint(attr_or(r, "table:number-rows-repeated", "1")).value_or(1));
      std::vector<SheetRange::Placed> row_cells;  // columns of one copy of the row
      if (!r.is_empty_element()) {
        const int rd = r.depth();
        std::uint64_t col = 0;
        while (true) {
          VELMOR_ASSIGN_OR_RETURN(bool in, r.next());
          if (!in) return format_error("document ends inside a row");
          if (r.node() == XmlNode::EndElement && r.depth() == rd) break;
          if (r.node() != XmlNode::StartElement) continue;
          const std::string name = r.name();
          // Cells covered by a merge take up columns too; leaving them out would shift the rest of
          // the row to the left.
          if (name != "table:table-cell" && name != "table:covered-table-cell") {
            VELMOR_TRY(r.skip_subtree());
            continue;
          }
          const std::uint64_t repeat = std::max<std::uint64_t>(1, parse_uint(attr_or(r, "table:number-columns-repeated", "1")).value_or(1));
          VELMOR_ASSIGN_OR_RETURN(Cell cell, read_cell(r));
          if (cell.kind != CellKind::Empty) {
            // Both limits are tested before the loop, so a huge repeat is refused before it takes
            // memory.
            if (col + repeat > kMaxSheetCols) return Error("A repeated cell passes the last column", ErrorKind::InvalidInput);
            if (row_cells.size() + repeat > kMaxSheetCells) return too_many_cells();
            for (std::uint64_t k = 0; k < repeat; ++k)
              row_cells.push_back({0, static_cast<std::uint32_t>(col + k), cell});
          }
          col += repeat;  // empty repeats only move on
        }
      }
      // Rows without content skip the limits and just move the position. Sheets often end in one
      // blank row repeated to the bottom, and that costs nothing here.
      if (!row_cells.empty()) {
        if (row + row_repeat > kMaxSheetRows) return Error("A repeated row passes the last row", ErrorKind::InvalidInput);
        // Tested on the product before copying: 3 filled cells in a row repeated 4 times add 12
        // cells in 4 successive rows.
        if (cells.size() + row_cells.size() * row_repeat > kMaxSheetCells) return too_many_cells();
        for (std::uint64_t k = 0; k < row_repeat; ++k)
          for (const auto& c : row_cells) cells.push_back({static_cast<std::uint32_t>(row + k), c.col, c.cell});
      }
      // Runs for blank rows as well, so that later rows keep their true place.
      row += row_repeat;
    }
    return SheetRange::from_cells(std::move(cells));
  }

  Result<void> load(const ZipArchive& zip) {
    if (!zip.contains("content.xml")) return format_error("no content.xml in the package");
    VELMOR_ASSIGN_OR_RETURN(std::string xml, zip.read("content.xml"));
    XmlReader r(xml);
    while (true) {
      VELMOR_ASSIGN_OR_RETURN(bool more, r.next());
      if (!more) return {};
      if (r.node() == XmlNode::StartElement && r.name() == "table:table") {
        // The name goes in before the table is read. The two lists still match, because a table
        // that fails ends the whole load.
        names.push_back(attr_or(r, "table:name"));
        // Repeats past the sheet limits fail the whole workbook, like a damaged document.
        VELMOR_ASSIGN_OR_RETURN(SheetRange range, read_table(r));
        ranges.push_back(std::move(range));
      }
    }
  }
};

// ---- xlsb ------------------------------------------------------------------

class BinReader {
 public:
  // Keeps a view, not a copy, so the string passed in must outlive the reader and the record
  // bodies it returns.
  explicit BinReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  // One record: its type and body; nothing when the data is cut short.
  bool next(std::uint32_t& type, std::string_view& body) {
    // The header is two variable-length numbers, with 7 bits per byte and the low bits first. The
    // bytes 9C 01 give 28 + 128 = 156. The type may take two bytes and the size four.
    std::uint32_t t = 0, size = 0;
    if (!var_int(t, 2) || !var_int(size, 4)) return false;
    // Compared with the bytes that remain instead of adding to pos_, so a large size cannot
    // overflow the sum.
    if (size > data_.size() - pos_) return false;
    type = t;
    body = data_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool var_int(std::uint32_t& out, int max_bytes) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= data_.size()) return false;
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      // A clear top bit marks the last byte. When max_bytes is used up the number ends there,
      // whatever that bit says.
      if ((b & 0x80) == 0) return true;
    }
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A read past the end gives 0 instead of failing, so callers that must tell the two apart check
// the length first. The casts to unsigned keep bytes above 7F from spreading their sign bit.
std::uint32_t le32(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

double le_double(std::string_view s, std::size_t at) {
  if (at + 8 > s.size()) return 0;
  std::uint64_t bits = static_cast<std::uint64_t>(le32(s, at)) | static_cast<std::uint64_t>(le32(s, at + 4)) << 32;
  double v;
  // Copying the bits is the defined way to view them as a double; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A length-prefixed UTF-16LE string at `at`; `at` moves past it.
std::optional<std::string> wide_string(std::string_view s, std::size_t& at) {
  // The prefix counts 16-bit units, not characters, so a character outside the basic plane takes
  // two. No value means the data is too short for the stated length.
  if (at + 4 > s.size()) return std::nullopt;
  const std::uint32_t n = le32(s, at);
  at += 4;
  // This count marks a string that is absent; it reads as empty, with the position just behind the
  // prefix.
  if (n == 0xFFFFFFFF) return std::string();
  // Dividing the bytes left, rather than doubling the count, keeps a large count from overflowing.
  if (n > (s.size() - at) / 2) return std::nullopt;
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    char32_t u = static_cast<unsigned char>(s[at + 2 * i]) | static_cast<unsigned char>(s[at + 2 * i + 1]) << 8;
    // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A unit without its partner goes on unchanged.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const char32_t lo = static_cast<unsigned char>(s[at + 2 * i + 2]) | static_cast<unsigned char>(s[at + 2 * i + 3]) << 8;
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    core::append_utf8(out, u);
  }
  at += static_cast<std::size_t>(n) * 2;
  return out;
}

// Unpacks a number squeezed into 32 bits. Bit 1 selects a 30-bit signed integer, otherwise the
// upper 30 bits are the top of a double; bit 0 asks for division by 100. The value 4939 has both
// bits set, and 4939 >> 2 is 1234, so the result is 12.34.
double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 1) ? v / 100.0 : v;
}

// Gives the spelling that xlsx stores as text, so error_cell can shorten both the same way: 0x07
// ends up as "DIV/0".
std::string_view xlsb_error_code(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#UNKNOWN!";
  }
}

// Follows the same plan as the xlsx source, with parts made of binary records instead of XML.
// Strings and styles are again reached by index and must be loaded before range() is called.
struct XlsbSource : Workbook::Source {
  ZipArchive zip;
  std::vector<std::string> sheet_parts;
  std::vector<std::string> shared;
  std::vector<std::optional<SerialKind>> style_kinds;  // by cell format index

  explicit XlsbSource(ZipArchive z) : zip(std::move(z)) {}

  Result<void> load() {
    VELMOR_ASSIGN_OR_RETURN(const std::string wb_part, main_part(zip, "xl/workbook.bin"));
    VELMOR_ASSIGN_OR_RETURN(auto rels, read_relationships(zip, wb_part));
    VELMOR_ASSIGN_OR_RETURN(std::string wb, zip.read(wb_part));
    BinReader br(wb);
    std::uint32_t type;
    std::string_view body;
    // A record cut short ends the list quietly here, whereas range() treats it as an error.
    while (!br.done() && br.next(type, body)) {
      if (type != 156) continue;  // BundleSh: state, tab id, relationship id, name
      // Skips the two 4-byte fields in front. The relationship id and the name follow one another,
      // and each wide_string call leaves the position at the next field.
      std::size_t at = 8;
      const auto rel = wide_string(body, at);
      const auto name = rel ? wide_string(body, at) : std::nullopt;
      if (!name) return format_error("damaged sheet record");
      names.push_back(*name);
      const auto it = rels.find(*rel);
      sheet_parts.push_back(it == rels.end() ? std::string() : it->second);
    }
    std::string shared_part, styles_part;
    for (const auto& [id, target] : rels) {
      if (target.ends_with("sharedStrings.bin")) shared_part = target;
      if (target.ends_with("styles.bin")) styles_part = target;
    }
    if (!styles_part.empty() && zip.contains(styles_part)) {
      // Number formats (Fmt: id, code) and the cell formats (XF records
      // between BeginCellXFs and EndCellXFs: parent, format id, ...).
      VELMOR_ASSIGN_OR_RETURN(std::string styles, zip.read(styles_part));
      BinReader st(styles);
      std::map<std::uint32_t, std::optional<SerialKind>> custom;
      // The same record type also describes the named styles, so formats count only between the
      // begin and end records; otherwise the indexes would shift.
      bool in_cell_xfs = false;
      while (!st.done() && st.next(type, body)) {
        if (type == 44 && body.size() >= 2) {
          std::size_t at = 2;
          const std::uint32_t id = static_cast<unsigned char>(body[0]) | static_cast<unsigned char>(body[1]) << 8;
          // A code that cannot be read becomes an empty one, which yields no date kind, so its
          // numbers stay plain.
          custom[id] = format_code_kind(wide_string(body, at).value_or(""));
        } else if (type == 617) {
          in_cell_xfs = true;
        } else if (type == 618) {
          in_cell_xfs = false;
        } else if (type == 47 && in_cell_xfs && body.size() >= 4) {
          const std::uint32_t id = static_cast<unsigned char>(body[2]) | static_cast<unsigned char>(body[3]) << 8;
          const auto it = custom.find(id);
          style_kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
        }
      }
    }
    if (!shared_part.empty() && zip.contains(shared_part)) {
      VELMOR_ASSIGN_OR_RETURN(std::string sst, zip.read(shared_part));
      BinReader sr(sst);
      while (!sr.done() && sr.next(type, body)) {
        if (type != 19) continue;  // SSTItem: flags, then the text
        std::size_t at = 1;
        // An unreadable string is stored as empty, because leaving it out would shift the index of
        // those behind it.
        shared.push_back(wide_string(body, at).value_or(""));
      }
    }
    return {};
  }

  Result<SheetRange> range(std::size_t index) const override {
    if (index >= sheet_parts.size() || sheet_parts[index].empty() || !zip.contains(sheet_parts[index]))
      return format_error("sheet part missing");
    VELMOR_ASSIGN_OR_RETURN(std::string data, zip.read(sheet_parts[index]));
    BinReader br(data);
    std::vector<SheetRange::Placed> cells;
    std::uint32_t row = 0, type, next_col = 0;
    std::string_view body;
    while (!br.done()) {
      if (!br.next(type, body)) return format_error("damaged sheet records");
      if (type == 0) {  // RowHdr
        // Cell records do not name their row. They belong to the latest row record, so both
        // running positions are set here.
        row = le32(body, 0);
        next_col = 0;
        if (row >= kMaxSheetRows) return format_error("row past the last row");
        continue;
      }
      // Cell records 1 to 11 start with their column; the short forms 12 to 18
      // stand in the column after the previous cell.
      std::uint32_t col;
      std::size_t v;  // where the value starts
      if (type >= 1 && type <= 11 && body.size() >= 8) {
        col = le32(body, 0);
        // A long record holds the column in 4 bytes and the format in 4 more, so the value starts
        // at 8. The short form has no column, and its value starts at 4.
        v = 8;
      } else if (type >= 12 && type <= 18 && body.size() >= 4) {
        col = next_col;
        v = 4;
        static constexpr std::uint32_t kLong[] = {1, 2, 3, 4, 5, 6, 7};
        // Short types map onto the long ones, 12 to 1 up to 18 to 7, so one switch below serves
        // both forms.
        type = kLong[type - 12];
      } else {
        continue;
      }
      // Set before the value is looked at, so that blank cells and ones dropped later still count
      // for the short forms.
      next_col = col + 1;
      if (col >= kMaxSheetCols) return format_error("cell past the last column");
      // The cell's format index: the 24 bits before the value's flags byte.
      const std::size_t style_at = v - 4;
      const std::uint32_t style = static_cast<unsigned char>(body[style_at]) |
                                  static_cast<unsigned char>(body[style_at + 1]) << 8 |
                                  static_cast<unsigned char>(body[style_at + 2]) << 16;
      const auto date_kind = style < style_kinds.size() ? style_kinds[style] : std::nullopt;
      auto number_cell = [&](double n) { return date_kind ? date_cell(serial_date_text(n, *date_kind)) : float_cell(n); };
      Cell cell;
      switch (type) {
        case 2: cell = number_cell(rk_number(le32(body, v))); break;
        case 3:
        // Types 8 to 11 are formula results. Their stored value sits where the plain types have
        // theirs, so they share the branches of 6, 5, 4 and 3.
        case 11: cell = error_cell(xlsb_error_code(body.size() > v ? static_cast<unsigned char>(body[v]) : 0)); break;
        case 4:
        case 10: cell = bool_cell(body.size() > v && body[v] != 0); break;
        case 5:
        case 9: cell = number_cell(le_double(body, v)); break;
        case 6:
        case 8: {
          std::size_t at = v;
          cell = text_cell(wide_string(body, at).value_or(""));
          break;
        }
        case 7: {
          const std::uint32_t i = le32(body, v);
          // An index past the list leaves the cell empty, and it is dropped below.
          if (i < shared.size()) cell = text_cell(shared[i]);
          break;
        }
        default: break;
      }
      if (cell.kind == CellKind::Empty) continue;
      if (cells.size() >= kMaxSheetCells) return too_many_cells();
      cells.push_back({row, col, std::move(cell)});
    }
    return SheetRange::from_cells(std::move(cells));
  }
};

// ---- xls -------------------------------------------------------------------

struct XlsSource : Workbook::Source {
  // Holds a result per sheet, so one unreadable sheet reports its own error while the others stay
  // usable.
  std::vector<Result<SheetRange>> ranges;

  Result<SheetRange> range(std::size_t index) const override {
    if (index >= ranges.size()) return format_error("no such sheet");
    return ranges[index];
  }

  // Selecting a sheet changes state inside the handle, and the calls below act on that selection.
  // The handle must stay open and be used for one sheet at a time.
  static Result<SheetRange> read_sheet(const void* handle, unsigned short index) {
    if (freexl_select_active_worksheet(handle, index) != FREEXL_OK) return format_error("cannot select the sheet");
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) return format_error("cannot read the sheet size");
    // The xls format has 65536 rows at most, so a larger size from the file would just lengthen
    // the scan.
    rows = std::min<unsigned int>(rows, 65536);
    std::vector<SheetRange::Placed> cells;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        // A cell that cannot be read is passed over and the rest of the sheet is kept.
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
        Cell cell;
        switch (v.type) {
          case FREEXL_CELL_INT:
            cell.kind = CellKind::Int;
            cell.integer = v.value.int_value;
            break;
          case FREEXL_CELL_DOUBLE: cell = float_cell(v.value.double_value); break;
          case FREEXL_CELL_TEXT:
          // The pointer may be null, and building a string from null is undefined. The text is
          // copied here, so it outlives the handle.
          case FREEXL_CELL_SST_TEXT: cell = text_cell(v.value.text_value ? v.value.text_value : ""); break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          // The library delivers dates and times as finished text, so serial_date_text plays no
          // part for xls.
          case FREEXL_CELL_TIME: cell = date_cell(v.value.text_value ? v.value.text_value : ""); break;
          default: break;
        }
        // The output is meant to be valid UTF-8, so text with broken sequences is converted with
        // loss instead of being refused.
        if (cell.kind == CellKind::Text && !core::is_valid_utf8(cell.text)) cell.text = core::utf8_lossy(cell.text);
        if (cell.kind == CellKind::Empty) continue;
        if (cells.size() >= kMaxSheetCells) return too_many_cells();
        cells.push_back({r, c, std::move(cell)});
      }
    }
    return SheetRange::from_cells(std::move(cells));
  }

  // Reads all the sheets at once, because the library handle is closed before this returns and
  // range() then serves the stored results.
  Result<void> load(const std::filesystem::path& path) {
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
      // A failed open can still leave a handle behind, which has to be released.
      if (handle) freexl_close(handle);
      return format_error("not a readable xls workbook (error " + std::to_string(rc) + ")");
    }
    unsigned int password = 0, count = 0;
    // The library reports the protection but does not decrypt, so the cells would not be readable.
    if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_OBFUSCATED) {
      freexl_close(handle);
      return format_error("the workbook is password protected");
    }
    freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
    // Sheet numbers are 16 bits wide in the library, and this bound keeps the casts below from
    // wrapping around. If the count could not be read it is still 0, and the workbook has no
    // sheets.
    for (unsigned int i = 0; i < count && i < 65535; ++i) {
      const char* name = nullptr;
      freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name);
      // A sheet without a readable name gets an empty one, so that names and ranges stay in step.
      std::string n = name ? name : "";
      names.push_back(core::is_valid_utf8(n) ? n : core::utf8_lossy(n));
      // Errors are stored, not returned, so the loop has no early exit and the handle is closed
      // below.
      ranges.push_back(read_sheet(handle, static_cast<unsigned short>(i)));
    }
    freexl_close(handle);
    return {};
  }
};

// Expects the extension in lower case and without the dot. Add-in files share the format of the
// workbooks they belong to.
std::optional<WorkbookFormat> format_for_extension(std::string_view ext) {
  if (ext == "xls" || ext == "xla") return WorkbookFormat::Xls;
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return WorkbookFormat::Xlsx;
  if (ext == "xlsb") return WorkbookFormat::Xlsb;
  if (ext == "ods") return WorkbookFormat::Ods;
  return std::nullopt;
}

// Keeps the letter case as written, so "Book.XLSX" gives "XLSX", which format_for_extension does
// not know. A name without a dot gives an empty string.
std::string exact_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

Workbook::Workbook(std::unique_ptr<Source> source) : source_(std::move(source)) {}
// A workbook that has been moved from holds no source, and its methods must not be called until it
// is assigned again.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

WorkbookFormat Workbook::format() const { return source_->format; }
const std::vector<std::string>& Workbook::sheet_names() const { return source_->names; }
// The source checks the index and reports an error for one out of range. The cost depends on the
// format: xlsx and xlsb parse the sheet on each call, xls and ods copy a stored result.
core::Result<SheetRange> Workbook::sheet_range(std::size_t index) const { return source_->range(index); }

// Trusts the format given and does not look at the file name. A source becomes a workbook once its
// load has succeeded, so callers do not see a half-filled one.
core::Result<Workbook> Workbook::open_as(const std::filesystem::path& path, WorkbookFormat format) {
  // Handled before the archive is opened, because an xls file is not a zip package.
  if (format == WorkbookFormat::Xls) {
    auto src = std::make_unique<XlsSource>();
    src->format = format;
    VELMOR_TRY(src->load(path));
    return Workbook(std::move(src));
  }
  VELMOR_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  if (format == WorkbookFormat::Ods) {
    auto src = std::make_unique<OdsSource>();
    src->format = format;
    // The ods source needs the archive during load alone, so it is borrowed here, while the two
    // sources below take it over for later reads.
    VELMOR_TRY(src->load(zip));
    return Workbook(std::move(src));
  }
  if (format == WorkbookFormat::Xlsb) {
    auto src = std::make_unique<XlsbSource>(std::move(zip));
    src->format = format;
    VELMOR_TRY(src->load());
    return Workbook(std::move(src));
  }
  auto src = std::make_unique<XlsxSource>(std::move(zip));
  src->format = format;
  VELMOR_TRY(src->load());
  return Workbook(std::move(src));
}

// Goes by the extension exactly as written, so an upper-case or unknown one is refused as
// unsupported without touching the file.
core::Result<Workbook> Workbook::open(const std::filesystem::path& path) {
  const auto format = format_for_extension(exact_extension(path));
  if (!format) return core::Error("Cannot detect file format", core::ErrorKind::Unsupported);
  return open_as(path, *format);
}

core::Result<Workbook> Workbook::open_any(const std::filesystem::path& path) {
  // The extension is compared in lower case here. A known one settles the format: if that open
  // fails, its error is returned and no other format is tried.
  if (const auto format = format_for_extension(lower_extension(path))) return open_as(path, *format);
  std::optional<core::Error> first;
  // With an unknown extension the formats are tried in this order, and the first that loads
  // without an error wins.
  for (auto f : {WorkbookFormat::Xls, WorkbookFormat::Xlsx, WorkbookFormat::Xlsb, WorkbookFormat::Ods}) {
    auto wb = open_as(path, f);
    if (wb.ok()) return wb;
    if (!first) first = std::move(wb).error();
  }
  return core::Error("Cannot detect file format", core::ErrorKind::Unsupported);
}

}  // namespace velmor::text_extractors_v2
