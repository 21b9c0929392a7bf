/*
 * Turns Excel, CSV, JSON, YAML and XML files into Markdown documents with a shared header, a token
 * count and metadata. Each extractor builds one Markdown string, starting with header_block, and
 * passes it to data_record, which cuts it to the token budget and fills in the metadata; pages are
 * attached only after that. JSON and YAML meet in one nlohmann value and share the same walk,
 * which writes either tables or "path: value" lines. JSON, YAML or XML that cannot be parsed is
 * read again as plain text, so a syntax error does not fail the call by itself.
 */
#include "text_extractors_v2/data_files.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/plain_text.h"
#include "text_extractors_v2/spreadsheet.h"
#include "text_extractors_v2/tokenizer.h"
#include "text_extractors_v2/truncation.h"
#include "text_extractors_v2/xml_reader.h"

#include <fmt/format.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace velmor::text_extractors_v2 {

namespace {

using core::Result;

// Deeper nesting than this is read as plain text: the Markdown walk and the
// JSON library's own writer recurse once per level.
constexpr std::size_t kMaxNesting = 256;
// Aliases can make a small YAML text stand for a huge value.
constexpr std::size_t kMaxYamlNodes = 1'000'000;

std::string header_block(std::string_view method, const std::string& name, std::string_view type_line) {
  std::string out = marker_line(kFormatPages, method, marker_date_now());
  out += "\n# ";
  out += name;
  out += "\n\n";
  out += type_line;
  out += "\n\n---\n\n";
  return out;
}

// A data-file record around finished Markdown (cut by the line budget).
ExtractedDocument data_record(std::string markdown, std::uint64_t max_tokens, std::string_view method,
                              std::string_view type, std::optional<std::string> title,
                              const std::filesystem::path& path) {
  TruncatedText cut = truncate_by_line_budget(markdown, max_tokens);
  ExtractedDocument doc;
  // Tokens are counted on the text after the cut, so token_count describes the returned content
  // and not the whole file. The content is moved out of `cut` only at the end, because this line
  // still reads it.
  doc.token_count = count_tokens(cut.content);
  doc.metadata.truncated = cut.truncated;
  doc.metadata.document_type = std::string(type);
  doc.metadata.title = std::move(title);
  doc.metadata.file_size = file_size_of(path);
  doc.method = std::string(method);
  doc.content = std::move(cut.content);
  return doc;
}

// Call this only after data_record has set the content: the page is a copy of the text already
// cut, and its size is in bytes.
void add_single_page(ExtractedDocument& doc) { doc.pages.push_back({doc.content, 1, doc.content.size()}); }

// "|" escaped and line breaks as blanks: a table cell stays on its line.
std::string cell_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A cell holding "a|b", then "\r\n", then "c" comes out as "a\|b c": the pipe gains a
    // backslash, the "\r" is skipped and the "\n" becomes the single blank.
    if (c == '|') out += "\\|";
    else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // one blank for "\r\n"
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// Rows end with a line break and the note starts with one, so a blank line separates it from the
// table and it is not taken for another row.
std::string omitted_note(std::size_t rest) {
  return "\n*... " + std::to_string(rest) + " filas adicionales omitidas ...*\n";
}

// In the C form whatever the process's locale.
std::string fixed2(double v) { return fmt::format("{:.2f}", v); }

std::string spreadsheet_cell_text(const Cell& c) {
  switch (c.kind) {
    case CellKind::Empty: return {};
    case CellKind::Int: return std::to_string(c.integer);
    case CellKind::Float: {
      // Comparing the number with itself is the NaN test, since NaN is the one value that differs
      // from itself. Infinities and NaN have to leave here, before the whole-number test below.
      if (!std::isfinite(c.number)) return c.number != c.number ? "NaN" : (c.number > 0 ? "inf" : "-inf");
      // Whole floats lose their decimals and others get two: 3.0 gives "3" and 2.5 gives "2.50".
      // Negative zero would print as "-0", so it is turned into "0".
      if (c.number == std::trunc(c.number)) {
        std::string whole = fmt::format("{:.0f}", c.number);
        return whole == "-0" ? "0" : whole;
      }
      return fixed2(c.number);
    }
    case CellKind::Text: return cell_escape(c.text);
    case CellKind::Bool: return c.boolean ? "true" : "false";
    case CellKind::DateTime: return c.text;
    case CellKind::Error: return "#ERROR:" + c.text;
  }
  return {};
}

std::string table_row(const std::vector<Cell>& cells) {
  std::string out = "|";
  for (const auto& c : cells) {
    out += ' ';
    out += spreadsheet_cell_text(c);
    out += " |";
  }
  out += '\n';
  return out;
}

std::string separator_row(std::size_t columns) {
  std::string out = "|";
  for (std::size_t i = 0; i < columns; ++i) out += " --- |";
  out += '\n';
  return out;
}

// Strips just these four ASCII characters from both ends; other Unicode blanks, such as a no-break
// space, stay.
std::string ascii_trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// JSON text; never throws (text that is not UTF-8 shows U+FFFD).
std::string json_text(const nlohmann::json& v) {
  // The indent of -1 keeps the output on one line, which the table cells and "path: value" lines
  // rely on, and `false` leaves non-ASCII characters unescaped.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strings come out bare here, while json_text would put them in quotes with escapes.
std::string json_scalar_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  return json_text(v);
}

// A list whose first elements (up to five) are all objects.
bool is_record_array(const nlohmann::json& a) {
  // Elements from the sixth on are not looked at, so a list that passes may still hold non-objects
  // later; json_array_table has to skip those itself.
  if (!a.is_array() || a.empty() || !a[0].is_object()) return false;
  for (std::size_t i = 0; i < a.size() && i < 5; ++i)
    if (!a[i].is_object()) return false;
  return true;
}

// Nesting depth of brackets outside strings, stopping once past `limit`.
bool json_nesting_within(std::string_view text, std::size_t limit) {
  // A flat scan without recursion, so it can run on text of any depth before the parser sees it.
  // It does not match bracket types; malformed input is left for the parser to reject.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Jumps over the escaped character, so that \" does not end the string and expose later
      // brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

// ---- Spreadsheet ---------------------------------------------------------------

core::Result<ExtractedDocument> extract_spreadsheet(const std::filesystem::path& path, std::uint64_t max_tokens) {
  const std::string name = file_name_or(path, "spreadsheet.xlsx");
  logger::info("excel_v2", "Extracting Excel: " + name);
  auto wb = Workbook::open_any(path);
  if (!wb.ok()) return wb.error().prefixed("Failed to open workbook");
  const auto& names = wb->sheet_names();

  std::string md = header_block("spreadsheet-excel-v2", name,
                                "**Tipo:** Hoja de cálculo Excel | **Hojas:** " + std::to_string(names.size()));
  // These pages keep each sheet's table as built, before the token budget is applied, so together
  // they can hold more text than the document's content.
  std::vector<DocumentPage> pages;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    md += "## Hoja " + std::to_string(number) + ": " + names[i] + "\n\n";
    md += "## Contenido de la Hoja de Cálculo\n\n";
    auto range = wb->sheet_range(i);
    // A sheet past the reader's limits fails the file; any other unreadable sheet counts as empty.
    if (!range.ok() && range.error().is(core::ErrorKind::InvalidInput))
      return range.error().prefixed("Failed to open workbook");
    // An empty sheet still gets a page, with empty text, so page numbers keep following the sheet
    // order and page_count equals the number of sheets.
    if (!range.ok() || range->empty()) {
      md += "*Hoja vacía*\n\n";
      pages.push_back({"", number, 0});
      continue;
    }
    std::string table;
    const std::uint32_t height = range->height();
    // The first row serves as the table header and does not count towards the limit. With
    // kMaxTableRows + 4 rows, kMaxTableRows + 1 are shown and the note reports 3 omitted.
    const std::uint32_t shown = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 1 + kMaxTableRows));
    for (std::uint32_t r = 0; r < shown; ++r) {
      table += table_row(range->row(r));
      // Markdown needs the separator directly below the first row, with as many columns as that
      // row, for the block to read as a table.
      if (r == 0) table += separator_row(range->width());
    }
    if (height > shown) table += omitted_note(height - shown);
    md += table;
    md += '\n';
    pages.push_back({table, number, table.size()});
  }

  // Looks for one table row anywhere in the text. The headings and the "*Hoja vacía*" lines do not
  // start with "|", so a workbook whose sheets are all empty finds none and ends in the error
  // document below.
  bool has_table = false;
  for (std::size_t start = 0; start < md.size() && !has_table;) {
    std::size_t end = md.find('\n', start);
    if (end == std::string::npos) end = md.size();
    std::string_view line(md.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A row with a single empty cell is "|  |", exactly 4 bytes, and passes; a row without cells
    // is just "|" and does not.
    has_table = line.starts_with("|") && line.size() >= 4;
    start = end + 1;
  }
  if (!has_table) {
    logger::warn("excel_v2", "No meaningful content extracted");
    return extraction_error_document(path, kSpreadsheetEmpty, "No meaningful content extracted from spreadsheet");
  }

  ExtractedDocument doc = data_record(std::move(md), max_tokens, "spreadsheet-excel-v2", "Excel Spreadsheet",
                                      std::nullopt, path);
  doc.metadata.page_count = static_cast<std::uint32_t>(names.size());
  doc.pages = std::move(pages);
  logger::info("excel_v2", "Excel extracted: " + std::to_string(names.size()) + " sheets, " +
                               std::to_string(doc.token_count) + " tokens");
  return doc;
}

