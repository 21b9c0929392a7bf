/*
 * Answers a read request for one file with a cut of its text plus the figures a caller needs to
 * read on. A OneDrive path is answered from text stored in the database when the request is plain;
 * otherwise it is swapped for a local copy that goes through the entry point again. A local path
 * must first pass the existence, data-folder, file-kind, Office and size checks, in that order.
 * Its text then comes from the indexed read if the database has a row for it, with the plain disk
 * read as fallback. Both hand over a Selected, which shape turns into the response.
 */
#include "mcp_servers/internal/files/read_file.h"

#include "core/paths.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "logger/logger.h"
#include "mcp_servers/internal/files/file_queries.h"
#include "store/rows/onedrive_files.h"
#include "text_extractors_v2/extract.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace velmor::mcp_servers::files {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kReadFileModule = "files_tool";

// What a reader hands to shape: the text, already cut to the cap if one applied. The page numbers
// stay unset unless the "page" segment was read.
struct Selected {
  std::string text;
  std::optional<std::int64_t> total_pages;
  std::optional<std::int64_t> current_page;
  bool page_segment_of_paged_type = false;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

// Compares with lower-case extensions without a dot; nullopt lets the read go on. A local copy of
// a OneDrive file comes through here too, so the path in the message is then that of the copy,
// which the other tool can open.
std::optional<std::string> office_redirect(std::string_view lower_ext, const std::string& path) {
  if (lower_ext == "xlsx" || lower_ext == "xls")
    return "Para archivos Excel usa excel_read en lugar de read_file. Cárgala con search_tools(query=\"excel\") si "
           "no está disponible. Ruta: " + path;
  if (lower_ext == "pptx" || lower_ext == "ppt")
    return "Para archivos PowerPoint usa pptx_read en lugar de read_file. Cárgala con search_tools(query=\"pptx\") "
           "si no está disponible. Ruta: " + path;
  if (lower_ext == "docx" || lower_ext == "doc")
    return "Para archivos Word usa docx_read en lugar de read_file. Cárgala con search_tools(query=\"docx\") si no "
           "está disponible. Ruta: " + path;
  if (lower_ext == "pdf")
    return "Para archivos PDF usa pdf_read en lugar de read_file. Cárgala con search_tools(query=\"pdf\") si no está "
           "disponible. Para PDFs escaneados usa pdf_ocr. Ruta: " + path;
  return std::nullopt;
}

// Refuses by the size stat reports, before a byte is read, so that the caller gets advice on other
// ways to read the file. Exactly 10485760 bytes still pass; one more is refused.
core::Status check_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return core::Error(fmt::format("Cannot access file '{}': {}", path, errno_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= kReadSizeCap) return core::ok();
  // The path lands inside suggested shell commands, where a space or a quote in a name would
  // otherwise split or end the argument.
  const std::string quoted = sh_single_quote(path);
  return core::Error(fmt::format(
      "File '{}' is {} ({} bytes), exceeding read_file's {} MB cap. For files this large, use shell_exec with 'sed "
      "-n \"1,200p\" {}' for line ranges, or 'head -c 80000 {}' for the first N bytes. For structured search, use "
      "search_files.",
      path, format_file_size(size), size, 10, quoted, quoted));
}

// A regular file only, never more than the tool's cap, whatever it claims.
core::Result<std::string> read_bytes(const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile file, text_extractors_v2::open_source_file(path));
  // check_size looked earlier and the file may have grown since, so the cap is applied again to
  // the bytes themselves. A cut read is an error, not a partial text.
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile::Bytes bytes, file.read_up_to(kReadSizeCap));
  if (bytes.truncated) return core::Error(fmt::format("the file grew past the {} MB cap while it was read", 10));
  return std::move(bytes.data);
}

// The program's own files (database, settings) are not the model's to read.
core::Status outside_data_dir(const std::string& path) {
  auto dir = core::resolve_app_data_dir();
  if (!dir.ok()) return core::ok();
  std::error_code ec;
  // Both paths are made canonical first, so a symlink or a ".." cannot make a file inside the
  // folder look as if it were outside.
  const fs::path root = fs::weakly_canonical(*dir, ec);
  if (ec) return core::ok();
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec) return core::ok();
  auto f = file.begin();
  // Compares whole path components, not characters: with the root /home/u/app, the file
  // /home/u/app2/x differs at app2 and is let through, although the root is a prefix of its text.
  for (auto d = root.begin(); d != root.end(); ++d, ++f) {
    // A trailing slash on the root gives an empty last component, which would match no real name
    // and make a file inside look outside.
    if (d->empty()) continue;
    if (f == file.end() || *f != *d) return core::ok();
  }
  // Reached when all components of the root matched, so the folder itself is refused as well as
  // what lies below it.
  return core::Error(fmt::format("Access denied: '{}' is inside the application's data folder", path),
                     core::ErrorKind::InvalidInput);
}

