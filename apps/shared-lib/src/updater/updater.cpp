/*
 * Finds a newer version through a JSON manifest, downloads its package into the install root,
 * verifies it and swaps it in by renames. check_for_update yields an Update, download_update turns
 * it into a file, and install_package consumes that file, calling swap_in on a staging folder once
 * signature and version agree. The journal in that folder is the state shared between runs:
 * swap_in writes it before the first rename, and settle reads it to undo or accept a swap.
 * recover_interrupted_installs applies settle to leftovers, so it must run while no download or
 * install is working in the same root.
 */
#include "updater/updater.h"
#include "core/process.h"

#include "auth/secure_endpoint.h"
#include "core/paths.h"
#include "core/replace_file.h"
#include "core/text.h"
#include "logger/logger.h"
#include "uninstall/uninstall.h"
#include "updater/minisign.h"
#include "updater/package_tree.h"
#include "updater/version.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef VELMOR_UPDATE_MANIFEST_URL
// Each of these defaults yields to a macro of the same name defined by the build.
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

// The table is built on the first call and shared afterwards; a function-local static is
// initialised once even when threads race for it.
const Record<PlatformEntry>& PlatformEntry::json_table() {
  static const auto table = Record<PlatformEntry>("PlatformEntry")
                                .required("url", &PlatformEntry::url)
                                .required("signature", &PlatformEntry::signature)
                                .optional("size", &PlatformEntry::size);
  return table;
}

// `platforms` maps a platform name to a PlatformEntry, so each entry is read through that type's
// own table.
const Record<UpdateManifest>& UpdateManifest::json_table() {
  static const auto table = Record<UpdateManifest>("UpdateManifest")
                                .required("version", &UpdateManifest::version)
                                .optional("notes", &UpdateManifest::notes)
                                .optional("pub_date", &UpdateManifest::pub_date)
                                .required("platforms", &UpdateManifest::platforms);
  return table;
}

