/*
 * Makes the model read a file before it edits it. `before_tool_call` skips an editing call whose
 * path is not in the read set, and `after_tool_call` adds the path of each successful read or
 * edit. Both reduce paths to the same key through `read_guard_key`, and a mutex guards the set
 * they share.
 */
#include "chat_kestrun/app_middlewares.h"

#include "core/text.h"
#include "logger/logger.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace velmor::chat_kestrun {

namespace {

const std::set<std::string>& guarded_tools() {
  static const std::set<std::string> tools = {"excel_edit", "docx_edit", "pptx_edit", "fs_edit_file", "fs_write_file"};
  return tools;
}

const std::set<std::string>& reading_tools() {
  static const std::set<std::string> tools = {"read_file", "describe_document", "excel_read", "docx_read",
                                              "pptx_read"};
  return tools;
}

// None when the arguments are no object or hold no string under "path". The guard then lets the
// call proceed and records nothing.
std::optional<std::string> path_argument(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Expands only "~" and "~/..."; "~ana/x" stays as written, as does any path when no home is found.
// `substr(2)` drops the slash too, since joining an absolute path would replace the home folder.
std::filesystem::path expand_home(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = core::find_home_dir(); home.ok()) {
      if (path == "~") return *home;
      return *home / path.substr(2);
    }
  }
  return path;
}

std::string_view reading_tool_for(const std::string& path) {
  const std::string ext = core::to_ascii_lower(std::filesystem::path(path).extension().string());
  if (ext == ".xlsx" || ext == ".xls") return "excel_read";
  if (ext == ".docx") return "docx_read";
  if (ext == ".pptx") return "pptx_read";
  return "describe_document";
}

}  // namespace

// For an existing file, links and ".." collapse, so different spellings share one key.
// Canonicalising fails for a missing file, and the key is then the expanded text.
std::string read_guard_key(const std::string& path) {
  const std::filesystem::path expanded = expand_home(path);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(expanded, ec);
  if (ec) return expanded.string();
  return canonical.string();
}

ReadGuard::ReadGuard(std::set<std::string> already_read) {
  for (const auto& p : already_read) read_.insert(read_guard_key(p));
}

bool ReadGuard::has_read(const std::string& path) const {
  std::lock_guard g(mu_);
  return read_.count(read_guard_key(path)) > 0;
}

kestrun::ToolCallDecision ReadGuard::before_tool_call(const kestrun::Uuid&, const kestrun::Uuid&,
                                                      const std::string& name, const nlohmann::json& args,
                                                      const kestrun::CancellationToken&) {
  if (!guarded_tools().count(name)) return kestrun::ToolCallDecision::proceed();
  auto path = path_argument(args);
  if (!path) return kestrun::ToolCallDecision::proceed();
  // These two may create a file, and a new file has nothing to read first. The office editing
  // tools are checked even when the file is missing.
  if (name == "fs_edit_file" || name == "fs_write_file") {
    std::error_code ec;
    if (!std::filesystem::exists(expand_home(*path), ec)) return kestrun::ToolCallDecision::proceed();
  }
  if (has_read(*path)) return kestrun::ToolCallDecision::proceed();
  std::string reason = fmt::format(
      "Error interno: archivo no leído en este turno. Ejecuta {}(\"{}\") INMEDIATAMENTE y reintenta la edición. NO "
      "preguntes al usuario, simplemente hazlo.",
      reading_tool_for(*path), *path);
  logger::warn("chat_kestrun", fmt::format("ReadGuard blocked: {}", reason));
  return kestrun::ToolCallDecision::skip(std::move(reason));
}

void ReadGuard::after_tool_call(const kestrun::Uuid&, const kestrun::Uuid&, const std::string& name,
                                const nlohmann::json& args, const kestrun::ToolOutput& result,
                                const kestrun::CancellationToken&) {
  // A failed read showed the model nothing, so it must not unlock the edit.
  if (result.is_error) return;
  // A successful edit counts as well: a file just created by "fs_write_file" can be edited without
  // a read in between.
  if (!reading_tools().count(name) && !guarded_tools().count(name)) return;
  auto path = path_argument(args);
  if (!path) return;
  // Worked out before locking, as it touches the file system.
  const std::string key = read_guard_key(*path);
  std::lock_guard g(mu_);
  read_.insert(key);
}

}  // namespace velmor::chat_kestrun
