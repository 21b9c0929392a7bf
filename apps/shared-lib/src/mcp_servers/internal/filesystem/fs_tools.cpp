/*
 * Creates files and edits them by text replacement for the model, answering in JSON text for
 * success and failure alike. Both operations run the same path: expand the given path, refuse
 * Office-type documents, resolve the file really written, replace it through a temporary file,
 * then notify the file_written callback. Disk work uses the resolved target, while answers show
 * the expanded path. The request types carry two tables, one to decode the JSON and one for the
 * schema the model sees, and their field names must agree. Both handlers share one state object.
 */
#include "mcp_servers/internal/filesystem/fs_tools.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "mcp_servers/internal/documents_server.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmor::mcp_servers::filesystem {

namespace fs = std::filesystem;

// The table is a function-local static, built on first use and shared by later calls. A field
// added here needs its twin in schema_table below, or the model is not told of it.
const core::json::Record<FsWriteFileRequest>& FsWriteFileRequest::json_table() {
  static const auto table = core::json::Record<FsWriteFileRequest>("FsWriteFileRequest")
                                .required("path", &FsWriteFileRequest::path)
                                .required("content", &FsWriteFileRequest::content);
  return table;
}

const core::json::Record<FsEditOperation>& FsEditOperation::json_table() {
  static const auto table = core::json::Record<FsEditOperation>("FsEditOperation")
                                .required("old_text", &FsEditOperation::old_text)
                                .required("new_text", &FsEditOperation::new_text);
  return table;
}

// dry_run may be left out; fs_edit_file then takes it as false and writes.
const core::json::Record<FsEditFileRequest>& FsEditFileRequest::json_table() {
  static const auto table = core::json::Record<FsEditFileRequest>("FsEditFileRequest")
                                .required("path", &FsEditFileRequest::path)
                                .required("edits", &FsEditFileRequest::edits)
                                .optional("dry_run", &FsEditFileRequest::dry_run);
  return table;
}

// The tag parameter carries no data; its type alone picks the overload for the request. The
// descriptions are text the model reads, so changing them can change how it calls the tool.
const schema::Fields<FsWriteFileRequest>& schema_table(core::json::Tag<FsWriteFileRequest>) {
  static const auto fields =
      schema::Fields<FsWriteFileRequest>()
          .field("path", &FsWriteFileRequest::path, "Absolute path to write (parent directories created automatically)")
          .field("content", &FsWriteFileRequest::content, "File content to write");
  return fields;
}

const schema::Fields<FsEditOperation>& schema_table(core::json::Tag<FsEditOperation>) {
  static const auto fields = schema::Fields<FsEditOperation>()
                                 .field("old_text", &FsEditOperation::old_text, "Exact text to find (first occurrence)")
                                 .field("new_text", &FsEditOperation::new_text, "Replacement text");
  return fields;
}

const schema::Fields<FsEditFileRequest>& schema_table(core::json::Tag<FsEditFileRequest>) {
  static const auto fields =
      schema::Fields<FsEditFileRequest>()
          .field("path", &FsEditFileRequest::path, "Absolute path of file to edit")
          .field("edits", &FsEditFileRequest::edits, "List of text replacements to apply sequentially")
          .field("dry_run", &FsEditFileRequest::dry_run, "If true, returns diff without modifying file (default: false)");
  return fields;
}

namespace {

// Picks the verb, the tool name and the suggested alternative in document_refusal.
enum class Tool { Write, Edit };

// Judges by the last extension of the name alone, in any letter case, without opening the file. A
// pdf is refused for edits but not for writes, because the pdf case tests the tool. nullopt means
// the operation may go on.
std::optional<std::string> document_refusal(const fs::path& path, Tool tool) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || !core::is_valid_utf8(name)) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  const std::string lower = core::to_ascii_lower(ext);
  std::string_view tools;
  if (lower == "docx") tools = tool == Tool::Write ? "docx_create" : "docx_edit";
  else if (lower == "xlsx") tools = tool == Tool::Write ? "excel_create" : "excel_edit";
  else if (lower == "pptx") tools = tool == Tool::Write ? "pptx_create" : "pptx_edit";
  else if (lower == "pdf" && tool == Tool::Edit)
    tools = "pdf_read, pdf_merge, pdf_extract_pages, pdf_rotate, pdf_delete_pages, pdf_reorder";
  else return std::nullopt;
  // Shows the extension as it was typed; the lower-case form serves only for comparing.
  return fmt::format("Los archivos .{} son binarios y no se pueden {} con {}. Usa la herramienta especializada: {}",
                     ext, tool == Tool::Write ? "crear" : "editar",
                     tool == Tool::Write ? "fs_write_file" : "fs_edit_file", tools);
}