namespace {

constexpr std::string_view kLogModule = "updater";
// recover_interrupted_installs recognises leftovers by these two prefixes alone. Changing one
// means that folders or downloads left by a program with the earlier prefix are no longer found.
constexpr std::string_view kStagingPrefix = ".velmor-staging-";
constexpr std::string_view kDownloadPrefix = ".velmor-update-";
// Inside a staging folder: the unpacked package, the old resources once
// moved aside, and the journal of the swap.
constexpr const char* kTree = "tree";
// These names live on disk between runs, and the program that settles a swap may be another
// version than the one that began it, so both have to agree on them.
constexpr const char* kOldResources = "old-resources";
constexpr const char* kJournal = "journal";

// The build's value, or the environment's when overrides are allowed and it
// is set (its name is then added to `overrides`).
std::string setting(const char* name, const char* built, bool environment, std::vector<std::string>& overrides) {
  const char* value = environment ? core::own_setting(name) : nullptr;
  // A variable that is set but empty counts as unset: the build's value stays and the name is not
  // recorded as an override.
  if (value == nullptr || *value == '\0') return std::string(built);
  overrides.emplace_back(name);
  return std::string(value);
}

// A file or folder name in `dir` that nobody else can have chosen.
core::Result<fs::path> make_temp_dir(const fs::path& dir, std::string_view prefix) {
  // mkdtemp writes the chosen name over the six X characters, so it needs a mutable string, and it
  // creates the folder with access for the owner only.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return core::Error(fmt::format("Failed to create a folder in {}: {}", dir.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  return fs::path(pattern);
}

// For cleanup on paths that already have a result to report: an error here is dropped, and a path
// that does not exist is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The header setting as name and value; none when empty or malformed.
std::optional<std::pair<std::string, std::string>> manifest_header(const std::string& text) {
  // Splits at the first colon, so the value may contain more of them. "X-Channel: beta" has its
  // colon at index 9 and gives the name "X-Channel" and, with leading spaces dropped, the value
  // "beta". A colon at index 0 leaves no name.
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string value = text.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  // A line break inside a header value would end the header early and start another, so such a
  // setting yields no header at all.
  if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return std::pair(text.substr(0, colon), value);
}

// Downloads, staging folders and the renames of the swap all add or replace entries in the root
// itself, which takes write permission on that folder. Both download_update and install_package
// ask first, as either can be called without the other.
core::Status check_root(const UpdaterSettings& settings) {
  if (settings.install_root.empty() || settings.program_name.empty())
    return core::Error("This copy of Velmor is not installed in a folder it can update");
  if (::access(settings.install_root.c_str(), W_OK) != 0)
    return core::Error(fmt::format("The install folder {} cannot be written", settings.install_root.string()));
  return core::ok();
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// With O_RDONLY | O_DIRECTORY as flags this syncs a folder, which is what makes a new or renamed
// entry in it survive a power loss; syncing a file does not cover its name.
core::Status sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::Error(fmt::format("Failed to open {}: {}", path.string(), errno_text()));
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return core::Error(fmt::format("Failed to write {}: {}", path.string(), errno_text()));
  return core::ok();
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present. A rename moves the link, not its target, so this is the matching question for
// settle.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What a swap moves: the program file always, `resources` when the package
// has one. Written before the first rename, so a staging folder without a
// journal never touched the install root.
struct Journal {
  std::string program;
  // Tells settle whose `resources` the root may hold. When the package has none, the tree lacks
  // that folder from the start, and without this flag settle would mistake the root's old
  // resources for new ones and move them into staging.
  bool resources = false;
  std::string version;
};

// Success is answered only after the staging folder has been synced too. swap_in relies on this:
// its first rename must not reach the disk ahead of the journal that explains it.
core::Status write_journal(const fs::path& staging, const Journal& journal) {
  const nlohmann::json body = {
      {"program", journal.program}, {"resources", journal.resources}, {"version", journal.version}};
  const fs::path temp = staging / (std::string(kJournal) + ".new");
  auto written = core::replace_file(staging / kJournal, body.dump() + '\n', {.temp = temp, .sync_file = true});
  if (!written.ok()) {
    // The error's payload says which step of the replacement failed; without a known step the
    // general message below is used.
    const core::ReplaceStep* step = written.error().payload<core::ReplaceStep>();
    if (step && *step == core::ReplaceStep::Sync)
      return core::Error(fmt::format("Failed to write {}: {}", temp.string(), written.error().message()));
    if (step && *step == core::ReplaceStep::Rename)
      return core::Error(fmt::format("Failed to write the update journal: {}", written.error().message()));
    return core::Error("Failed to write the update journal");
  }
  return sync_path(staging, O_RDONLY | O_DIRECTORY);
}

core::Result<std::optional<Journal>> read_journal(const fs::path& staging) {
  // No journal is a normal answer, an empty optional, and means that no rename was begun. A
  // journal that exists but cannot be understood is an error instead, so that its folder is not
  // taken for an untouched one and deleted.
  if (!present(staging / kJournal)) return std::optional<Journal>();
  std::ifstream in(staging / kJournal, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: broken or empty text gives a discarded value, which
  // fails the is_object test below.
  const auto body = nlohmann::json::parse(text.str(), nullptr, false);
  if (!body.is_object() || !body.contains("program") || !body["program"].is_string() || !body.contains("resources") ||
      !body["resources"].is_boolean())
    return core::Error(fmt::format("The update journal in {} cannot be read", staging.string()));
  Journal journal;
  journal.program = body["program"].get<std::string>();
  journal.resources = body["resources"].get<bool>();
  // The version may be missing, because settling needs only the program's name and the resources
  // flag.
  if (body.contains("version") && body["version"].is_string()) journal.version = body["version"].get<std::string>();
  // The name is joined to both the tree and the root, so it has to be a single path component. A
  // value such as "../x" would make settle look outside the staging tree.
  if (journal.program.empty() || journal.program == "." || journal.program == ".." ||
      journal.program.find('/') != std::string::npos)
    return core::Error(fmt::format("The update journal in {} names no program file", staging.string()));
  return std::optional<Journal>(std::move(journal));
}

// RolledBack also covers a swap that stopped after its journal was written but before any rename;
// there was then nothing to move back.
enum class Settled { NothingMoved, RolledBack, Finished };

// Brings the root back to one whole version after a swap stopped at any
// point. The program's rename is the last step: while the new program is
// still in the staging folder the old version is put back, once it has moved
// the new version is complete. Each step looks at what is there, so running
// it again after it was itself stopped is safe.
core::Result<Settled> settle(const fs::path& root, const fs::path& staging) {
  VELMOR_ASSIGN_OR_RETURN(std::optional<Journal> journal, read_journal(staging));
  if (!journal) return Settled::NothingMoved;
  const fs::path tree = staging / kTree;
  // The program's place decides the direction. Gone from the tree means its rename happened, and
  // as that is the last one, the resources are already in place.
  if (!present(tree / journal->program)) return Settled::Finished;
  std::error_code ec;
  // New resources sit in the root only if the package had some and they have left the tree. If the
  // swap stopped after the old ones were moved aside, tree/resources still exists and this step is
  // skipped; if it stopped one rename later, they go back to the tree here, which frees the name
  // for the old ones.
  if (journal->resources && !present(tree / "resources") && present(root / "resources")) {
    fs::rename(root / "resources", tree / "resources", ec);
    if (ec) return core::Error(fmt::format("Failed to take the new resources out again: {}", ec.message()));
  }
  // Must follow the step above, since a folder cannot be renamed onto one that is not empty. If
  // the root had no resources before the swap, nothing was set aside and nothing is put back.
  if (present(staging / kOldResources)) {
    fs::rename(staging / kOldResources, root / "resources", ec);
    if (ec) return core::Error(fmt::format("Failed to put the old resources back: {}", ec.message()));
  }
  return Settled::RolledBack;
}

// Swaps the unpacked tree in: the old resources aside, the new ones in, then
// the program file over the old one. A failed step puts the old version back.
core::Status swap_in(const UpdaterSettings& settings, const fs::path& staging, const std::string& version) {
  const fs::path root = settings.install_root;
  const fs::path tree = staging / kTree;
  const fs::path new_program = tree / settings.program_name;
  std::error_code ec;
  // The link itself is examined, so a package that has a link under the program's name is refused
  // before the journal is written or anything is moved.
  if (!fs::is_regular_file(fs::symlink_status(new_program, ec)))
    return core::Error(fmt::format("The update package holds no program file '{}'", settings.program_name));
  Journal journal;
  journal.program = settings.program_name;
  // Only a real folder counts. With a file or link of that name, or none, the root keeps its
  // present resources and just the program is replaced.
  journal.resources = fs::is_directory(fs::symlink_status(tree / "resources", ec));
  journal.version = version;
  VELMOR_TRY(write_journal(staging, journal));

  // Runs one rename, preceded by the hook if there is one. An error from either takes the same
  // path: settle reads the journal just written and undoes what earlier steps did, and the message
  // names the failed step plus any failure of the undoing.
  auto step = [&](SwapStep which, const fs::path& from, const fs::path& to, std::string_view what) -> core::Status {
    core::Status status = settings.before_swap_step ? settings.before_swap_step(which) : core::ok();
    if (status.ok()) {
      fs::rename(from, to, ec);
      if (ec) status = core::Error(ec.message());
    }
    if (status.ok()) return status;
    std::string message = fmt::format("Failed to {}: {}", what, status.error().message());
    if (auto back = settle(root, staging); !back.ok())
      message += fmt::format("; the old version could not be put back: {}", back.error().message());
    return core::Error(std::move(message));
  };
  if (journal.resources) {
    // A root without resources has nothing to set aside. Otherwise the old folder has to leave
    // first, because the new one cannot be renamed over a folder with content.
    if (present(root / "resources"))
      VELMOR_TRY(step(SwapStep::MoveOldResourcesAside, root / "resources", staging / kOldResources,
                      "move the old resources aside"));
    VELMOR_TRY(step(SwapStep::MoveNewResourcesIn, tree / "resources", root / "resources", "install the new resources"));
  }
  // The point of no return: rename replaces the old file in one step, so the root always has a
  // program file, and a process running from the old one keeps its open copy. Moving this ahead of
  // the resources would make settle report a half-done swap as finished.
  VELMOR_TRY(step(SwapStep::MoveNewProgramIn, new_program, root / settings.program_name, "install the new program"));
  (void)sync_path(root, O_RDONLY | O_DIRECTORY);
  // The new version is complete by now, so an error from the hook is ignored; rolling back is no
  // longer possible through settle.
  if (settings.before_swap_step) (void)settings.before_swap_step(SwapStep::RemoveStaging);
  return core::ok();
}

}  // namespace

const fs::path& program_at_start() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read gives an empty path, for which running_install_root answers none.
    return ec ? fs::path() : p;
  }();
  return path;
}