// ---- CSV -----------------------------------------------------------------------

std::vector<std::string_view> split_csv_records(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;  // "" inside quotes toggles twice
    } else if (c == '\n' && !quoted) {
      std::string_view rec = text.substr(start, i - start);
      if (!rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
      out.push_back(rec);
      start = i + 1;
    }
  }
  // Reached when the last record has no line break after it. Text that ends with a line break
  // leaves `start` at the end, so no empty record is added.
  if (start < text.size()) {
    // A quote that never closes would swallow the rest: from that record on,
    // every line is a record.
    std::string_view rest = text.substr(start);
    while (true) {
      // If `quoted` is still set, the scan ended inside an open quote and the remainder is cut at
      // each line break. Otherwise the remainder is one record, and any line breaks in it belong
      // to quoted fields.
      const std::size_t nl = quoted ? rest.find('\n') : std::string_view::npos;
      std::string_view rec = rest.substr(0, nl);
      if (!rec.empty() && rec.back() == '\r') rec.remove_suffix(1);
      out.push_back(rec);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (rest.empty()) break;
    }
  }
  return out;
}

// A quote switches the quoted state wherever it stands in the field, so `ab"c,d"e` is the single
// field "abc,de". Expects one record from split_csv_records, which may contain line breaks inside
// quotes.
std::vector<std::string> parse_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // A doubled quote inside quotes stands for one literal quote; the second is skipped so that
      // it does not close the field. `"a""b"` gives a"b.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      // Quotes are already gone at this point, so blanks at the edges of a quoted field are
      // trimmed just like those of an unquoted one.
      fields.emplace_back(core::trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last field has no comma after it and is added here, so even an empty line gives one field,
  // and "a,b," gives three.
  fields.emplace_back(core::trim(cur));
  return fields;
}