// The file a write really reaches (symlinks resolved), or the refusal when
// it lies in the application's own data directory.
core::Result<fs::path> writable_target(const FilesystemServerState& state, const fs::path& path) {
  VELMOR_ASSIGN_OR_RETURN(std::string resolved, writable_document_path(path.string(), state.data_dir));
  return fs::path(resolved);
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes beside the target and renames over it, so a failed write leaves
// the old content; an existing file keeps its mode.
core::Status replace_file(const fs::path& target, std::string_view content) {
  static std::atomic<unsigned> serial{0};
  // The temporary file sits in the target's own directory because a rename cannot cross file
  // systems. The process id and the counter keep parallel writes to one target apart: with process
  // 4120, the third write, to notes.txt, uses .notes.txt.velmor-4120-2.
  const fs::path temp = target.parent_path() / fmt::format(".{}.velmor-{}-{}", target.filename().string(), ::getpid(),
                                                           serial.fetch_add(1));
  auto written = core::replace_file(target, content, {.temp = temp, .keep_mode = true, .exclusive = true});
  if (!written.ok()) return core::Error(written.error().message());
  return core::ok();
}

// The result points into text, which must outlive it. A final newline adds no empty line and a CR
// before a newline is dropped, so a diff built on these lines does not show differences in either.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string answer_text(const nlohmann::ordered_json& value) { return core::json::dump(value, 2); }

}  // namespace

// Expands "~" and "~/..." only; "~bob/x" is taken as a relative name. Without a home directory the
// tilde stays in the path. A relative path is joined to the current directory, or left relative if
// that cannot be found.
fs::path expand_tilde_path(std::string_view path) {
  fs::path out(path);
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = core::find_home_dir(); home.ok())
      out = path == "~" ? *home : *home / std::string(path.substr(2));
  }
  if (out.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) out = cwd / out;
  }
  return out;
}

// Compares line i with line i and does not look for moved lines, so an insertion marks the lines
// after it as well. Old a, b, c against new a, x, b, c gives -b +x -c +b +c.
std::string positional_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  const std::size_t total = std::max(a.size(), b.size());
  auto equal_at = [&](std::size_t i) { return i < a.size() && i < b.size() && a[i] == b[i]; };
  bool any = a.size() != b.size();
  for (std::size_t i = 0; !any && i < total; ++i) any = !equal_at(i);
  if (!any) return "No changes.";

  std::string out = fmt::format("--- {}\n+++ {}\n", path, path);
  std::size_t i = 0;
  while (i < total) {
    if (equal_at(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < total) {
      if (!equal_at(j)) {
        ++j;
        continue;
      }
      bool change_ahead = false;
      for (std::size_t d = 1; d <= 3 && j + d < total; ++d) change_ahead |= !equal_at(j + d);
      if (!change_ahead) break;
      ++j;
    }
    // Up to three lines of context on either side, held within the text; the test avoids an
    // unsigned wrap near the start.
    const std::size_t k = i >= 3 ? i - 3 : 0;
    const std::size_t m = std::min(total, j + 3);
    // Lines one side really has between k and m. With 5 lines, k = 3 and m = 8 it is min(5, 2) =
    // 2, and a side that ended before k gives 0 instead of wrapping.
    auto count = [&](std::size_t lines) { return lines > k ? std::min(m - k, lines - k) : 0; };
    out += fmt::format("@@ -{},{} +{},{} @@\n", k + 1, count(a.size()), k + 1, count(b.size()));
    for (std::size_t p = k; p < m; ++p) {
      const bool has_a = p < a.size(), has_b = p < b.size();
      if (has_a && has_b && a[p] == b[p]) {
        out += fmt::format(" {}\n", a[p]);
        continue;
      }
      if (has_a) out += fmt::format("-{}\n", a[p]);
      if (has_b) out += fmt::format("+{}\n", b[p]);
    }
    // The jump passes no change: the loop above stopped because the lines from j to j + 3 are
    // equal or the text ended.
    i = m;
  }
  return out;
}