UpdaterSettings build_updater_settings(std::string current_version, bool environment_overrides) {
  UpdaterSettings s;
  auto& o = s.overrides;
  const bool env = environment_overrides;
  s.manifest_url = setting("VELMOR_UPDATE_MANIFEST_URL", VELMOR_UPDATE_MANIFEST_URL, env, o);
  s.beta_manifest_url = setting("VELMOR_UPDATE_BETA_MANIFEST_URL", VELMOR_UPDATE_BETA_MANIFEST_URL, env, o);
  s.public_key = setting("VELMOR_UPDATE_PUBLIC_KEY", VELMOR_UPDATE_PUBLIC_KEY, env, o);
  s.manifest_header = setting("VELMOR_UPDATE_MANIFEST_HEADER", VELMOR_UPDATE_MANIFEST_HEADER, env, o);
  s.current_version = std::move(current_version);
  // Root and program name are set together. Without a verified root both stay empty and check_root
  // refuses downloads and installs, while check_for_update still works.
  if (auto root = running_install_root()) {
    s.install_root = *root;
    s.program_name = program_at_start().filename().string();
  }
  return s;
}

void log_environment_overrides(const UpdaterSettings& settings) {
  for (const std::string& name : settings.overrides)
    logger::warn(kLogModule, fmt::format("{} from the environment replaces the build's update setting", name));
}