void write_table_header(const std::vector<std::string>& columns, std::string& out) {
  out += '|';
  for (const auto& c : columns) {
    out += ' ';
    out += c;
    out += " |";
  }
  out += '\n';
  out += separator_row(columns.size());
}

core::Result<ExtractedDocument> extract_csv(const std::filesystem::path& path, std::uint64_t max_tokens) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  const std::string name = file_name_or(path, "data.csv");
  const auto records = split_csv_records(text);
  if (records.empty()) return extraction_error_document(path, kCsvEmpty, "CSV file is empty");

  // The first record is the header and is left out of the count. The subtraction cannot wrap,
  // because an empty record list has already returned.
  std::string md = header_block("csv-extractor-v2", name, "**Tipo:** CSV | **Filas:** " + std::to_string(records.size() - 1));
  const auto columns = parse_csv_line(records[0]);
  write_table_header(columns, md);
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    if (i == kMaxTableRows) {
      md += omitted_note(records.size() - 1 - kMaxTableRows);
      break;
    }
    // The header is written again before data rows 21, 41 and so on. The blank line ends the
    // previous table first; without it the repeated header would be read as ordinary rows.
    if (i > 0 && i % 20 == 0) {
      md += '\n';
      write_table_header(columns, md);
    }
    const auto fields = parse_csv_line(records[i + 1]);
    md += '|';
    // The header sets the width of every row: a record with fewer fields is filled up with empty
    // cells, and fields beyond the last column are not written.
    for (std::size_t c = 0; c < columns.size(); ++c) {
      md += ' ';
      if (c < fields.size()) md += cell_escape(fields[c]);
      md += " |";
    }
    md += '\n';
  }
  ExtractedDocument doc = data_record(std::move(md), max_tokens, "csv-extractor-v2", "CSV File", name, path);
  add_single_page(doc);
  logger::info("csv_extractor", "CSV extracted: " + std::to_string(columns.size()) + " cols, " +
                                    std::to_string(std::min<std::size_t>(records.size() - 1, kMaxTableRows)) +
                                    " rows, " + std::to_string(doc.token_count) + " tokens");
  return doc;
}

