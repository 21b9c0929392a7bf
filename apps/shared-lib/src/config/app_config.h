#pragma once
// The persisted configuration `config.json` in the data directory, read and
// written whole. Secret members live in the secret store, not in the file.

#include "config/advanced.h"
#include "config/integrations.h"
#include "config/models.h"
#include "config/sections.h"
#include "config/styles.h"
#include "config/tool_permissions.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmor::secrets {
class SecretStore;
}

namespace velmor::config {

// Back-end addresses (build settings). Loading replaces the development
// address with the default one.
std::string_view default_backend_url();
std::string_view development_backend_url();

std::vector<std::string> default_ignored_extensions();

// What a load had to mend: the members of the file that could not be read
// (they took their defaults) and where the file as it was was kept.
struct LoadReport {
  std::vector<std::string> bad_fields;
  std::optional<std::filesystem::path> set_aside;
};

struct AppConfig {
  std::vector<FolderConfig> folders;
  std::vector<std::string> individual_files;
  AppearanceConfig appearance;
  PrivacyConfig privacy;
  RagConfig rag;
  BackgroundPriority background_priority = BackgroundPriority::Normal;
  AdvancedConfig advanced = AdvancedConfig::default_config();
  IntegrationsConfig integrations;
  bool auto_generate_embeddings = true;
  uint32_t max_file_size_mb = 50;
  bool include_hidden_files = false;
  std::vector<std::string> ignored_extensions = default_ignored_extensions();
  bool auto_indexing_enabled = true;
  AIModelsConfig ai_models = default_ai_models_config();
  AIStylesConfig ai_styles;
  bool developer_mode = false;
  VoiceConfig voice;
  ToolPermissionsConfig tool_permissions;
  std::string backend_url{default_backend_url()};
  std::optional<int64_t> survey_last_shown_at;

  static AppConfig default_config();

  // The defaults to use for `file` when it is missing or cannot be read: the
  // secret members take what the store still holds for them, and nothing the
  // store holds is taken for a removed entry by the next save.
  static AppConfig defaults_for(const std::filesystem::path& file, secrets::SecretStore& store);

  // Reads `config.json` (writing the defaults when there is none), fills the
  // secret members from the store and applies the load-time migrations.
  // A member that cannot be read takes its default (logged, listed in
  // `report`, the file kept aside as it was); only a file that is not a JSON
  // object fails.
  static core::Result<AppConfig> load(secrets::SecretStore& store, LoadReport* report = nullptr);
  static core::Result<AppConfig> load_from(const std::filesystem::path& file,
                                           secrets::SecretStore& store, LoadReport* report = nullptr);

  // Puts the secret members into the store and writes the whole record,
  // with those members blanked, to `config.json` (owner-only, replaced
  // atomically: temporary file, fsync, rename). Callers serialise saves
  // under the configuration lock.
  core::Status save(secrets::SecretStore& store) const;
  core::Status save_to(const std::filesystem::path& file, secrets::SecretStore& store) const;

  // Puts into the store, ahead of a save and outside the configuration lock,
  // the secret members whose value the store is not known to hold (new or
  // changed keys). The store may have to ask the user (a keyring to create or
  // unlock) and that may take minutes: the save that follows then finds the
  // values stored and no reader waits on the lock meanwhile. Fails, as the
  // save would, when a new value cannot be stored.
  core::Status store_new_secrets(secrets::SecretStore& store) const;
  core::Status store_new_secrets_for(const std::filesystem::path& file, secrets::SecretStore& store) const;

  bool operator==(const AppConfig&) const = default;
};

// A free name beside `file` for keeping it aside: "<file>.broken-<unix seconds>",
// with "-2", "-3", ... when taken.
std::filesystem::path unused_aside_path(const std::filesystem::path& file);

// Removes the temporary file a save interrupted before its rename left beside
// `file` (a regular file only; a link or anything else is left alone). For
// the start, before any save can be under way.
void remove_interrupted_save(const std::filesystem::path& file);

// `config.json` in the data directory; creates nothing.
core::Result<std::filesystem::path> config_file_path();

// For tests only: runs `hook` in every save after the new text is on disk and
// before it replaces the file (a crash there must leave the old file whole).
void set_before_config_rename_hook_for_tests(std::function<void()> hook);

// The signed-in user's saved address (the ".user_email" marker), trimmed.
std::optional<std::string> load_saved_user_email();

}  // namespace velmor::config