std::optional<fs::path> running_install_root() {
  // Uses the remembered path, so the answer still refers to the original location after an install
  // has replaced the file.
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
  // Parsed before the request, so a running version that cannot be compared fails without any
  // network traffic.
  VELMOR_ASSIGN_OR_RETURN(SemVer running, parse_semver(settings.current_version));

  core::HttpRequest request("GET", url);
  request.headers.set("Accept", "application/json");
  // The header may carry something private, and over plain http it would travel readable.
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
  // Equal or lower precedence means no update. Running 1.5.0 and offered 1.5.0 or 1.5.0-beta.1
  // gives none, while 1.5.1 goes on. This comes before the platform lookup, so a manifest without
  // this platform is an error only when its version is newer.
  if (compare_precedence(offered, running) <= 0) return std::optional<Update>();
  auto entry = manifest.platforms.find(std::string(kPlatform));
  if (entry == manifest.platforms.end())
    return core::Error(fmt::format("The update manifest has no package for {}", kPlatform));
  // The package address comes from the manifest's content and may name another host, so passing
  // the check for the manifest's own address says nothing about it.
  VELMOR_TRY(auth::check_credential_url(entry->second.url).context("Invalid update package address"));
  Update update;
  update.version = manifest.version;
  update.body = manifest.notes;
  update.date = manifest.pub_date;
  update.url = entry->second.url;
  update.signature = entry->second.signature;
  update.size = entry->second.size;
  return std::optional<Update>(std::move(update));
}