// ---- JSON and YAML -------------------------------------------------------------

void json_array_table(const nlohmann::json& array, std::string& out) {
  // Columns are the union of the keys in the sampled records, in order of first appearance. The
  // JSON object type sorts its keys, so {"b":1,"a":2} followed by {"c":3} gives a, b, c. A key
  // first seen after the sample gets no column.
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < array.size() && i < kColumnSampleRecords; ++i) {
    if (!array[i].is_object()) continue;
    for (const auto& [k, v] : array[i].items())
      if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
  }
  // Happens when the sampled records have no keys at all, as in [{}, {}]; nothing is written then,
  // not even a note.
  if (columns.empty()) return;
  write_table_header(columns, out);
  std::size_t i = 0;
  for (; i < array.size(); ++i) {
    if (i == kMaxTableRows) break;
    if (i > 0 && i % 20 == 0) {
      out += '\n';
      write_table_header(columns, out);
    }
    const auto& el = array[i];
    // Non-objects write no row, yet their index still counts towards the row limit and the
    // repeated header.
    if (!el.is_object()) continue;
    out += '|';
    for (const auto& col : columns) {
      out += ' ';
      const auto it = el.find(col);
      // A missing key and a null value both leave the cell empty, since null matches none of the
      // branches below.
      if (it != el.end()) {
        const auto& v = *it;
        if (v.is_boolean()) out += v.get<bool>() ? "true" : "false";
        else if (v.is_number()) out += json_text(v);
        else if (v.is_array()) out += "[" + std::to_string(v.size()) + " items]";
        else if (v.is_object()) out += "{...}";
        else if (v.is_string()) {
          std::string s = cell_escape(v.get_ref<const std::string&>());
          // The limit is in bytes and applies after escaping: at most 97 bytes plus the three dots
          // keep the cell within 100.
          if (s.size() > 100) s = std::string(core::safe_truncate(s, 97)) + "...";
          out += s;
        }
      }
      out += " |";
    }
    out += '\n';
  }
  // `i` falls short of the size only when the loop stopped at the limit, so the subtraction cannot
  // wrap.
  if (i < array.size()) out += omitted_note(array.size() - kMaxTableRows);
}