// The disk read of a file that is not an Office document.
core::Result<std::string> read_text_file(const std::string& path) {
  auto bytes = read_bytes(path);
  if (!bytes.ok()) return bytes.error().outermost().prefixed("Failed to read file");
  // Tested before UTF-8 because a NUL byte is valid UTF-8 and would pass that check, and because
  // this message can point to better tools.
  if (looks_binary(*bytes))
    return core::Error(fmt::format(
        "File '{}' ({}) appears to be binary. For Office files use docx_read / excel_read / pptx_read. For PDFs use "
        "pdf_read or pdf_ocr. If it is really a text file with unusual encoding, use shell_exec with 'iconv' or "
        "'file' to inspect it.",
        path, format_file_size(bytes->size())));
  if (!core::is_valid_utf8(*bytes))
    return core::Error(
        fmt::format("File '{}' is not valid UTF-8. It may be binary or use a different encoding.", path));
  return std::move(bytes).value();
}

core::Result<text_extractors_v2::ExtractedDocument> extract(const std::string& path, core::TaskPool& pool,
                                                            const core::CancellationToken& cancel) {
  return text_extractors_v2::extract_document_v2(path, {}, pool, cancel);
}

core::Result<std::string> disk_read(const std::string& path, std::string_view lower_ext, core::TaskPool& pool,
                                    const core::CancellationToken& cancel) {
  logger::debug(kReadFileModule, fmt::format("Reading from disk: ext={}", lower_ext));
  // Only a starting value; both branches below replace it.
  core::Result<std::string> text = core::Error("");
  if (is_office_extension(lower_ext)) {
    auto doc = extract(path, pool, cancel);
    text = doc.ok() ? core::Result<std::string>(std::move(doc->content))
                    : core::Result<std::string>(doc.error().outermost().prefixed("Failed to extract document"));
  } else {
    // The task owns a copy of the path, so the string stays valid even if the wait ends on
    // cancellation before the task does.
    text = pool.spawn_blocking([path] { return read_text_file(path); }).wait(cancel);
  }
  if (!text.ok()) {
    logger::error(kReadFileModule, "Disk read failed: " + text.error().message());
    return text;
  }
  logger::info(kReadFileModule, fmt::format("Disk read OK: {} bytes", text->size()));
  return text;
}

// The cap counts characters, not bytes, so a multi-byte character is not split. A negative cap
// means no limit; read_file passes -1 when shape is to do the cutting.
std::string first_chars(const std::string& text, std::int64_t cap) {
  if (cap < 0) return text;
  return std::string(core::truncate_chars(text, static_cast<std::size_t>(cap)));
}

// Keeps the tail by measuring the part to skip. For "ñandú" with cap 2, total is 5 and skip is 3;
// "ñan" takes 4 bytes, so the result starts at byte 4 and is "dú". A negative cap returns the
// whole text.
std::string last_chars(const std::string& text, std::int64_t cap) {
  if (cap < 0) return text;
  const std::size_t total = core::char_count(text);
  if (total <= static_cast<std::size_t>(cap)) return text;
  const std::size_t skip = total - static_cast<std::size_t>(cap);
  const std::size_t at = core::truncate_chars(text, skip).size();
  return text.substr(at);
}

// Marks the one failure of an indexed read that goes back to the caller
// instead of to the read from disk.
struct PageOutOfRange {};

