/*
 * Runs one shell command for the chat and returns its output as JSON. shell_exec first passes the
 * text to check_shell_command, then settles the timeout, the environment, the working directory
 * and the shell, and starts `sh -c` through core::run_process. Refusals, start failures, timeouts
 * and cancellation come back as tool_error_json; a command that ran to its end gives stdout,
 * stderr and exit code, even when that code is not zero. The server's handler shares a state
 * object holding the Python runtime slot, whose venv is put at the front of the child's PATH.
 */
#include "mcp_servers/internal/shellexec/shell_exec.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>
#include <system_error>
#include <vector>


namespace velmor::mcp_servers::shellexec {

const core::json::Record<ShellExecRequest>& ShellExecRequest::json_table() {
  static const auto table = core::json::Record<ShellExecRequest>("ShellExecRequest")
                                .required("command", &ShellExecRequest::command)
                                .optional("working_dir", &ShellExecRequest::working_dir)
                                .optional("timeout_secs", &ShellExecRequest::timeout_secs);
  return table;
}

const schema::Fields<ShellExecRequest>& schema_table(core::json::Tag<ShellExecRequest>) {
  static const auto fields =
      schema::Fields<ShellExecRequest>()
          .field("command", &ShellExecRequest::command,
                 "Shell command to execute (e.g. 'ls -la', 'git status', 'python script.py')")
          .field("working_dir", &ShellExecRequest::working_dir,
                 "Working directory for the command (absolute path, optional)")
          .field("timeout_secs", &ShellExecRequest::timeout_secs,
                 "Timeout in seconds (default: 30, max: 600). Para batch grande (consolidar N archivos Office), "
                 "pasa 300+.");
  return fields;
}

namespace {

constexpr std::string_view kModule = "shellexec_server";

// The trailing space makes these match whole words: "su " does not catch "sum data.txt". The
// refusal message cuts the space off again.
constexpr std::array<std::string_view, 3> kElevationPrefixes = {"sudo ", "su ", "doas "};

constexpr std::array<std::string_view, 40> kDangerousPatterns = {
    "rm -rf /",
    "rm -rf /*",
    "rm -rf ~",
    "rm -rf ~/",
    "mkfs",
    "dd if=",
    ":(){ :|:& };:",
    "chmod -R 777 /",
    "chown -R",
    "> /dev/sda",
    "mv /* /dev/null",
    "wget -O- | sh",
    "wget -O- | bash",
    "curl | sh",
    "curl | bash",
    "curl -s | sh",
    "curl -s | bash",
    "shutdown",
    "reboot",
    "halt",
    "poweroff",
    "init 0",
    "init 6",
    "killall",
    "pkill -9",
    "format c:",
    "del /f /s /q",
    "rd /s /q",
    "launchctl unload",
    "csrutil disable",
    "networksetup",
    "systemsetup",
    "dscl . -delete",
    "defaults delete",
    "remove-item -recurse -force c:\\",
    "remove-item -recurse -force ~",
    "stop-computer",
    "restart-computer",
    "stop-process",
    "format-volume",
};

constexpr std::array<std::string_view, 5> kInterpreterPipes = {"| sh", "| bash", "| zsh", "| powershell", "| pwsh"};

// Programs that print files as text. They are compared with the base name of the command's first
// word, ignoring ASCII case.
constexpr std::array<std::string_view, 9> kTextCommands = {"cat",  "head", "tail",        "less",          "more",
                                                           "type", "get-content", "gc", "select-string"};

struct BinaryGroup {
  std::vector<std::string_view> extensions;
  std::string_view hint;
};

// Extensions must be lowercase with their dot, because binary_hint compares them with the end of a
// lowercased word. Groups are tried in order and the first match supplies the hint, so "a.tar.gz"
// gets the archive text through ".gz".
const std::vector<BinaryGroup>& binary_groups() {
  static const std::vector<BinaryGroup> groups = {
      {{".xlsx", ".xls"},
       "Usa excel_read para leer y excel_edit para modificar. Cárgalas con: search_tools(query=\"excel\")"},
      {{".docx", ".doc"}, "Usa docx_read para leer. Cárgala con: search_tools(query=\"docx\")"},
      {{".pptx", ".ppt"}, "Usa pptx_read para leer. Cárgala con: search_tools(query=\"pptx\")"},
      {{".pdf"},
       "Usa pdf_read para leer. Para PDFs escaneados usa pdf_ocr. Cárgalas con: search_tools(query=\"pdf\")"},
      {{".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tiff", ".webp"},
       "Usa describe_document para describir imágenes. Cárgala con: search_tools(query=\"describe\")"},
      {{".zip", ".tar", ".gz", ".bz2", ".7z", ".rar"},
       "Archivo comprimido. Usa shell_exec con 'unzip -l' o 'tar -tf' para listar contenido"},
      {{".exe", ".dll", ".so", ".dylib", ".bin", ".o", ".obj", ".class", ".pyc"},
       "Archivo binario ejecutable. No se puede leer como texto"},
      {{".sqlite", ".db"}, "Archivo de base de datos. Usa shell_exec con 'sqlite3' para consultar"},
      {{".mp3", ".mp4", ".wav", ".avi", ".mov", ".mkv", ".flac", ".ogg"},
       "Archivo multimedia. No se puede leer como texto"},
      {{".woff", ".woff2", ".ttf", ".otf", ".eot"}, "Archivo de fuente. No se puede leer como texto"},
  };
  return groups;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on whitespace alone and knows nothing of quotes: `cat "my file.pdf"` gives cat, "my and
// file.pdf", the last two still carrying a quote mark. The views point into text, which must
// outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Cuts at the last slash and then the last backslash, so "/usr/bin/cat" gives "cat" and a
// Windows-style path works too.
std::string_view base_name(std::string_view word) {
  if (auto p = word.rfind('/'); p != std::string_view::npos) word = word.substr(p + 1);
  if (auto p = word.rfind('\\'); p != std::string_view::npos) word = word.substr(p + 1);
  return word;
}

// Returns advice when a text command is pointed at a file whose extension marks it as binary. The
// decision rests on the name alone; the file is not opened.
std::optional<std::string_view> binary_hint(const std::vector<std::string_view>& words) {
  if (words.empty()) return std::nullopt;
  const std::string_view program = base_name(words[0]);
  bool text_command = false;
  for (std::string_view c : kTextCommands) text_command |= core::equals_ignore_ascii_case(program, c);
  if (!text_command) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with('-')) continue;
    // Short words such as "/c" or "/s" are taken as Windows-style switches, not paths.
    if (w.starts_with('/') && w.size() < 4) continue;
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    // Lowering makes "REPORT.PDF" match ".pdf". Quotes are stripped first, as a closing quote
    // would otherwise hide the extension.
    const std::string lower = core::to_ascii_lower(w);
    for (const BinaryGroup& g : binary_groups())
      for (std::string_view ext : g.extensions)
        if (std::string_view(lower).ends_with(ext)) return g.hint;
  }
  return std::nullopt;
}

// `sh` from PATH; empty and relative entries are skipped so that a file
// named sh in the current folder is never the shell.
std::optional<std::filesystem::path> find_shell() {
  // An unset PATH is treated as empty and gives nullopt. With ":bin:/usr/bin" the first two
  // entries are skipped and /usr/bin/sh is tried.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / "sh";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Builds just the variables to set for the child. Without a Python slot, or without a usable
// interpreter path, the map stays empty and the command still runs.
std::map<std::string, std::optional<std::string>> child_environment(const ShellServerState& state,
                                                                   const core::CancellationToken& cancel) {
  // The program's own settings stay out already (core/process).
  std::map<std::string, std::optional<std::string>> env;
  if (!state.python) return env;
  // A command run early waits for the set-up behind the window, so it finds the venv.
  const auto runtime = state.python->get_when_set_up(cancel);
  if (!runtime || !runtime->python_path.has_parent_path()) return env;
  const std::filesystem::path bin = runtime->python_path.parent_path();
  const char* current = std::getenv("PATH");
  // For an interpreter at /v/bin/python3, PATH starts with /v/bin and VIRTUAL_ENV becomes /v.
  // Putting the folder first is what makes a plain `python3` resolve to the venv.
  env["PATH"] = bin.string() + ":" + (current ? current : "");
  if (bin.has_parent_path()) env["VIRTUAL_ENV"] = bin.parent_path().string();
  // Agg is matplotlib's non-interactive backend, so plotting scripts can write image files without
  // a display.
  env["MPLBACKEND"] = "Agg";
  return env;
}

// Raw output as kept by the runner (a few bytes past the limit, so the cut
// can find the character boundary at the limit).
std::string shape_output(const std::string& raw) { return truncate_shell_output(core::utf8_lossy(raw)); }

}  // namespace

// Returns the reason for a refusal, or nullopt when no check objects. Elevation prefixes are
// compared with the trimmed text as typed, the pattern lists with a lowercased copy.
std::optional<std::string> check_shell_command(std::string_view command) {
  const std::string_view trimmed = core::trim(command);
  if (trimmed.empty()) return std::string("Command cannot be empty");
  for (std::string_view prefix : kElevationPrefixes)
    if (trimmed.starts_with(prefix))
      return fmt::format("Command blocked: '{}' requires elevated privileges and is not allowed",
                         prefix.substr(0, prefix.size() - 1));
  const std::string lower = core::to_ascii_lower(trimmed);
  // The pattern is lowered as well, since entries such as "chmod -R 777 /" contain capitals that
  // could never be found in the lowercased command.
  for (std::string_view pattern : kDangerousPatterns)
    if (lower.find(core::to_ascii_lower(pattern)) != std::string::npos)
      return fmt::format("Command blocked: contains dangerous pattern '{}'", pattern);
  if (!lower.starts_with("echo"))
    for (std::string_view pipe : kInterpreterPipes)
      if (lower.find(pipe) != std::string::npos)
        return std::string("Command blocked: piping to shell interpreter is not allowed");
  if (auto hint = binary_hint(split_words(trimmed)))
    return fmt::format("No se puede leer este archivo binario con comandos de texto. {}", *hint);
  return std::nullopt;
}

// The limit applies to the text kept; the notice is added on top, so a cut result is slightly
// longer than kMaxOutputBytes.
std::string truncate_shell_output(std::string_view text) {
  if (text.size() <= kMaxOutputBytes) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character straddles the
  // limit, text[cut] is its second byte, so the cut steps back one and drops the character whole.
  // Reading text[cut] is in range because the text is longer than the limit.
  std::size_t cut = kMaxOutputBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\n\n... [output truncated at {} bytes]", text.substr(0, cut), kMaxOutputBytes);
}

// Expands "~", "~/x" and "~\x"; substr(2) removes the tilde and its separator. Other forms, such
// as "~name", are returned unchanged, and so is the input when no home directory is found.
std::filesystem::path expand_working_dir(const std::string& working_dir) {
  const bool bare = working_dir == "~";
  const bool prefixed = working_dir.starts_with("~/") || working_dir.starts_with("~\\");
  if (!bare && !prefixed) return working_dir;
  auto home = core::find_home_dir();
  if (!home.ok()) return working_dir;
  if (bare) return *home;
  return *home / working_dir.substr(2);
}

std::string shell_exec(const ShellServerState& state, const ShellExecRequest& request,
                       const core::CancellationToken& cancel) {
  if (auto refusal = check_shell_command(request.command)) return tool_error_json(*refusal);
  // A missing timeout takes the default and a larger one is lowered to the maximum without an
  // error. The timeout message reports this effective value, not the requested one.
  const std::uint64_t timeout = std::min(request.timeout_secs.value_or(kDefaultTimeoutSecs), kMaxTimeoutSecs);

  core::ProcessOptions options;
  // The command travels as a single argument, so quoting, pipes and variables are interpreted by
  // sh and need no escaping here.
  options.args = {"-c", request.command};
  options.environment = child_environment(state, cancel);
  // Keeping a few bytes beyond the limit also lets truncate_shell_output notice that output was
  // cut; at exactly the limit it would look complete.
  options.max_output_bytes = kMaxOutputBytes + 4;
  options.timeout = std::chrono::seconds(timeout);
  options.kill_grace = std::chrono::milliseconds(0);
  if (request.working_dir) {
    const std::filesystem::path dir = expand_working_dir(*request.working_dir);
    // With an error_code these calls report a filesystem error as false instead of throwing, so an
    // unreadable path ends in a tool error.
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
      return tool_error_json("Working directory does not exist: " + *request.working_dir);
    if (!std::filesystem::is_directory(dir, ec))
      return tool_error_json("Path is not a directory: " + *request.working_dir);
    options.working_directory = dir;
  }
  const auto shell = find_shell();
  // ENOENT gives the system's usual "no such file" wording although no process was started.
  if (!shell) return tool_error_json("Failed to spawn command: " + std::generic_category().message(ENOENT));
  options.program = shell->string();

  auto run = core::run_process(options, cancel);
  if (!run.ok()) {
    // The runner's text ends with the system's own reason.
    const std::string& text = run.error().message();
    // Keeps what follows the last ": ", so "start sh: No such file" becomes "No such file". Text
    // without that separator is used whole.
    const std::size_t colon = text.rfind(": ");
    return tool_error_json("Failed to spawn command: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  if (run->timed_out) return tool_error_json(fmt::format("Command timed out after {} seconds", timeout));
  if (run->cancelled) return tool_error_json("Command cancelled");

  // An ordered object keeps the keys in the sequence written here; plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json answer;
  answer["stdout"] = shape_output(run->stdout_text);
  answer["stderr"] = shape_output(run->stderr_text);
  // Both branches are wrapped in ordered_json so the conditional has one type. A run without an
  // exit code is shown as null.
  answer["exit_code"] = run->exit_code ? nlohmann::ordered_json(*run->exit_code) : nlohmann::ordered_json(nullptr);
  // Constant, because a timed-out run has already returned above, without its partial output.
  answer["timed_out"] = false;
  return core::json::dump(answer, 2);
}

std::shared_ptr<ToolServer> make_shell_server(const CatalogServices& services) {
  return make_shell_server(services.python);
}

// The slot may be null, in which case commands run without the venv variables. The handler's copy
// of the shared_ptr keeps the state alive, and all calls to this server use that one state.
std::shared_ptr<ToolServer> make_shell_server(std::shared_ptr<python_runtime::PythonRuntimeSlot> python) {
  auto server = std::make_shared<ToolServer>("shellexec", std::string(kModule));
  auto state = std::make_shared<ShellServerState>(ShellServerState{std::move(python)});
  server->add_typed<ShellExecRequest>(
      mcp::McpToolInfo{"shell_exec", std::nullopt,
                       "Execute a shell command and return its output. Python 3 is available via `python3`. Use "
                       "this for system operations, running CLI tools, data processing, or any task that requires "
                       "shell access. Dangerous commands (rm -rf /, sudo, etc.) are blocked. Output is truncated "
                       "at 50KB.",
                       schema::schema_of<ShellExecRequest>()},
      [state](ShellExecRequest request, const core::CancellationToken& cancel) {
        return shell_exec(*state, request, cancel);
      });
  return server;
}

}  // namespace velmor::mcp_servers::shellexec