// Walks the value and carries the path along: {"a":{"b":[1,2]}} gives "a.b[0]: 1" and "a.b[1]: 2".
// Empty objects and arrays write nothing. It recurses once per level, so callers must bound the
// depth, as the JSON and YAML readers do with kMaxNesting.
void keyed_value_to_markdown(const std::string& path, const nlohmann::json& value, std::string& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) keyed_value_to_markdown(path.empty() ? k : path + "." + k, v, out);
  } else if (value.is_array()) {
    // Below the top level, a list of records becomes a table whatever its nesting; the share of
    // nested values is weighed only in value_to_markdown.
    if (is_record_array(value)) {
      if (!path.empty()) out += "\n### " + path + "\n\n";
      json_array_table(value, out);
    } else {
      for (std::size_t i = 0; i < value.size(); ++i)
        keyed_value_to_markdown(path + "[" + std::to_string(i) + "]", value[i], out);
    }
  } else {
    out += path;
    out += ": ";
    out += json_scalar_text(value);
    out += '\n';
  }
}

void value_to_markdown(const nlohmann::json& value, std::string& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) keyed_value_to_markdown(k, v, out);
  } else if (value.is_array()) {
    const bool records = is_record_array(value);
    if (records) {
      const auto& first = value[0];
      const std::size_t k = first.size();
      // An empty first record has no keys to take a share of, and this test also keeps the
      // division below from dividing by zero.
      if (k > 0) {
        std::size_t nested = 0;
        for (const auto& [key, v] : first.items())
          if (v.is_array() || v.is_object()) ++nested;
        // Only the first record decides. One nested value among three keys is 0.33 and gives a
        // table; two among five is 0.4, not below the limit, and the records are listed as paths,
        // because a table would show nested values only as "{...}" or an item count.
        if (static_cast<double>(nested) / static_cast<double>(k) < 0.4) {
          json_array_table(value, out);
          return;
        }
      }
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      keyed_value_to_markdown("[" + std::to_string(i) + "]", value[i], out);
      if (records) out += '\n';
    }
  } else {
    // A file that is a single scalar is written as JSON text, so a string keeps its quotes here,
    // unlike strings below a key.
    out += json_text(value);
    out += '\n';
  }
}

namespace {

// The YAML core schema for plain scalars; quoted ones are always text.
// The parser decodes UTF-16 and UTF-32 streams itself and can hand back
// bytes that are not UTF-8.
std::string valid_text(const std::string& s) { return core::is_valid_utf8(s) ? s : core::utf8_lossy(s); }

Result<nlohmann::json> yaml_scalar(const YAML::Node& node) {
  const std::string s = valid_text(node.Scalar());
  if (node.Tag() != "?") return nlohmann::json(s);  // quoted or explicitly tagged
  // A key with nothing after it and the YAML null words become JSON null; the same words in quotes
  // have already returned as text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nlohmann::json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return nlohmann::json(true);
  if (s == "false" || s == "False" || s == "FALSE") return nlohmann::json(false);
  // Integers: decimal, 0x hex, 0o octal.
  {
    std::string_view v = s;
    bool neg = false;
    // The sign is taken off by hand because the digits are parsed as unsigned, where from_chars
    // accepts no sign. It comes before the base prefix, so "-0x10" is read as -16.
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.starts_with("0x")) base = 16, v.remove_prefix(2);
    else if (v.starts_with("0o")) base = 8, v.remove_prefix(2);
    if (!v.empty() && (base != 10 || std::isdigit(static_cast<unsigned char>(v[0])))) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
      // The whole scalar has to be consumed, so "12ab" stays text. An integer too large for 64
      // bits fails here and goes on to the float rules: 18446744073709551616 becomes a double.
      if (ec == std::errc() && p == v.data() + v.size()) {
        if (!neg) return nlohmann::json(u);
        // Allows a magnitude one above INT64_MAX, because -9223372036854775808 is still a valid
        // int64. The unsigned subtraction wraps to the right bit pattern, where negating the
        // signed value would overflow.
        if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return nlohmann::json(static_cast<std::int64_t>(0 - u));
      }
    }
  }
  // Floats: [-+]digits[.digits][e[-+]digits], or the special values.
  const std::string lower = core::to_ascii_lower(s);
  if (lower == ".inf" || lower == "+.inf" || lower == "-.inf" || lower == ".nan")
    return core::Error("a YAML number that JSON cannot hold", core::ErrorKind::Unsupported);
  {
    std::string_view v = s;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
    // The shape is checked before conversion because from_chars would also accept words such as
    // "nan" and "inf", which are plain text in YAML without the leading dot. At least one digit is
    // required, so ".5" and "5." pass and "." does not.
    bool digits = false, ok = !v.empty();
    std::size_t i = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, digits = true;
    if (i < v.size() && v[i] == '.') {
      ++i;
      while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, digits = true;
    }
    if (digits && i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
      ++i;
      if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
      const std::size_t exp_start = i;
      while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
      // An exponent needs digits of its own; "1e" and "1e+" remain text.
      ok = i > exp_start;
    }
    if (ok && digits && i == v.size()) {
      double d = 0;
      std::string_view all = s;
      // from_chars takes a leading minus but not a plus.
      if (!all.empty() && all[0] == '+') all.remove_prefix(1);
      auto [p, ec] = std::from_chars(all.data(), all.data() + all.size(), d);
      // A number outside the range of double, such as 1e999, is kept as text.
      if (ec == std::errc() && std::isfinite(d)) return nlohmann::json(d);
    }
  }
  return nlohmann::json(s);
}

