#pragma once
// Finding, downloading and installing a newer version of the program.
//
// The manifest is a static JSON document: "version", optional "notes",
// "pub_date", and "platforms" whose "linux-x86_64" entry names the package
// ("url") and its minisign signature ("signature", the base64 of the
// .minisig text), optionally its "size" in bytes. The package is a .tar.gz
// of the install root's tree (the program file and `resources/`), signed
// with the trusted comment "velmor <version>". It is verified before it is
// unpacked, unpacked into a staging folder inside the root, and swapped in
// by rename, the program file last. A journal in the staging folder lets
// the next start finish or roll back a swap that was stopped half-way; any
// failure leaves the running version in place.

#include "core/cancellation.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "core/mutex.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// The points of the swap, in order; the hook of the settings is called
// before each.
enum class SwapStep { MoveOldResourcesAside, MoveNewResourcesIn, MoveNewProgramIn, RemoveStaging };

// The largest package a download takes when the manifest declares no size.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = std::uint64_t{1} << 30;

struct UpdaterSettings {
  std::string manifest_url;       // the stable manifest
  std::string beta_manifest_url;  // asked alone in developer mode
  std::string public_key;         // base64 of the minisign public key file
  // One optional "Name: value" header, sent only to an https manifest.
  std::string manifest_header;
  std::string current_version;
  // The verified install root and the program's file name in it; an empty
  // root means this copy cannot be updated in place.
  std::filesystem::path install_root;
  std::string program_name;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::seconds download_stall_timeout{60};
  // How long install_update waits for the restart before it answers.
  std::chrono::milliseconds restart_wait{30'000};
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  // Called before each step of the swap; an error stops the swap there as a
  // failed rename would (tests stop it at each step).
  std::function<core::Status(SwapStep)> before_swap_step;
  // The environment variables whose values replaced the build's settings.
  std::vector<std::string> overrides;
};

struct Update {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;  // as the manifest declares it
};

struct PlatformEntry {
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
  static const core::json::Record<PlatformEntry>& json_table();
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
  static const core::json::Record<UpdateManifest>& json_table();
};

// The build's settings (VELMOR_UPDATE_MANIFEST_URL, VELMOR_UPDATE_BETA_MANIFEST_URL,
// VELMOR_UPDATE_PUBLIC_KEY, VELMOR_UPDATE_MANIFEST_HEADER) and the install
// root of the running program when it carries the installer's marker. With
// `environment_overrides` (runs driven by the end-to-end tests only) an
// environment variable of the same name replaces the build's value: whoever
// sets it chooses the trusted key.
UpdaterSettings build_updater_settings(std::string current_version, bool environment_overrides);

// One WARN line per setting the environment replaced.
void log_environment_overrides(const UpdaterSettings& settings);

// The running program's path, read from /proc/self/exe on the first call
// (make it at start: after an update replaced the file, the link names the
// removed file).
const std::filesystem::path& program_at_start();

// The running program's folder when it is a verified install root.
std::optional<std::filesystem::path> running_install_root();

// One manifest request; none when its version is not newer than the
// running one.
core::Result<std::optional<Update>> check_for_update(const core::HttpClient& http, const UpdaterSettings& settings,
                                                     bool developer_mode);

using DownloadProgress = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;

// Downloads the package into a new file in the install root and answers
// its path. Refused before any request when the root cannot be updated. A
// package larger than the manifest's declared size (or, without one, the
// settings' cap) is refused as it arrives, one shorter than declared too.
core::Result<std::filesystem::path> download_update(const core::HttpClient& http, const UpdaterSettings& settings,
                                                    const Update& update, const DownloadProgress& progress,
                                                    const core::CancellationToken& cancel = core::CancellationToken::none());

// Verifies `package` against the update's signature, checks that the
// signed version is the offered one and newer than the running one, and
// swaps its tree in. The package file is removed in every case.
core::Status install_package(const UpdaterSettings& settings, const Update& update,
                             const std::filesystem::path& package);

struct Recovery {
  int finished = 0;
  int rolled_back = 0;
  int removed_staging = 0;  // stopped before the swap began
  int removed_downloads = 0;
  int failed = 0;  // kept, and logged at ERROR
};

// At start, before anything reads the resources: every staging folder an
// interrupted install left in the root is finished or rolled back, so the
// root holds one whole version, and removed with any left-over download.
Recovery recover_interrupted_installs(const UpdaterSettings& settings);

// The managed state of the update found by the last check.
class PendingUpdate {
 public:
  static constexpr std::string_view kStateName = "PendingUpdate";

  explicit PendingUpdate(UpdaterSettings settings) : settings_(std::move(settings)) {}

  const UpdaterSettings& settings() const { return settings_; }
  void replace(std::optional<Update> update) {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
  }
  // Leaves the state empty.
  std::optional<Update> take() {
    std::lock_guard lock(mu_);
    return std::exchange(update_, std::nullopt);
  }
  std::optional<Update> peek() const {
    std::lock_guard lock(mu_);
    return update_;
  }

 private:
  const UpdaterSettings settings_;
  mutable core::Mutex mu_;
  std::optional<Update> update_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::updater