// Reads a file the database knows, by its row id. Failures are ordinary errors that read_file logs
// before it falls back to the disk; the one carrying PageOutOfRange goes to the caller instead.
// For segments other than "page" the whole text is loaded first and then cut to cap.
core::Result<Selected> indexed_read(const store::Store& db, std::int64_t id, const ReadFileInputs& in,
                                    std::int64_t cap, core::TaskPool& pool, const core::CancellationToken& cancel) {
  auto rows = get_files_by_ids(db, {id});
  if (!rows.ok()) return rows.error().outermost().prefixed("Database error");
  if (rows->empty()) return core::Error(fmt::format("File with ID {} not found", id));
  const store::File& row = rows->front();
  std::error_code ec;
  if (!fs::exists(row.path, ec)) return core::Error("File no longer exists on disk: " + row.path);
  const std::string ext = extension_of(row.path).value_or("");

  Selected out;
  if (in.segment == "page") {
    auto doc = extract(row.path, pool, cancel);
    if (!doc.ok()) return doc.error().outermost().prefixed("Failed to extract pages");
    if (doc->pages.empty()) return core::Error("Document has no extractable pages");
    // Pages count from 1, and a "page" request without a number gets the first. The range check
    // must come before the p - 1 index below.
    const std::int64_t p = in.page.value_or(1);
    const auto count = static_cast<std::int64_t>(doc->pages.size());
    // Told to the caller: the whole text instead of a missing page would
    // read as that page.
    if (p < 1 || p > count)
      return core::Error(fmt::format("Page {} does not exist. Document has {} pages.", p, count),
                         core::ErrorKind::InvalidInput)
          .with_payload(PageOutOfRange{});
    out.text = first_chars(doc->pages[static_cast<std::size_t>(p - 1)].text, cap);
    out.total_pages = count;
    out.current_page = p;
    out.page_segment_of_paged_type = ext == "pdf" || ext == "docx" || ext == "doc" || ext == "pptx";
    return out;
  }
  if (in.segment != "start" && in.segment != "full" && in.segment != "end") {
    struct stat st {};
    if (::stat(row.path.c_str(), &st) != 0) return core::Error("Cannot read file metadata: " + errno_text(errno));
  }
  std::string text;
  if (in_set(kTextExtensions, ext) || in_set(kCodeExtensions, ext)) {
    auto bytes = pool.spawn_blocking([p = row.path] { return read_bytes(p); }).wait(cancel);
    if (!bytes.ok() || !core::is_valid_utf8(*bytes))
      return core::Error("Failed to read text file: " +
                         (bytes.ok() ? std::string("stream did not contain valid UTF-8") : bytes.error().message()));
    text = std::move(bytes).value();
  } else if (is_office_extension(ext)) {
    auto doc = extract(row.path, pool, cancel);
    if (!doc.ok()) return doc.error().outermost().prefixed("Failed to extract document");
    text = std::move(doc->content);
  } else {
    return core::Error("Cannot read content from file type: " + ext);
  }
  // "end" alone takes the tail; any other segment name, known or not, takes the text from its
  // start.
  out.text = in.segment == "end" ? last_chars(text, cap) : first_chars(text, cap);
  return out;
}

std::vector<std::string> available_segments(bool with_page) {
  std::vector<std::string> s = {"full", "start", "end"};
  if (with_page) s.push_back("page");
  return s;
}

// Cuts the text either by lines or by characters. Line mode wins when both are asked for: it
// returns before offset, limit and max_chars are looked at, and it sets no continuation.
FileContentResponse shape(const ReadFileInputs& in, Selected selected) {
  FileContentResponse r;
  r.file_path = in.path;
  r.segment = in.segment;
  r.segment_info.total_pages = selected.total_pages;
  r.segment_info.current_page = selected.current_page;
  r.segment_info.available_segments = available_segments(selected.page_segment_of_paged_type);
  const std::string& text = selected.text;
  const bool line_mode = in.line_start || in.line_end || in.with_line_numbers;
  if (line_mode) {
    // These views point into selected.text, which this call owns until it returns.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Text that ends in a newline gets no empty last line: "a\nb\n" is two lines. A CR is dropped
    // only where a newline follows it.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const std::size_t count = lines.size();
    // Turns a 1-based inclusive range into a half-open one: line_start 3 and line_end 5 give from
    // 2 and to 5, so indexes 2, 3 and 4. Values below 1 count as 1.
    std::size_t from = in.line_start ? static_cast<std::size_t>(std::max(*in.line_start, 1) - 1) : 0;
    std::size_t to = count;
    if (in.line_end) {
      // An end past the last line leaves to at count.
      const auto end = static_cast<std::size_t>(std::max(*in.line_end, 1));
      if (count >= end) to = end;
    }
    // A start past the last line selects nothing and gives empty content, not an error.
    from = std::min(from, count);
    std::string content;
    // A range whose start lies after its end selects nothing.
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) content += '\n';
      // The number is the line's place in the whole text, not in the range, padded to four
      // columns.
      if (in.with_line_numbers) content += fmt::format("{:>4}: ", i + 1);
      content += lines[i];
    }
    // The total covers the whole text with its line endings, while the returned count includes any
    // number prefixes and can therefore be the larger of the two.
    r.segment_info.total_chars = static_cast<std::int64_t>(core::char_count(text));
    r.segment_info.returned_chars = static_cast<std::int64_t>(core::char_count(content));
    r.content = std::move(content);
    return r;
  }
  const bool paginated = in.offset || in.limit;
  const std::int64_t s = paginated ? std::max<std::int64_t>(in.offset.value_or(0), 0) : 0;
  // An offset without a limit gets 8000 characters, and a limit without an offset starts at 0;
  // negative values become 0. Without either, max_chars is the window and a negative value lifts
  // the limit.
  const std::int64_t n = paginated ? std::max<std::int64_t>(in.limit.value_or(8000), 0)
                                   : (in.max_chars < 0 ? std::numeric_limits<std::int64_t>::max() : in.max_chars);
  const auto total = static_cast<std::int64_t>(core::char_count(text));
  // The offset is in characters but substr needs bytes, so the skipped prefix is measured. An
  // offset past the end is held at total, which leaves an empty window.
  const std::size_t skip_bytes = core::truncate_chars(text, static_cast<std::size_t>(std::min(s, total))).size();
  const std::string_view rest = std::string_view(text).substr(skip_bytes);
  const std::string_view window = core::truncate_chars(rest, static_cast<std::size_t>(n));
  const auto m = static_cast<std::int64_t>(core::char_count(window));
  // The offset comes from the caller and may be close to the largest int64, where s + m would
  // overflow, so the sum stops at the maximum.
  const std::int64_t e = s > std::numeric_limits<std::int64_t>::max() - m ? std::numeric_limits<std::int64_t>::max() : s + m;
  r.content = std::string(window);
  r.segment_info.total_chars = total;
  r.segment_info.returned_chars = m;
  if (e < total) {
    r.truncated = true;
    // For 20000 characters with offset 8000 and no limit, s, n and m are 8000 and e is 16000. The
    // message says 8000-15999 of 20000, and the next read is offset 16000, limit 8000, with 4000
    // left.
    r.next_read = NextRead{e, n, total - e};
    r.truncation_message = fmt::format(
        "Returned chars {}-{} of {}. To continue, call read_file with offset={}, limit={}.", s,
        std::max(s, e > 0 ? e - 1 : 0), total, e, n);
  }
  return r;
}

