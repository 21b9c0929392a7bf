/*
 * Deletes the application's local data for a fresh start. The work is split in two: wipe_items
 * builds an ordered list of paths with their messages, and wipe_application_data walks it,
 * skipping what is absent and stopping at the first failure. Nothing is rolled back, so items
 * removed before a failure stay removed, and a later run skips them and carries on.
 */
#include "initialize/wipe.h"

#include "core/text.h"
#include "logger/logger.h"
#include "core/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmor::initialize {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::ErrorKind;
using core::Status;

constexpr std::string_view kModule = "initialize";

enum class Kind { File, Folder };

// One step of the wipe. The failure text becomes the outermost message of the returned error; an
// item without a success text is removed with no log entry.
struct Item {
  fs::path path;
  Kind kind;
  std::string failure;                 // context message when the removal fails
  std::optional<std::string> success;  // log entry when it succeeds
};

void log_info(const std::string& message) { logger::write_log_entry(logger::kInfo, kModule, message); }

std::string quoted(const fs::path& p) { return core::debug_quoted(p.native()); }

// Present as a directory entry (a dangling link counts too).
bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, which is what lets a dangling link be found and
  // removed. The error code overload keeps file system errors from throwing.
  return fs::exists(fs::symlink_status(p, ec));
}

Status remove_item(const Item& item) {
  if (item.kind == Kind::File) {
    // unlink removes a link and not its target, and it refuses a directory, so a folder found at a
    // file's path is reported as an error.
    if (::unlink(item.path.c_str()) != 0) return Error(std::strerror(errno), ErrorKind::Io);
    return {};
  }
  std::error_code ec;
  // Removes the folder with all it contains; symbolic links inside are deleted without being
  // followed.
  fs::remove_all(item.path, ec);
  if (ec) return Error(ec.message(), ErrorKind::Io);
  return {};
}

// The order of the list is the order of removal, and the database comes first. Without a
// configuration directory its three entries are left out and the rest stay.
std::vector<Item> wipe_items(const fs::path& data_dir, const std::optional<fs::path>& config_dir) {
  std::vector<Item> items;
  const fs::path db = data_dir / core::kDatabaseFile;
  items.push_back({db, Kind::File, "Failed to delete database", "Deleted database: " + quoted(db)});
  // A stale write-ahead log or journal would be replayed into the fresh
  // database, so the side files go with it.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    items.push_back({fs::path(db.native() + suffix), Kind::File, "Failed to delete database", std::nullopt});
  if (config_dir) {
    const fs::path config = *config_dir / core::kConfigFile;
    items.push_back({config, Kind::File, "Failed to delete config file", "Deleted config file: " + quoted(config)});
    items.push_back({*config_dir / core::kSetupCompleteMarker, Kind::File, "Failed to delete setup marker",
                     "Deleted setup marker"});
    items.push_back(
        {*config_dir / core::kUserEmailMarker, Kind::File, "Failed to delete user email", "Deleted user email"});
  }
  items.push_back({data_dir / core::kLogsDir, Kind::Folder, "Failed to delete logs", "Deleted logs directory"});
  items.push_back({data_dir / core::kFastembedCacheDir, Kind::Folder, "Failed to delete fastembed cache",
                   "Deleted fastembed models cache"});
  items.push_back(
      {data_dir / core::kModelsDir, Kind::Folder, "Failed to delete models directory", "Deleted models directory"});
  items.push_back({data_dir / core::kVisionModelsDir, Kind::Folder, "Failed to delete vision models",
                   "Deleted vision models directory"});
  items.push_back(
      {data_dir / core::kClipModelsDir, Kind::Folder, "Failed to delete CLIP models", "Deleted CLIP models directory"});
  return items;
}

}  // namespace

Status wipe_application_data() {
  std::cout << "Clearing all application data..." << std::endl;
  // The first entry brings the logger up, so this run's log file is created
  // before the logs folder goes.
  log_info("Clearing all application data");

  auto data_dir = core::resolve_app_data_dir();
  // Without a data directory there are no paths to build, so the wipe ends before anything is
  // removed.
  if (!data_dir.ok()) return std::move(data_dir).error().context("Failed to get data directory");

  // Without a home the configuration items are skipped.
  std::optional<fs::path> config_dir;
  if (auto dir = core::config_dir(); dir.ok()) config_dir = *dir;

  for (const Item& item : wipe_items(*data_dir, config_dir)) {
    // An absent item is no error, so the wipe also succeeds on a fresh installation or when run
    // twice.
    if (!present(item.path)) continue;
    auto removed = remove_item(item);
    if (!removed.ok()) return std::move(removed).error().context(item.failure);
    // Logged only after the removal, so an entry confirms that the item is gone.
    if (item.success) log_info(*item.success);
  }

  log_info("All data cleared successfully");
  std::cout << "All data cleared successfully" << std::endl;
  return {};
}

}  // namespace velmor::initialize