std::string fs_write_file(const FilesystemServerState& state, const FsWriteFileRequest& request) {
  const fs::path path = expand_tilde_path(request.path);
  if (auto refusal = document_refusal(path, Tool::Write)) return tool_error_json(*refusal);
  auto writable = writable_target(state, path);
  if (!writable.ok()) return tool_error_json(writable.error().message());
  const fs::path target = *writable;
  // Directories are made only after writable_target has agreed, so a refused path leaves none
  // behind.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return tool_error_json("Failed to create parent directories: " + ec.message());
  }
  if (auto written = replace_file(target, request.content); !written.ok())
    return tool_error_json("Failed to write file: " + written.error().message());
  // Called only once the new content is in place, and with the resolved target, not the path as
  // given.
  if (state.file_written) state.file_written(target);
  nlohmann::ordered_json answer;
  answer["path"] = path.string();
  // Counts bytes, not characters: "ñ" counts as 2.
  answer["bytes_written"] = request.content.size();
  return answer_text(answer);
}

std::string fs_edit_file(const FilesystemServerState& state, const FsEditFileRequest& request) {
  const fs::path path = expand_tilde_path(request.path);
  if (auto refusal = document_refusal(path, Tool::Edit)) return tool_error_json(*refusal);
  auto writable = writable_target(state, path);
  if (!writable.ok()) return tool_error_json(writable.error().message());
  const fs::path target = *writable;

  std::ifstream in(target, std::ios::binary);
  // A stream that fails to open need not set errno, so a zero is reported as a missing file.
  if (!in) return tool_error_json("Failed to read file: " + errno_text(errno ? errno : ENOENT));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string original = buffer.str();
  std::error_code ec;
  // On POSIX systems a directory can be opened for reading, and the read then gives nothing.
  // Without this check it would pass as an empty file.
  if (fs::is_directory(target, ec)) return tool_error_json("Failed to read file: " + errno_text(EISDIR));
  if (!core::is_valid_utf8(original)) return tool_error_json("Failed to read file: stream did not contain valid UTF-8");

  std::string edited = original;
  std::size_t applied = 0;
  // Edits run in order, each on the result of the ones before: "a b" with a to b and then b to c
  // becomes "b b" and then "c b".
  for (const FsEditOperation& op : request.edits) {
    // An empty old_text matches at position 0, so its new_text is put at the start of the file.
    const std::size_t at = edited.find(op.old_text);
    // Text that is not found is passed over without an error; the caller can tell from
    // edits_applied being lower than the number of edits sent.
    if (at == std::string::npos) continue;
    edited.replace(at, op.old_text.size(), op.new_text);
    ++applied;
  }
  const std::string diff = positional_diff(path.string(), original, edited);
  const bool dry_run = request.dry_run.value_or(false);
  // A dry run still applies the edits in memory, so its count and diff are those a real run would
  // report. With no match the file is not rewritten and the callback is not called.
  if (!dry_run && applied > 0) {
    if (auto written = replace_file(target, edited); !written.ok())
      return tool_error_json("Failed to write edited file: " + written.error().message());
    if (state.file_written) state.file_written(target);
  }
  nlohmann::ordered_json answer;
  answer["path"] = path.string();
  answer["edits_applied"] = applied;
  answer["dry_run"] = dry_run;
  answer["diff"] = diff;
  return answer_text(answer);
}

std::shared_ptr<ToolServer> make_filesystem_server(const CatalogServices& services) {
  return make_filesystem_server(services.data_dir, services.file_written);
}

std::shared_ptr<ToolServer> make_filesystem_server(fs::path data_dir, FileWrittenCallback file_written) {
  auto server = std::make_shared<ToolServer>("filesystem", "filesystem_server");
  // Both handlers hold this pointer, which keeps the state alive after this function returns.
  auto state = std::make_shared<FilesystemServerState>(FilesystemServerState{std::move(data_dir), std::move(file_written)});
  server->add_typed<FsWriteFileRequest>(
      mcp::McpToolInfo{"fs_write_file", std::nullopt,
                       "Create or overwrite a file with the given content. Parent directories are created "
                       "automatically.",
                       schema::schema_of<FsWriteFileRequest>()},
      [state](FsWriteFileRequest request, const core::CancellationToken&) { return fs_write_file(*state, request); });
  server->add_typed<FsEditFileRequest>(
      mcp::McpToolInfo{"fs_edit_file", std::nullopt,
                       "Apply targeted text replacements to a file. Each edit replaces the first occurrence of "
                       "old_text with new_text. Always call read_file first so `old_text` matches an unambiguous "
                       "occurrence in the current file contents. Use dry_run=true to preview changes as a diff "
                       "without modifying the file.",
                       schema::schema_of<FsEditFileRequest>()},
      [state](FsEditFileRequest request, const core::CancellationToken&) { return fs_edit_file(*state, request); });
  return server;
}

}  // namespace velmor::mcp_servers::filesystem