// A path that ends in a slash has an empty filename and gives "unknown".
std::string file_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? "unknown" : name;
}

// Expects a path that starts with kOneDrivePrefix, which read_file has checked. The file must have
// a row in the database even when the local copy ends up being read.
core::Result<FileContentResponse> read_onedrive(const store::Store& db, const ReadFileInputs& in,
                                               core::TaskPool& pool, const core::CancellationToken& cancel) {
  const std::string remote = in.path.substr(kOneDrivePrefix.size());
  logger::info(kReadFileModule, "Reading OneDrive file: " + remote);
  auto found = store::onedrive_files::at_path(db, remote);
  if (!found.ok()) return found.error().outermost().prefixed("DB error");
  if (!*found) return core::Error("OneDrive file not found: " + remote);
  const store::OneDriveFile& row = **found;
  // Stored chunks carry no page or line positions of the real file, so a request for a part of it
  // needs the local copy. max_chars is not in this test; shape applies it to the stored text.
  const bool plain = !in.page && in.segment == "auto" && !in.offset && !in.limit && !in.line_start && !in.line_end &&
                     !in.with_line_numbers;
  if (plain) {
    // The order by chunk_index matters, since the pieces are joined back into one text below.
    auto chunks = db.fetch_rows(
        "SELECT chunk_text FROM unified_embeddings WHERE content_id = ? AND source_type = 'OneDriveFile' ORDER BY "
        "chunk_index",
        {row.remote_id});
    if (!chunks.ok()) return chunks.error().outermost().prefixed("DB error");
    std::string text;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      if (i > 0) text += "\n\n";
      const store::Value& v = (*chunks)[i].value(0);
      // A chunk whose value is not text adds nothing, but its separator stays.
      if (v.storage_class() == store::StorageClass::Text) text += v.text();
    }
    const auto& excerpt = row.text_excerpt;
    // The excerpt stands in only when there are no chunk rows at all. With neither, control falls
    // through to the local copy.
    if (chunks->empty() && excerpt && !excerpt->empty()) text = *excerpt;
    if (!chunks->empty() || (excerpt && !excerpt->empty())) {
      ReadFileInputs window = in;
      FileContentResponse r = shape(window, Selected{std::move(text)});
      r.file_id = row.rowid;
      r.file_name = row.name;
      return r;
    }
  }
  // Otherwise the local copy, which needs a signed-in Microsoft session.
  if (!in.resolve_onedrive)
    return core::Error("No se puede descargar el archivo de OneDrive: autenticación no disponible");
  auto local = in.resolve_onedrive(remote);
  if (!local.ok()) return local.error().outermost();
  // The copy goes back through read_file and so meets the same checks as any other local path; the
  // response then carries the local path and name. Clearing the resolver keeps the second pass
  // from resolving again.
  ReadFileInputs copy = in;
  copy.path = *local;
  copy.resolve_onedrive = nullptr;
  return read_file(db, copy, pool, cancel);
}

}  // namespace

