// Field tables of the integrations, folder, appearance, privacy, retrieval,
// voice and tool-permission records.

#include "config/json_tables.h"

namespace velmor::config {

namespace cj = core::json;

// The strings are the file's words and the enumerators the program's names, so an enumerator can
// be renamed freely while a changed word makes existing files unreadable. A new enumerator needs a
// pair here before it can be stored.
const cj::Enum<BackgroundPriority>& json_table(cj::Tag<BackgroundPriority>) {
  static const cj::Enum<BackgroundPriority> table{{BackgroundPriority::Low, "low"},
                                                  {BackgroundPriority::Normal, "normal"},
                                                  {BackgroundPriority::High, "high"}};
  return table;
}

// These words are capitalised, unlike those of the other enumerations here. Keep them so: folder
// records already written hold this spelling.
const cj::Enum<IndexStatus>& json_table(cj::Tag<IndexStatus>) {
  static const cj::Enum<IndexStatus> table{{IndexStatus::Pending, "Pending"},
                                           {IndexStatus::InProgress, "InProgress"},
                                           {IndexStatus::Completed, "Completed"},
                                           {IndexStatus::Failed, "Failed"}};
  return table;
}

// The words run together without separators: Gpt4oVision is stored as "gpt4ovision", not
// "gpt4o_vision". A misspelt word is an error, not a silent fall back to "none".
const cj::Enum<ImageCaptioningProvider>& json_table(cj::Tag<ImageCaptioningProvider>) {
  static const cj::Enum<ImageCaptioningProvider> table{
      {ImageCaptioningProvider::None, "none"},
      {ImageCaptioningProvider::Mobilenet, "mobilenet"},
      {ImageCaptioningProvider::Gpt4oVision, "gpt4ovision"},
      {ImageCaptioningProvider::Phi3Vision, "phi3vision"}};
  return table;
}

// Used by both `file_edits` and `shell_exec` in ToolPermissionsConfig, so a change of words
// affects the two alike.
const cj::Enum<ToolPermissionMode>& json_table(cj::Tag<ToolPermissionMode>) {
  static const cj::Enum<ToolPermissionMode> table{{ToolPermissionMode::Block, "block"},
                                                  {ToolPermissionMode::Ask, "ask"},
                                                  {ToolPermissionMode::Allow, "allow"}};
  return table;
}

// Shared by local folders and synced OneDrive folders. An empty object reads and gives empty
// exclusion lists, with the allowed extensions and the size limit unset. The optional members keep
// "not set" apart from an empty list or 0.
const cj::Record<FolderFilterConfig>& json_table(cj::Tag<FolderFilterConfig>) {
  using T = FolderFilterConfig;
  static const auto table = cj::Record<T>("FolderFilterConfig")
                                .optional("allowed_extensions", &T::allowed_extensions)
                                .defaulted("excluded_extensions", &T::excluded_extensions)
                                .optional("max_file_size_mb", &T::max_file_size_mb)
                                .defaulted("excluded_patterns", &T::excluded_patterns);
  return table;
}

// An unset `owner_email` is left out of the written entry instead of appearing as null. The flags
// are required, so an entry has to say whether its calendar is enabled.
const cj::Record<CalendarSelection>& json_table(cj::Tag<CalendarSelection>) {
  using T = CalendarSelection;
  static const auto table = cj::Record<T>("CalendarSelection")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .required("is_enabled", &T::is_enabled)
                                .required("is_shared", &T::is_shared)
                                .optional("owner_email", &T::owner_email, cj::skip_if_absent());
  return table;
}

// In a lenient read the calendars are tried singly. If the first one does not read, it is reported
// as "integrations.calendar_sync.enabled_calendars[0]" and the others stay.
const cj::Record<CalendarSyncConfig>& json_table(cj::Tag<CalendarSyncConfig>) {
  using T = CalendarSyncConfig;
  static const auto table =
      cj::Record<T>("CalendarSyncConfig").defaulted("enabled_calendars", &T::enabled_calendars);
  return table;
}

// Missing keys take the initializers in integrations.h: an object that holds just a `history_days`
// of 30 reads with chats and channels included, files excluded and an interval of 0.
const cj::Record<TeamsSyncConfig>& json_table(cj::Tag<TeamsSyncConfig>) {
  using T = TeamsSyncConfig;
  static const auto table = cj::Record<T>("TeamsSyncConfig")
                                .defaulted("include_chats", &T::include_chats)
                                .defaulted("include_channels", &T::include_channels)
                                .defaulted("include_files", &T::include_files)
                                .defaulted("history_days", &T::history_days)
                                .defaulted("sync_interval_minutes", &T::sync_interval_minutes);
  return table;
}

// With `include_sent` set to false and nothing else, the record reads with the inbox included,
// drafts and archive excluded, and 15 days of history.
const cj::Record<EmailSyncConfig>& json_table(cj::Tag<EmailSyncConfig>) {
  using T = EmailSyncConfig;
  static const auto table = cj::Record<T>("EmailSyncConfig")
                                .defaulted("history_days", &T::history_days)
                                .defaulted("sync_interval_minutes", &T::sync_interval_minutes)
                                .defaulted("include_inbox", &T::include_inbox)
                                .defaulted("include_sent", &T::include_sent)
                                .defaulted("include_drafts", &T::include_drafts)
                                .defaulted("include_archive", &T::include_archive);
  return table;
}

// A missing `enabled_notebook_ids` reads as an empty list, so "no key" and "no notebooks listed"
// cannot be told apart after reading.
const cj::Record<OneNoteSyncConfig>& json_table(cj::Tag<OneNoteSyncConfig>) {
  using T = OneNoteSyncConfig;
  static const auto table = cj::Record<T>("OneNoteSyncConfig")
                                .defaulted("history_days", &T::history_days)
                                .defaulted("sync_interval_minutes", &T::sync_interval_minutes)
                                .defaulted("include_shared", &T::include_shared)
                                .defaulted("include_images", &T::include_images)
                                .defaulted("include_attachments", &T::include_attachments)
                                .defaulted("enabled_notebook_ids", &T::enabled_notebook_ids);
  return table;
}

// The three identifying strings are required. An entry that holds just those is enabled and has an
// empty filter, because both defaults come from the struct.
const cj::Record<OneDriveSyncedFolder>& json_table(cj::Tag<OneDriveSyncedFolder>) {
  using T = OneDriveSyncedFolder;
  static const auto table = cj::Record<T>("OneDriveSyncedFolder")
                                .required("id", &T::id)
                                .required("path", &T::path)
                                .required("name", &T::name)
                                .defaulted("is_enabled", &T::is_enabled)
                                .defaulted("filters", &T::filters);
  return table;
}

// An empty object gives a limit of 50 and no synced folders. An unreadable folder costs that
// folder alone in a lenient read, since list elements are tried one by one.
const cj::Record<OneDriveSyncConfig>& json_table(cj::Tag<OneDriveSyncConfig>) {
  using T = OneDriveSyncConfig;
  static const auto table = cj::Record<T>("OneDriveSyncConfig")
                                .defaulted("max_file_size_mb", &T::max_file_size_mb)
                                .defaulted("synced_folders", &T::synced_folders)
                                .defaulted("sync_interval_minutes", &T::sync_interval_minutes);
  return table;
}

// Nothing is required, so an empty object reads with the switches off and each nested record at
// its own defaults. The sync times are left out of the written record while unset, so a missing
// key stands for "no completed sync" and no placeholder is stored. The nested records go through
// their own tables, and an error inside one makes a strict read of the whole section fail.
const cj::Record<IntegrationsConfig>& json_table(cj::Tag<IntegrationsConfig>) {
  using T = IntegrationsConfig;
  static const auto table = cj::Record<T>("IntegrationsConfig")
                                .defaulted("onedrive_enabled", &T::onedrive_enabled)
                                .defaulted("sharepoint_enabled", &T::sharepoint_enabled)
                                .defaulted("teams_enabled", &T::teams_enabled)
                                .defaulted("outlook_enabled", &T::outlook_enabled)
                                .defaulted("onenote_enabled", &T::onenote_enabled)
                                .defaulted("calendar_enabled", &T::calendar_enabled)
                                .optional("onedrive_last_sync", &T::onedrive_last_sync, cj::skip_if_absent())
                                .optional("sharepoint_last_sync", &T::sharepoint_last_sync, cj::skip_if_absent())
                                .optional("teams_last_sync", &T::teams_last_sync, cj::skip_if_absent())
                                .optional("outlook_last_sync", &T::outlook_last_sync, cj::skip_if_absent())
                                .optional("onenote_last_sync", &T::onenote_last_sync, cj::skip_if_absent())
                                .optional("calendar_last_sync", &T::calendar_last_sync, cj::skip_if_absent())
                                .defaulted("calendar_sync", &T::calendar_sync)
                                .defaulted("teams_sync", &T::teams_sync)
                                .defaulted("email_sync", &T::email_sync)
                                .defaulted("onenote_sync", &T::onenote_sync)
                                .defaulted("onedrive_sync", &T::onedrive_sync);
  return table;
}

// `index_status` has to be one of the IndexStatus words. A folder with an unknown word does not
// read, and a lenient read drops the entire folder, path included, and reports for example
// "folders[1]". The two optional members do not use `skip_if_absent`, unlike the sync times of the
// integrations.
const cj::Record<FolderConfig>& json_table(cj::Tag<FolderConfig>) {
  using T = FolderConfig;
  static const auto table = cj::Record<T>("FolderConfig")
                                .required("path", &T::path)
                                .required("name", &T::name)
                                .required("is_onedrive", &T::is_onedrive)
                                .required("index_status", &T::index_status)
                                .optional("last_indexed", &T::last_indexed)
                                .optional("file_count", &T::file_count)
                                .defaulted("filters", &T::filters);
  return table;
}

// Both members are required, so an object with just a theme fails the strict read. The lenient
// reader lays it over the written defaults instead, which keeps the theme and takes the default
// font size.
const cj::Record<AppearanceConfig>& json_table(cj::Tag<AppearanceConfig>) {
  using T = AppearanceConfig;
  static const auto table = cj::Record<T>("AppearanceConfig")
                                .required("theme", &T::theme)
                                .required("font_size", &T::font_size);
  return table;
}

// Being required, the telemetry choice has to be stated for a strict read. In a lenient read a
// missing key takes the default and is not listed among the bad fields, because the file's own
// members are the ones examined.
const cj::Record<PrivacyConfig>& json_table(cj::Tag<PrivacyConfig>) {
  using T = PrivacyConfig;
  static const auto table =
      cj::Record<T>("PrivacyConfig").required("telemetry_enabled", &T::telemetry_enabled);
  return table;
}

// The first four members are required and the image and timeout settings may be left out. An
// unknown captioning word fails the strict read of the whole configuration; the lenient one
// replaces that single member with its default and reports "rag.image_captioning_provider".
const cj::Record<RagConfig>& json_table(cj::Tag<RagConfig>) {
  using T = RagConfig;
  static const auto table = cj::Record<T>("RagConfig")
                                .required("enabled", &T::enabled)
                                .required("hybrid_search", &T::hybrid_search)
                                .required("max_results", &T::max_results)
                                .required("embeddings_ready", &T::embeddings_ready)
                                .defaulted("advanced_image_search", &T::advanced_image_search)
                                .defaulted("image_captioning_provider", &T::image_captioning_provider)
                                .defaulted("embedding_timeout_secs", &T::embedding_timeout_secs);
  return table;
}

// The table converts values but sets no range. The finite check on `tts_speed` happens afterwards
// in config_json.cpp, so a read that bypasses read_json and read_json_text also bypasses the
// check. The `speech_key` and `speech_region` here are written out as held; the removal on writing
// applies to the similarly named members of `api_endpoints`.
const cj::Record<VoiceConfig>& json_table(cj::Tag<VoiceConfig>) {
  using T = VoiceConfig;
  static const auto table = cj::Record<T>("VoiceConfig")
                                .defaulted("enabled", &T::enabled)
                                .defaulted("stt_language", &T::stt_language)
                                .defaulted("tts_voice", &T::tts_voice)
                                .defaulted("tts_speed", &T::tts_speed)
                                .defaulted("speech_region", &T::speech_region)
                                .defaulted("speech_key", &T::speech_key);
  return table;
}

// The two optional flags have three states (unset, false and true) and are left out of the written
// record while unset, so a record without them is written back without them. The table does not
// reconcile them with the modes: a record may hold `block_file_edits` and `file_edits` together,
// and both are read as they stand.
const cj::Record<ToolPermissionsConfig>& json_table(cj::Tag<ToolPermissionsConfig>) {
  using T = ToolPermissionsConfig;
  static const auto table = cj::Record<T>("ToolPermissionsConfig")
                                .optional("block_file_edits", &T::block_file_edits, cj::skip_if_absent())
                                .optional("block_shell_exec", &T::block_shell_exec, cj::skip_if_absent())
                                .defaulted("file_edits", &T::file_edits)
                                .defaulted("shell_exec", &T::shell_exec)
                                .defaulted("block_sub_agents", &T::block_sub_agents);
  return table;
}

}  // namespace velmor::config