// `budget` is shared by the whole walk and drops by one for each value visited, counting an
// aliased node again at every use. A list of ten aliases to one ten-element list costs 1 + 10 * 11
// = 111. The depth is 0 at the root, and 256 is the last one accepted.
Result<nlohmann::json> yaml_node_to_json(const YAML::Node& node, std::size_t depth, std::size_t& budget) {
  if (depth > kMaxNesting) return core::Error("YAML nested too deeply", core::ErrorKind::InvalidInput);
  if (budget == 0) return core::Error("YAML value too large", core::ErrorKind::InvalidInput);
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar: return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& item : node) {
        VELMOR_ASSIGN_OR_RETURN(nlohmann::json v, yaml_node_to_json(item, depth + 1, budget));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : node) {
        // A JSON object can only have text keys, so a list, a map or a null as key gives up on the
        // conversion and extract_yaml falls back to plain text.
        if (!kv.first.IsScalar()) return core::Error("a YAML key that is not text", core::ErrorKind::Unsupported);
        VELMOR_ASSIGN_OR_RETURN(nlohmann::json v, yaml_node_to_json(kv.second, depth + 1, budget));
        // Keys do not go through yaml_scalar, so the key 1 becomes "1". A repeated key keeps its
        // last value, and the object is later walked in sorted key order, not in the order of the
        // file.
        obj[valid_text(kv.first.Scalar())] = std::move(v);
      }
      return obj;
    }
  }
  return nlohmann::json(nullptr);
}

core::Result<ExtractedDocument> structured_document(const std::filesystem::path& path, std::uint64_t max_tokens,
                                                    const nlohmann::json& value, std::string_view method,
                                                    std::string_view type, const char* default_name,
                                                    std::string_view type_line) {
  const std::string name = file_name_or(path, default_name);
  std::string md = header_block(method, name, type_line);
  value_to_markdown(value, md);
  ExtractedDocument doc = data_record(std::move(md), max_tokens, method, type, name, path);
  add_single_page(doc);
  return doc;
}

}  // namespace

