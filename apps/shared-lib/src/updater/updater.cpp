#include "updater/updater.h"

#include "auth/secure_endpoint.h"
#include "core/paths.h"
#include "core/text.h"
#include "plugin_manager/plugin_manager.h"
#include "uninstall/uninstall.h"
#include "updater/minisign.h"
#include "updater/version.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#ifndef VELMOR_UPDATE_MANIFEST_URL
#define VELMOR_UPDATE_MANIFEST_URL "https://updates.velmor.example.edu/stable/latest.json"
#endif
#ifndef VELMOR_UPDATE_BETA_MANIFEST_URL
#define VELMOR_UPDATE_BETA_MANIFEST_URL "https://updates.velmor.example.edu/beta/latest.json"
#endif
#ifndef VELMOR_UPDATE_PUBLIC_KEY
#define VELMOR_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VELMOR_UPDATE_MANIFEST_HEADER
#define VELMOR_UPDATE_MANIFEST_HEADER ""
#endif

namespace velmor::updater {

namespace fs = std::filesystem;
using core::json::Record;

const Record<PlatformEntry>& PlatformEntry::json_table() {
  static const auto table = Record<PlatformEntry>("PlatformEntry")
                                .required("url", &PlatformEntry::url)
                                .required("signature", &PlatformEntry::signature);
  return table;
}

const Record<UpdateManifest>& UpdateManifest::json_table() {
  static const auto table = Record<UpdateManifest>("UpdateManifest")
                                .required("version", &UpdateManifest::version)
                                .optional("notes", &UpdateManifest::notes)
                                .optional("pub_date", &UpdateManifest::pub_date)
                                .required("platforms", &UpdateManifest::platforms);
  return table;
}

namespace {

std::string setting(const char* name, const char* built) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built);
}

// A file or folder name in `dir` that nobody else can have chosen.
core::Result<fs::path> make_temp_dir(const fs::path& dir, std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return core::Error(fmt::format("Failed to create a folder in {}: {}", dir.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  return fs::path(pattern);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The header setting as name and value; none when empty or malformed.
std::optional<std::pair<std::string, std::string>> manifest_header(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string value = text.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return std::pair(text.substr(0, colon), value);
}

core::Status check_root(const UpdaterSettings& settings) {
  if (settings.install_root.empty() || settings.program_name.empty())
    return core::Error("This copy of Velmor is not installed in a folder it can update");
  if (::access(settings.install_root.c_str(), W_OK) != 0)
    return core::Error(fmt::format("The install folder {} cannot be written", settings.install_root.string()));
  return core::ok();
}

// Swaps `resources` in (when the package has one), then the program file,
// each by rename. The old resources come back when the program's rename fails.
core::Status swap_in(const UpdaterSettings& settings, const fs::path& staging) {
  const fs::path root = settings.install_root;
  const fs::path new_program = staging / settings.program_name;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(new_program, ec)))
    return core::Error(fmt::format("The update package holds no program file '{}'", settings.program_name));
  const fs::path new_resources = staging / "resources";
  const bool has_resources = fs::is_directory(fs::symlink_status(new_resources, ec));
  fs::path old_resources;
  if (has_resources) {
    if (fs::exists(fs::symlink_status(root / "resources", ec))) {
      old_resources = staging / ".old-resources";
      fs::rename(root / "resources", old_resources, ec);
      if (ec) return core::Error(fmt::format("Failed to move the old resources aside: {}", ec.message()));
    }
    fs::rename(new_resources, root / "resources", ec);
    if (ec) {
      const std::string cause = ec.message();
      if (!old_resources.empty()) fs::rename(old_resources, root / "resources", ec);
      return core::Error(fmt::format("Failed to install the new resources: {}", cause));
    }
  }
  fs::rename(new_program, root / settings.program_name, ec);
  if (ec) {
    const std::string cause = ec.message();
    if (has_resources) {
      std::error_code ignored;
      fs::remove_all(root / "resources", ignored);
      if (!old_resources.empty()) fs::rename(old_resources, root / "resources", ignored);
    }
    return core::Error(fmt::format("Failed to install the new program: {}", cause));
  }
  return core::ok();
}

}  // namespace

const fs::path& program_at_start() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

UpdaterSettings build_updater_settings(std::string current_version) {
  UpdaterSettings s;
  s.manifest_url = setting("VELMOR_UPDATE_MANIFEST_URL", VELMOR_UPDATE_MANIFEST_URL);
  s.beta_manifest_url = setting("VELMOR_UPDATE_BETA_MANIFEST_URL", VELMOR_UPDATE_BETA_MANIFEST_URL);
  s.public_key = setting("VELMOR_UPDATE_PUBLIC_KEY", VELMOR_UPDATE_PUBLIC_KEY);
  s.manifest_header = setting("VELMOR_UPDATE_MANIFEST_HEADER", VELMOR_UPDATE_MANIFEST_HEADER);
  s.current_version = std::move(current_version);
  if (auto root = running_install_root()) {
    s.install_root = *root;
    s.program_name = program_at_start().filename().string();
  }
  return s;
}

