/*
 * Installs and uninstalls plugins. An install looks up the catalogue entry, claims the id while it
 * works, does what the entry's kind needs (nothing for a remote server, a uv tool install for
 * Python, a checksummed download for a binary), then records the result and saves the state. Paths
 * under the plugins folder are built from checked ids and names, and archive entries are checked
 * one by one before they are written. Uninstalling removes the files first, then the record, then
 * the stored secrets.
 */
#include "plugin_manager/plugin_manager.h"
#include "core/archive_copy.h"
#include "core/paths.h"

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "secrets/secret_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace velmor::plugin_manager {
namespace {

namespace fs = std::filesystem;

std::string now_text() { return core::format_rfc3339(core::Instant::now()); }

// Claims an id in a shared set for as long as the object lives. The mutex is held only around the
// insert and the erase, so a long install doesn't hold up installs of other ids.
class Lock {
 public:
  Lock(core::Mutex& mu, std::set<std::string>* ids, std::string id) : mu_(mu), ids_(ids), id_(std::move(id)) {
    std::lock_guard lock(mu_);
    held_ = ids_->insert(id_).second;
  }
  ~Lock() {
    // An object that didn't get the claim must not erase the id, or it would release the one
    // another install still holds.
    if (!held_) return;
    std::lock_guard lock(mu_);
    ids_->erase(id_);
  }
  bool held() const { return held_; }

 private:
  core::Mutex& mu_;
  std::set<std::string>* ids_ VELMOR_PT_GUARDED_BY(mu_);
  std::string id_;
  bool held_ = false;
};

}  // namespace

// Answers the first regular file of this name that the process may execute, in the order of the
// colon-separated path. Entries that aren't absolute once a leading ~ is replaced are skipped, so
// an empty entry doesn't stand for the current directory. With HOME=/home/u, "~/bin::/usr/bin"
// tries /home/u/bin and then /usr/bin.
std::optional<fs::path> find_executable(const std::string& name, const std::string& search_path) {
  const char* home = std::getenv("HOME");
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const auto end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last piece puts `start` beyond the size, which ends the loop: "/a:/b" has size 5 and
    // goes 0, 3, 6.
    start = end == std::string::npos ? search_path.size() + 1 : end + 1;
    if (dir.starts_with("~") && home) dir = std::string(home) + dir.substr(1);
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Looks directly in the folder, then depth first through its subfolders; with several matches
// there, the unspecified directory order decides. Symlinks are neither accepted as the binary nor
// followed as folders, so a link can't lead the search out of the folder.
core::Result<fs::path> find_plugin_binary(const fs::path& folder, const std::string& name, const std::string& id) {
  std::error_code ec;
  const fs::path direct = folder / name;
  const auto st = fs::symlink_status(direct, ec);
  if (!ec && fs::exists(st) && !fs::is_symlink(st)) return direct;
  fs::directory_iterator it(folder, ec);
  if (ec) return PluginError(ec).to_error();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto entry_status = it->symlink_status(ec);
    if (ec || !fs::is_directory(entry_status)) continue;
    // A subfolder without the file answers an error, which here only means trying the next one.
    auto found = find_plugin_binary(it->path(), name, id);
    if (found.ok()) return found;
  }
  return plugin_error(PluginError::ExtractionFailed{id, fmt::format("Binary '{}' not found after extraction", name)});
}