// Inside single quotes the shell has no escape for a single quote, so each one closes the string,
// adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string sh_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

bool looks_binary(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 4096);
  std::size_t control = 0;
  for (char ch : head) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes, which
    // would make accented UTF-8 text look binary.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return true;
    // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return, which are
    // normal in text.
    if (c < 32 && !(c >= 9 && c <= 13)) ++control;
  }
  // The one-in-twenty test without division: in 100 bytes, 5 control bytes give 100 < 100 and pass
  // as text, while 6 give 100 < 120 and count as binary. Empty input is text.
  return head.size() < 20 * control;
}

core::Result<FileContentResponse> read_file(const store::Store& db, const ReadFileInputs& in, core::TaskPool& pool,
                                            const core::CancellationToken& cancel) {
  logger::debug(kReadFileModule,
                fmt::format("read_file called: path={}, segment={}, max_chars={}, offset={}, limit={}", in.path,
                            in.segment, in.max_chars, core::debug_optional(in.offset), core::debug_optional(in.limit)));
  // Must come before the stat, because a OneDrive path names nothing on the local disk.
  if (in.path.starts_with(kOneDrivePrefix)) return read_onedrive(db, in, pool, cancel);

  struct stat st {};
  if (::stat(in.path.c_str(), &st) != 0) {
    logger::error(kReadFileModule, "File not found on disk: " + in.path);
    return core::Error("File not found: " + in.path);
  }
  // Comes before the index is asked and before content is read, so neither way of reading can
  // reach the data folder.
  VELMOR_TRY(outside_data_dir(in.path));
  if (!S_ISREG(st.st_mode)) return core::Error(fmt::format("'{}': {}", in.path, core::kNotRegularFile));
  const std::string ext = extension_of(in.path).value_or("");
  if (auto redirect = office_redirect(ext, in.path)) return core::Error(*redirect);
  VELMOR_TRY(check_size(in.path));

  const bool line_mode = in.line_start || in.line_end || in.with_line_numbers;
  const bool paginated = in.offset || in.limit;
  // Offsets and line numbers count over the whole text, so the reader must not cut it first; -1
  // leaves the cutting to shape.
  const std::int64_t cap = line_mode || paginated ? -1 : in.max_chars;

  std::optional<Selected> selected;
  // Stays 0 unless the indexed read succeeded, even when the database has a row for the path.
  std::int64_t file_id = 0;
  auto row = db.fetch_optional<store::File>("SELECT * FROM files WHERE path = ?", {in.path});
  // A failed query costs only the index; the file can still be read from disk.
  if (!row.ok()) {
    logger::warn(kReadFileModule, fmt::format("DB query error: {}, falling back to disk", row.error().message()));
  } else if (!row->has_value()) {
    logger::debug(kReadFileModule, "File not in database, reading from disk");
  } else {
    const store::File& file = **row;
    logger::debug(kReadFileModule, fmt::format("File found in DB: id={}, ext={}", file.id, file.ext.value_or("None")));
    auto indexed = indexed_read(db, file.id, in, cap, pool, cancel);
    if (indexed.ok()) {
      logger::info(kReadFileModule, fmt::format("DB extraction OK: {} bytes", indexed->text.size()));
      selected = std::move(indexed).value();
      file_id = file.id;
    } else {
      // Only the missing page: an extractor's own invalid-input failure
      // (kept in its kind) still falls back to the disk.
      const bool told = indexed.error().payload<PageOutOfRange>() != nullptr;
      if (!told)
        logger::warn(kReadFileModule, fmt::format("DB extraction failed (id={}): {}, falling back to disk", file.id,
                                                  indexed.error().message()));
      if (told) return std::move(indexed).error();
    }
  }
  if (!selected) {
    // Reached when the query failed, the file has no row or its indexed read failed. An error here
    // ends the request, as there is no further source.
    VELMOR_ASSIGN_OR_RETURN(std::string text, disk_read(in.path, ext, pool, cancel));
    selected = Selected{std::move(text)};
  }
  FileContentResponse r = shape(in, std::move(*selected));
  r.file_id = file_id;
  r.file_name = file_name_of(in.path);
  return r;
}

}  // namespace velmor::mcp_servers::files