std::optional<fs::path> running_install_root() {
  const fs::path& program = program_at_start();
  if (program.empty()) return std::nullopt;
  auto home = core::find_home_dir();
  return uninstall::verified_install_root(program.parent_path().string(), home.ok() ? *home : fs::path());
}

core::Result<std::optional<Update>> check_for_update(const core::HttpClient& http, const UpdaterSettings& settings,
                                                     bool developer_mode) {
  const std::string& url = developer_mode ? settings.beta_manifest_url : settings.manifest_url;
  if (url.empty()) return core::Error("No update manifest address is configured");
  VELMOR_TRY(auth::check_credential_url(url).context("Invalid update manifest address"));
  VELMOR_ASSIGN_OR_RETURN(SemVer running, parse_semver(settings.current_version));

  core::HttpRequest request("GET", url);
  request.headers.set("Accept", "application/json");
  if (url.starts_with("https://"))
    if (auto header = manifest_header(settings.manifest_header)) request.headers.set(header->first, header->second);
  request.connect_timeout = settings.connect_timeout;
  request.timeout = settings.manifest_timeout;
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response,
                          http.send(std::move(request)).context("Failed to fetch the update manifest"));
  if (!response.is_success())
    return core::Error(fmt::format("Update manifest request failed with status: {}",
                                   core::http_status_text(response.status)));
  VELMOR_ASSIGN_OR_RETURN(UpdateManifest manifest, core::json::from_text<UpdateManifest>(response.body)
                                                       .context("The update manifest could not be read"));
  VELMOR_ASSIGN_OR_RETURN(SemVer offered,
                          parse_semver(manifest.version).context("The update manifest's version could not be read"));
  if (compare_precedence(offered, running) <= 0) return std::optional<Update>();
  auto entry = manifest.platforms.find(std::string(kPlatform));
  if (entry == manifest.platforms.end())
    return core::Error(fmt::format("The update manifest has no package for {}", kPlatform));
  VELMOR_TRY(auth::check_credential_url(entry->second.url).context("Invalid update package address"));
  Update update;
  update.version = manifest.version;
  update.body = manifest.notes;
  update.date = manifest.pub_date;
  update.url = entry->second.url;
  update.signature = entry->second.signature;
  return std::optional<Update>(std::move(update));
}

core::Result<fs::path> download_update(const core::HttpClient& http, const UpdaterSettings& settings,
                                       const Update& update, const DownloadProgress& progress,
                                       const core::CancellationToken& cancel) {
  VELMOR_TRY(check_root(settings));
  VELMOR_TRY(auth::check_credential_url(update.url).context("Invalid update package address"));
  std::string pattern = (settings.install_root / ".velmor-update-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return core::Error(fmt::format("The install folder {} cannot be written: {}", settings.install_root.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  const fs::path file(pattern);
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    remove_quietly(file);
    return core::Error("Failed to open the update download file");
  }

  core::HttpRequest request("GET", update.url);
  request.headers.set("Accept", "application/octet-stream");
  request.connect_timeout = settings.connect_timeout;
  request.stall_timeout = settings.download_stall_timeout;
  std::optional<std::uint64_t> total;
  bool write_failed = false;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (!head.is_success()) return false;
    if (auto length = head.headers.get("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
      write_failed = true;
      return false;
    }
    if (progress) progress(chunk.size(), total);
    return true;
  };
  auto head = http.send_streaming(std::move(request), std::move(handler), cancel);
  const bool closed = std::fclose(out) == 0;
  auto fail = [&](core::Error error) -> core::Result<fs::path> {
    remove_quietly(file);
    return error;
  };
  if (!head.ok()) return fail(core::Error(head.error().full_message()));
  if (!head->is_success())
    return fail(core::Error("Download request failed with status: " + core::http_status_text(head->status)));
  if (write_failed || !closed) return fail(core::Error("Failed to write the update download"));
  return file;
}

core::Status install_package(const UpdaterSettings& settings, const Update& update, const fs::path& package) {
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { remove_quietly(path); }
  } package_guard{package};
  VELMOR_TRY(check_root(settings));
  VELMOR_ASSIGN_OR_RETURN(MinisignPublicKey key, parse_public_key_setting(settings.public_key));
  VELMOR_ASSIGN_OR_RETURN(MinisignSignature signature, parse_signature_base64(update.signature));
  VELMOR_TRY(verify_file(package, key, signature));

  VELMOR_ASSIGN_OR_RETURN(fs::path staging, make_temp_dir(settings.install_root, ".velmor-staging-"));
  RemoveOnExit staging_guard{staging};
  auto extracted = plugin_manager::extract_plugin_archive(package, staging, "velmor-update",
                                                          plugin_manager::ArchiveKind::TarGz, true);
  if (!extracted.ok()) return core::Error(extracted.error().message());
  return swap_in(settings, staging);
}

}  // namespace velmor::updater
