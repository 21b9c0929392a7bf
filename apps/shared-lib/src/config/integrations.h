/*
 * Holds the plain value records behind the `integrations` section, with IntegrationsConfig at the
 * top and one options record per syncable source inside it. The member initializers double as the
 * defaults for keys that the file leaves out, so changing one changes how existing files read. A
 * new member also needs a row in the matching table of json_sections.cpp, or it is neither read
 * nor written. Equality is defaulted throughout, so a new member joins the comparison by itself.
 */
#pragma once
// The `integrations` section: the six Microsoft 365 switches, their last-sync
// times and the options of each syncable source.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::config {

// The file filter of a local folder or of a synced OneDrive folder.
struct FolderFilterConfig {
  // An unset list and an empty list are distinct states and compare unequal.
  std::optional<std::vector<std::string>> allowed_extensions;
  std::vector<std::string> excluded_extensions;
  std::optional<uint32_t> max_file_size_mb;
  std::vector<std::string> excluded_patterns;

  bool operator==(const FolderFilterConfig&) const = default;
};

// The JSON table requires both flags, so their initial values matter for entries built in code,
// not for entries read from a file.
struct CalendarSelection {
  std::string id;
  std::string name;
  bool is_enabled = false;
  bool is_shared = false;
  std::optional<std::string> owner_email;

  bool operator==(const CalendarSelection&) const = default;
};

struct CalendarSyncConfig {
  std::vector<CalendarSelection> enabled_calendars;

  bool operator==(const CalendarSyncConfig&) const = default;
};

struct TeamsSyncConfig {
  bool include_chats = true;
  bool include_channels = true;
  bool include_files = false;
  int32_t history_days = 15;
  int32_t sync_interval_minutes = 0;

  bool operator==(const TeamsSyncConfig&) const = default;
};

struct EmailSyncConfig {
  int32_t history_days = 15;
  int32_t sync_interval_minutes = 0;
  bool include_inbox = true;
  bool include_sent = true;
  bool include_drafts = false;
  bool include_archive = false;

  bool operator==(const EmailSyncConfig&) const = default;
};

struct OneNoteSyncConfig {
  int32_t history_days = 15;
  int32_t sync_interval_minutes = 0;
  bool include_shared = false;
  bool include_images = true;
  bool include_attachments = false;
  std::vector<std::string> enabled_notebook_ids;

  bool operator==(const OneNoteSyncConfig&) const = default;
};

struct OneDriveSyncedFolder {
  std::string id;
  std::string path;
  std::string name;
  // An entry without this key counts as enabled, unlike a CalendarSelection built in code, which
  // starts disabled.
  bool is_enabled = true;
  FolderFilterConfig filters;

  bool operator==(const OneDriveSyncedFolder&) const = default;
};

struct OneDriveSyncConfig {
  // Separate from the optional limit that each synced folder carries in its `filters`.
  uint32_t max_file_size_mb = 50;
  std::vector<OneDriveSyncedFolder> synced_folders;
  int32_t sync_interval_minutes = 0;

  bool operator==(const OneDriveSyncConfig&) const = default;
};

// The switches start off. The sync times are optional, so an unset time stays distinct from 0,
// which is a real moment in Unix time.
struct IntegrationsConfig {
  bool onedrive_enabled = false;
  bool sharepoint_enabled = false;  // meaningful only while onedrive_enabled
  bool teams_enabled = false;
  bool outlook_enabled = false;
  bool onenote_enabled = false;
  bool calendar_enabled = false;
  // Unix seconds of the last completed sync of each integration.
  std::optional<int64_t> onedrive_last_sync;
  std::optional<int64_t> sharepoint_last_sync;
  std::optional<int64_t> teams_last_sync;
  std::optional<int64_t> outlook_last_sync;
  std::optional<int64_t> onenote_last_sync;
  std::optional<int64_t> calendar_last_sync;
  CalendarSyncConfig calendar_sync;
  TeamsSyncConfig teams_sync;
  EmailSyncConfig email_sync;
  OneNoteSyncConfig onenote_sync;
  OneDriveSyncConfig onedrive_sync;

  bool operator==(const IntegrationsConfig&) const = default;
};

}  // namespace velmor::config