core::Result<fs::path> download_update(const core::HttpClient& http, const UpdaterSettings& settings,
                                       const Update& update, const DownloadProgress& progress,
                                       const core::CancellationToken& cancel) {
  VELMOR_TRY(check_root(settings));
  VELMOR_TRY(auth::check_credential_url(update.url).context("Invalid update package address"));
  // A declared size above the cap is refused before a file is created or a request sent, so the
  // limit below never exceeds max_package_bytes.
  if (update.size && *update.size > settings.max_package_bytes)
    return core::Error(fmt::format("The update package ({} bytes) is larger than the {} bytes allowed", *update.size,
                                   settings.max_package_bytes));
  // The manifest's size when it declares one, the setting's cap otherwise.
  const std::uint64_t limit = update.size.value_or(settings.max_package_bytes);
  auto too_large = [&] {
    return update.size ? fmt::format("The update download is larger than the {} bytes the manifest declares", limit)
                       : fmt::format("The update download is larger than the {} bytes allowed", limit);
  };
  std::string pattern = (settings.install_root / (std::string(kDownloadPrefix) + "XXXXXX")).string();
  // Creates the file under a fresh name and opens it in one step. O_CLOEXEC keeps the descriptor
  // out of programs started during the download.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return core::Error(fmt::format("The install folder {} cannot be written: {}", settings.install_root.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  const fs::path file(pattern);
  // From here the stream owns the descriptor and fclose closes it; only when fdopen fails does it
  // have to be closed by hand.
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    remove_quietly(file);
    return core::Error("Failed to open the update download file");
  }

  core::HttpRequest request("GET", update.url);
  request.headers.set("Accept", "application/octet-stream");
  request.connect_timeout = settings.connect_timeout;
  // No total time limit is set here, only one for a stalled transfer, so a large package on a slow
  // line is not given a fixed deadline.
  request.stall_timeout = settings.download_stall_timeout;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  bool write_failed = false;
  bool oversized = false;
  core::HttpStreamHandler handler;
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (!head.is_success()) return false;
    if (auto length = head.headers.get("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // The length counts only if the whole text is a number: "1024" sets the total, "1024x"
      // leaves it unknown. An unknown total is not refused, as on_chunk counts the bytes anyway.
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    // An announced length over the limit ends the download before any of the body is written.
    if (total && *total > limit) {
      oversized = true;
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Refused as it arrives: no byte past the limit reaches the disk.
    received += chunk.size();
    // With a limit of 1000, a chunk of 600 is written; a following one of 500 brings the count to
    // 1100 and is dropped whole. Exactly 1000 is still accepted.
    if (received > limit) {
      oversized = true;
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
      write_failed = true;
      return false;
    }
    if (progress) progress(chunk.size(), total);
    return true;
  };
  auto head = http.send_streaming(std::move(request), std::move(handler), cancel);
  // Closing flushes what stdio still buffers, so a full disk may show up only here. It also has to
  // happen before the file is handed on or removed.
  const bool closed = std::fclose(out) == 0;
  auto fail = [&](core::Error error) -> core::Result<fs::path> {
    remove_quietly(file);
    return error;
  };
  // Tested ahead of the transfer's own result, because the handlers stopped the transfer
  // themselves and the size is the reason worth reporting.
  if (oversized) return fail(core::Error(too_large()));
  if (!head.ok()) return fail(head.error().flattened());
  if (!head->is_success())
    return fail(core::Error("Download request failed with status: " + core::http_status_text(head->status)));
  if (write_failed || !closed) return fail(core::Error("Failed to write the update download"));
  // Too many bytes were refused above, so this catches a download that ended early: 600 received
  // of 1000 declared. Without a declared size, a short package is left for the signature check to
  // find.
  if (update.size && received != *update.size)
    return fail(core::Error(
        fmt::format("The update download ended after {} of the {} bytes the manifest declares", received, *update.size)));
  return file;
}

core::Status install_package(const UpdaterSettings& settings, const Update& update, const fs::path& package) {
  // Removes its path when the scope ends unless the path was cleared. The package's guard stands
  // before the first check, so even an early refusal deletes the file; callers cannot retry with
  // the same download.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      if (!path.empty()) remove_quietly(path);
    }
  } package_guard{package};
  VELMOR_TRY(check_root(settings));
  VELMOR_ASSIGN_OR_RETURN(MinisignPublicKey key, parse_public_key_setting(settings.public_key));
  VELMOR_ASSIGN_OR_RETURN(MinisignSignature signature, parse_signature_base64(update.signature));
  // Nothing from the package is unpacked before this succeeds, so the archive reader only sees
  // content signed with the configured key.
  VELMOR_TRY(verify_file(package, key, signature));
  // The manifest is not signed, the trusted comment is: an old package
  // offered under a new version number would otherwise install.
  const std::optional<std::string> signed_for = signed_version(signature);
  if (!signed_for)
    return core::Error(fmt::format("The update package's signature names no version (its trusted comment must begin "
                                   "with \"{}<version>\")",
                                   kSignedProduct));
  // Compared as text, not by precedence: "1.5.0" and "1.5.0+b2" rank equal as versions but do not
  // match here.
  if (*signed_for != update.version)
    return core::Error(
        fmt::format("The update package is signed for version {} but {} was offered", *signed_for, update.version));
  VELMOR_ASSIGN_OR_RETURN(SemVer signed_semver,
                          parse_semver(*signed_for).context("The update package's signed version could not be read"));
  VELMOR_ASSIGN_OR_RETURN(SemVer running, parse_semver(settings.current_version));
  // Compares the signed version itself with the running one, so an older package is refused even
  // if the caller's Update did not come from a recent check_for_update.
  if (compare_precedence(signed_semver, running) <= 0)
    return core::Error(fmt::format("The update package is signed for version {}, which is not newer than the "
                                   "running version {}",
                                   *signed_for, settings.current_version));

  // The staging folder lies inside the root so that the swap's renames stay on one file system;
  // rename cannot move across two.
  VELMOR_ASSIGN_OR_RETURN(fs::path staging, make_temp_dir(settings.install_root, kStagingPrefix));
  // On success this also deletes the old resources, which swap_in left in the staging folder. It
  // is destroyed before the package's guard.
  RemoveOnExit staging_guard{staging};
  std::error_code ec;
  // extract_package expects a folder that exists and is empty. A separate one keeps the package's
  // entries from meeting the journal and the old resources beside it.
  fs::create_directory(staging / kTree, ec);
  if (ec) return core::Error(fmt::format("Failed to create a folder in {}: {}", staging.string(), ec.message()));
  VELMOR_TRY(extract_package(package, staging / kTree));
  if (auto swapped = swap_in(settings, staging, update.version); !swapped.ok()) {
    // A staging folder whose old resources could not be put back is kept
    // for the next start.
    if (auto journal = read_journal(staging); journal.ok() && *journal && present(staging / kOldResources))
      staging_guard.path.clear();
    return swapped;
  }
  return core::ok();
}