core::Status extract_plugin_archive(const fs::path& archive_path, const fs::path& destination, const std::string& id,
                                    ArchiveKind kind, bool refuse_outside) {
  const bool zip = kind == ArchiveKind::Zip;
  {
    std::error_code ec;
    if (!fs::is_regular_file(archive_path, ec))
      return plugin_error(PluginError::Io{fmt::format("{}: {}", std::make_error_code(std::errc::no_such_file_or_directory).message(),
                                         archive_path.string())});
  }
  auto fail = [&](std::string cause) -> core::Status {
    return plugin_error(PluginError::ExtractionFailed{
        id, zip ? fmt::format("zip entry error: {}", cause) : fmt::format("tar.gz extraction failed: {}", cause)});
  };
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  // Only the expected format is enabled, so the content of another kind of archive isn't unpacked
  // under the wrong name.
  if (zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // Paths are made absolute below after our own checks, so the absolute-path
  // guard of the writer stays off; the other two guard every entry.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const std::string cause = core::archive_error_or(in.get(), "unreadable archive");
    if (zip) return plugin_error(PluginError::ExtractionFailed{id, fmt::format("zip open failed: {}", cause)});
    return fail(cause);
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; anything worse ends the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(core::archive_error_or(in.get(), "unreadable entry"));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const char* link = archive_entry_symlink(entry);
    const char* hard = archive_entry_hardlink(entry);
    bool inside = core::entry_stays_inside(name);
    // A symlink's target is judged from the place of the entry that holds it, while a hard link
    // names another entry of the archive and is checked like an entry name.
    if (inside && link) inside = core::link_stays_inside(name, link);
    if (inside && hard) inside = core::entry_stays_inside(hard);
    if (!inside) {
      // A stray entry fails a zip outright; in a tar.gz it is skipped with a warning and the rest
      // is unpacked, unless the caller set `refuse_outside`.
      if (zip || refuse_outside) return fail(fmt::format("entry '{}' would leave the destination", name));
      logger::warn(
          kPluginManagerLogModule,
          fmt::format("Skipped archive entry '{}' of plugin '{}': it would leave the plugin folder", name, id));
      continue;
    }
    // The writer takes relative names from the current directory, so the name, and a hard link's
    // target with it, is rewritten to lie under the destination.
    const std::string target = (destination / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (hard) {
      const std::string hard_target = (destination / hard).string();
      archive_entry_set_hardlink(entry, hard_target.c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(core::archive_error_or(out.get(), "cannot write entry"));
    if (archive_entry_size(entry) > 0) {
      if (auto cause = core::copy_entry_data(in.get(), out.get())) return fail(*cause);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(core::archive_error_or(out.get(), "cannot finish entry"));
  }
  return core::ok();
}

// The id serves as a folder name: with no '/' allowed and a letter or digit required first, it
// can't be "..", a hidden name or a nested path. "github-mcp-server" passes; ".cache" and "a/b"
// don't. The ranges are spelled out so that the locale has no say.
bool is_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Checks the form of the names without touching the disk. An empty `name` answers the plugin's
// folder; otherwise the result is exactly one level below it, as in <plugins_dir>/tool/server for
// the id "tool" and the name "server".
core::Result<fs::path> plugin_path(const fs::path& plugins_dir, std::string_view id, std::string_view name) {
  if (!is_plugin_id(id)) return plugin_error(PluginError::Io{fmt::format("invalid plugin id {}", core::debug_quoted(id))});
  fs::path joined = plugins_dir / std::string(id);
  if (name.empty()) return joined;
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return plugin_error(PluginError::Io{
        fmt::format("invalid file name {} for plugin {}", core::debug_quoted(name), core::debug_quoted(id))});
  return joined / std::string(name);
}

core::Result<InstalledPlugin> PluginManager::install(const std::string& id, const Progress& progress) {
  const auto* entry = find_catalog_entry(options_.catalog, id);
  if (!entry) return plugin_error(PluginError::NotInCatalog{id});
  // A catalogue is data too: an id that is no folder name is never recorded.
  if (auto checked = plugin_path(options_.plugins_dir, id); !checked.ok()) return checked.error();
  if (entry->availability == Availability::ComingSoon) return plugin_error(PluginError::NotDownloadable{id});
  if (get_installed(id)) return plugin_error(PluginError::AlreadyInstalled{id});
  // Two installs of one plugin would write the same files.
  Lock installing(installing_mu_, &installing_, id);
  // An install still running answers the same error as a finished one. The claim lasts until this
  // function returns, so it covers the saving of the record too.
  if (!installing.held()) return plugin_error(PluginError::AlreadyInstalled{id});

  // A remote plugin keeps this empty record, having no file to point to.
  core::Result<InstalledPlugin> record = InstalledPlugin{};
  switch (entry->kind) {
    case PluginKind::Remote:
      logger::info(kPluginManagerLogModule, fmt::format("Registering remote server plugin '{}'", id));
      break;
    case PluginKind::Python: record = install_python(*entry); break;
    case PluginKind::Binary: record = install_binary(*entry, progress); break;
  }
  if (!record.ok()) return record;
  auto saved = record_install(*entry, *record);
  if (!saved.ok()) return saved.error();
  // Read back because record_install fills in its own copy; `*record` lacks the id, version and
  // time and serves only if the plugin is gone again by now.
  return get_installed(id).value_or(*record);
}

// Sets every field but the binary path itself, so the installers need to fill in only that one. A
// new plugin starts disabled and without settings.
core::Status PluginManager::record_install(const PluginDefinition& entry, InstalledPlugin record) {
  record.id = entry.id;
  record.installed_version = entry.version;
  record.enabled = false;
  record.env_config.clear();
  record.installed_at = now_text();
  {
    std::unique_lock lock(mu_);
    state_.plugins[entry.id] = std::move(record);
  }
  auto saved = save_state();
  if (!saved.ok()) return saved;
  logger::info(kPluginManagerLogModule, fmt::format("Plugin '{}' v{} installed successfully", entry.id, entry.version));
  return core::ok();
}

// Records the path of uvx as the plugin's binary, from which uninstall later finds uv again:
// /usr/bin/uvx leads to /usr/bin/uv. The first entry of args_template is taken as the package
// name, so an empty template fails before any process runs.
core::Result<InstalledPlugin> PluginManager::install_python(const PluginDefinition& entry) {
  const char* path_env = std::getenv("PATH");
  const std::string search = options_.search_path.value_or(path_env ? path_env : "");
  auto uvx = find_executable("uvx", search);
  if (!uvx) return plugin_error(PluginError::RuntimeNotFound{"uvx (from uv)", entry.id});
  if (entry.args_template.empty())
    return plugin_error(PluginError::DownloadFailed{entry.id, "No package name in args_template"});
  const std::string& package = entry.args_template.front();
  logger::info(kPluginManagerLogModule, fmt::format("Installing Python plugin '{}' (package: {}, runtime: {})",
                                                    entry.id, package, uvx->string()));
  // uv beside the uvx found, by its absolute path.
  core::ProcessOptions run;
  run.program = (uvx->parent_path() / "uv").string();
  run.args = {"tool", "install", package};
  auto ran = core::run_process(run);
  if (!ran.ok())
    return plugin_error(PluginError::DownloadFailed{
        entry.id, fmt::format("Failed to run 'uv tool install': {}", ran.error().message()), ran.error()});
  if (!ran->success())
    return plugin_error(PluginError::DownloadFailed{entry.id, fmt::format("uv tool install failed: {}", ran->stderr_text)});
  logger::info(kPluginManagerLogModule, fmt::format("Python package '{}' pre-installed via uv", package));
  InstalledPlugin record;
  record.binary_path = uvx->string();
  return record;
}

// Leaves the executable at <folder>/<binary_name> with mode 0755, whether it came raw or in an
// archive. Both paths are checked before the folder is created, so a refused name leaves nothing
// on disk.
core::Result<InstalledPlugin> PluginManager::install_binary(const PluginDefinition& entry, const Progress& progress) {
  const auto platform = entry.platforms.find(options_.platform);
  if (platform == entry.platforms.end()) return plugin_error(PluginError::NoBinaryForPlatform{options_.platform, entry.id});
  const PlatformBinary& binary = platform->second;
  auto folder_path = plugin_path(options_.plugins_dir, entry.id);
  if (!folder_path.ok()) return folder_path.error();
  auto executable_path = plugin_path(options_.plugins_dir, entry.id, binary.binary_name);
  if (!executable_path.ok()) return executable_path.error();
  const fs::path folder = *folder_path;
  const fs::path executable = *executable_path;
  std::error_code ec;
  core::create_private_dirs(folder, ec);
  if (ec) return PluginError(ec).to_error();
  logger::info(kPluginManagerLogModule,
               fmt::format("Installing plugin '{}' for platform '{}'", entry.id, options_.platform));

  // A raw binary is downloaded straight to its final place; an archive goes beside it under the
  // plugin's id, such as "tool.zip", and is deleted once unpacked.
  fs::path destination = executable;
  if (binary.archive != ArchiveKind::Raw) {
    auto archive = plugin_path(options_.plugins_dir, entry.id,
                               entry.id + (binary.archive == ArchiveKind::Zip ? ".zip" : ".tar.gz"));
    if (!archive.ok()) return archive.error();
    destination = *archive;
  }
  download_manager::DownloadManager downloads(options_.download);
  auto fetched =
      downloads.download(download_manager::DownloadRequest::make(binary.url, destination).with_checksum(binary.sha256),
                         progress ? progress : [](const download_manager::TransferProgress&) {});
  if (!fetched.ok())
    return plugin_error(PluginError::DownloadFailed{entry.id, fetched.error().full_message(), fetched.error()});
  if (!fetched->checksum_verified) {
    // Nothing unverified is ever made executable.
    fs::remove(destination, ec);
    return plugin_error(PluginError::DownloadFailed{entry.id, "the download's checksum was not verified"});
  }

  if (binary.archive != ArchiveKind::Raw) {
    auto extracted = extract_plugin_archive(destination, folder, entry.id, binary.archive);
    if (!extracted.ok()) return extracted.error();
    // Folders keep the archive's modes otherwise; the executable gets its own below.
    (void)core::make_private_tree(folder);
    // An archive may keep the binary in a subfolder, say tool-1.0/tool; it is then moved up to the
    // path that gets recorded.
    auto found = find_plugin_binary(folder, binary.binary_name, entry.id);
    if (!found.ok()) return found.error();
    if (*found != executable) {
      fs::rename(*found, executable, ec);
      if (ec) return PluginError(ec).to_error();
    }
    fs::remove(destination, ec);
  }
  fs::permissions(executable, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return PluginError(ec).to_error();
  // No quarantine attribute to clear on this platform.
  InstalledPlugin record;
  record.binary_path = executable.string();
  return record;
}

core::Status PluginManager::uninstall(const std::string& id) {
  if (!get_installed(id)) return plugin_error(PluginError::NotInstalled{id});
  // The id decides which folder is deleted below, so it is checked before uv runs or anything is
  // removed.
  if (auto checked = plugin_path(options_.plugins_dir, id); !checked.ok()) return checked.error();
  const auto* entry = find_catalog_entry(options_.catalog, id);
  // A Python plugin's package is installed by uv, so uv has to remove it too. The uv beside the
  // recorded uvx is used, or the bare name when no path was recorded; its result is dropped, so a
  // failing uv doesn't stop the uninstall.
  if (entry && entry->kind == PluginKind::Python && !entry->args_template.empty()) {
    auto plugin = get_installed(id);
    core::ProcessOptions run;
    run.program = plugin && !plugin->binary_path.empty()
                      ? (fs::path(plugin->binary_path).parent_path() / "uv").string()
                      : std::string("uv");
    run.args = {"tool", "uninstall", entry->args_template.front()};
    (void)core::run_process(run);
  }
  auto checked = plugin_path(options_.plugins_dir, id);
  if (!checked.ok()) return checked.error();
  const fs::path folder = *checked;
  std::error_code ec;
  // Remote and Python installs create no folder here. The files go before the record, so a failed
  // removal leaves the plugin listed and the uninstall can be repeated.
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) return PluginError(ec).to_error();
  }
  {
    std::unique_lock lock(mu_);
    state_.plugins.erase(id);
  }
  if (options_.secrets)
    for (const auto& key : secret_keys(id)) (void)options_.secrets->remove(kSecretService, account(id, key));
  auto saved = save_state();
  if (!saved.ok()) return saved;
  logger::info(kPluginManagerLogModule, fmt::format("Plugin '{}' uninstalled", id));
  return core::ok();
}

}  // namespace velmor::plugin_manager