namespace {

// Counts documents only. The library's own load-all can loop for ever on
// some malformed streams (one document that consumes nothing, again and
// again), so the documents are counted here and the count stops at two.
struct DocumentCounter : YAML::EventHandler {
  // The callbacks are empty because yaml_to_json counts the return values of HandleNextDocument;
  // the parser just needs a handler to report to.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// Parses the text twice, first to count documents and then to load the single one. Syntax errors
// in either pass are thrown by the library and turned into an Error here. Text without a document
// gives null, not an error.
core::Result<nlohmann::json> yaml_to_json(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
    if (documents > 1) return core::Error("several YAML documents", core::ErrorKind::Unsupported);
    if (documents == 0) return nlohmann::json(nullptr);
    const YAML::Node doc = YAML::Load(text);
    std::size_t budget = kMaxYamlNodes;
    return yaml_node_to_json(doc, 0, budget);
  } catch (const std::exception& e) {
    return core::Error(e.what(), core::ErrorKind::Parse);
  }
}

core::Result<ExtractedDocument> extract_json(const std::filesystem::path& path, std::uint64_t max_tokens) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  // The depth is checked before parsing, and text nested too deeply is given the same discarded
  // value that the parser returns for invalid JSON when exceptions are off, so one test below
  // covers both.
  nlohmann::json value = json_nesting_within(text, kMaxNesting) ? nlohmann::json::parse(text, nullptr, false)
                                                                 : nlohmann::json(nlohmann::json::value_t::discarded);
  if (value.is_discarded()) return extract_plain_text(path, max_tokens);
  auto doc = structured_document(path, max_tokens, value, "json-extractor-v2", "JSON File", "data.json", "**Tipo:** JSON");
  if (doc.ok()) logger::info("json_extractor", "JSON extracted: " + std::to_string(doc->token_count) + " tokens");
  return doc;
}

core::Result<ExtractedDocument> extract_yaml(const std::filesystem::path& path, std::uint64_t max_tokens) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  auto value = yaml_to_json(text);
  if (!value.ok()) return extract_plain_text(path, max_tokens);
  auto doc = structured_document(path, max_tokens, *value, "yaml-extractor-v2", "YAML File", "data.yaml", "**Tipo:** YAML");
  if (doc.ok()) logger::info("yaml_extractor", "YAML extracted: " + std::to_string(doc->token_count) + " tokens");
  return doc;
}

// ---- XML -----------------------------------------------------------------------

core::Result<ExtractedDocument> extract_xml(const std::filesystem::path& path, std::uint64_t max_tokens) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  const std::string name = file_name_or(path, "data.xml");
  std::string md = header_block("xml-extractor-v2", name, "**Tipo:** XML");
  // Names of the elements open at this point, outermost first; `joined` turns them into the path
  // in front of each line.
  std::vector<std::string> stack;
  auto joined = [&] {
    std::string p;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      if (i > 0) p += " > ";
      p += stack[i];
    }
    return p;
  };
  XmlReader reader(text);
  while (true) {
    auto more = reader.next();
    // A reader error at any point drops the Markdown built so far, so the result is never half
    // structured and half plain.
    if (!more.ok()) return extract_plain_text(path, max_tokens);
    if (!*more) break;
    switch (reader.node()) {
      case XmlNode::StartElement: {
        // Only elements with content go on the stack, to be removed by their EndElement. A
        // self-closing one is handled completely here, and it is the only kind whose attributes
        // are written.
        if (!reader.is_empty_element()) {
          stack.push_back(reader.name());
          break;
        }
        // With nothing open, joined() is empty and the path would begin with " > ", so a
        // self-closing root uses its bare name.
        const std::string p = stack.empty() ? reader.name() : joined() + " > " + reader.name();
        for (const auto& a : reader.attributes()) {
          const auto colon = a.name.find(':');
          // The namespace prefix is removed from the attribute name: `<a><b x:id="7"/></a>` gives
          // "a > b.id: 7".
          md += p + "." + (colon == std::string::npos ? a.name : a.name.substr(colon + 1)) + ": " + a.value + "\n";
        }
        break;
      }
      case XmlNode::EndElement:
        if (!stack.empty()) stack.pop_back();
        break;
      case XmlNode::Text:
      case XmlNode::CData: {
        const std::string t = ascii_trim(reader.value());
        // Indentation between tags trims to nothing and writes no line. `<a><b>hi</b></a>` gives
        // "a > b: hi", and an element with several pieces of text gets one line for each.
        if (!t.empty()) md += joined() + ": " + t + "\n";
        break;
      }
      default: break;
    }
  }
  ExtractedDocument doc = data_record(std::move(md), max_tokens, "xml-extractor-v2", "XML File", name, path);
  add_single_page(doc);
  logger::info("xml_extractor", "XML extracted: " + std::to_string(doc.token_count) + " tokens");
  return doc;
}

}  // namespace velmor::text_extractors_v2