Recovery recover_interrupted_installs(const UpdaterSettings& settings) {
  Recovery done;
  const fs::path& root = settings.install_root;
  if (root.empty()) return done;
  std::error_code ec;
  std::vector<fs::path> entries;
  // The names are collected before anything is changed, since settling and removing alter the
  // folder being listed. Sorting makes the order the same on each run.
  for (const auto& e : fs::directory_iterator(root, ec)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    // The type is that of the entry itself, so a link that bears one of the prefixes is neither
    // followed nor removed.
    const auto status = fs::symlink_status(path, ec);
    if (name.starts_with(kDownloadPrefix) && fs::is_regular_file(status)) {
      remove_quietly(path);
      ++done.removed_downloads;
      continue;
    }
    if (!name.starts_with(kStagingPrefix) || !fs::is_directory(status)) continue;
    auto settled = settle(root, path);
    // The folder stays because it may hold the only copy of the old resources. The loop goes on
    // with the others, and the next start tries this one again.
    if (!settled.ok()) {
      ++done.failed;
      logger::error(kLogModule, fmt::format("An interrupted update in {} could not be settled, its folder {} is kept: {}",
                                            root.string(), path.string(), settled.error().full_message()));
      continue;
    }
    switch (*settled) {
      case Settled::NothingMoved: ++done.removed_staging; break;
      case Settled::RolledBack:
        ++done.rolled_back;
        logger::warn(kLogModule, fmt::format("An interrupted update in {} was rolled back", root.string()));
        break;
      case Settled::Finished:
        ++done.finished;
        logger::warn(kLogModule, fmt::format("An interrupted update in {} was finished", root.string()));
        break;
    }
    // Reached only once settle has succeeded. What is left inside is then the unused new version
    // after a rollback, the replaced old resources after a finished swap, or an unpacking that
    // never touched the root.
    remove_quietly(path);
  }
  return done;
}

}  // namespace velmor::updater
