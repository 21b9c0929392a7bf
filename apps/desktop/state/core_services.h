#pragma once
// The first services of every start: the configuration, the data directory,
// the database with its schema, the consistency pass over the indexed
// folders, the base Azure OpenAI client, the model-client slot with its
// ready signal, and the Microsoft token holder.

#include "config/app_config.h"
#include "core/result.h"
#include "llm_client/llm_client.h"
#include "state/app_state.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Store;
class Executor;
}
namespace velmor::secrets {
class SecretStore;
}
namespace velmor::auth {
class TokenManager;
}

namespace velmor::state {

struct CoreServices {
  // As loaded, with the folder statistics applied.
  config::AppConfig configuration;
  std::shared_ptr<store::Store> store;
  // Empty endpoint and key, the kind's default API version.
  llm_client::LlmClientPtr azure_client;
  std::shared_ptr<auth::TokenManager> token_manager;
  // Empty until the model restore fills it.
  std::shared_ptr<llm_client::ActiveClientSlot> client_slot;
  std::shared_ptr<ModelReadySignal> model_ready;
  // For the user, in the window: a configuration that was set aside or mended.
  std::vector<std::string> notices;
};

// Loads the configuration (defaults when it cannot be read), prepares the
// data directory, opens the database and brings its schema up to date,
// drops file rows outside the configured folders, refreshes the folders'
// counts and statuses, and builds the remaining handles. Fails with "Failed
// to get data dir: {}", "Failed to create data dir: {}", "Failed to create
// database: {}" or "Failed to initialize database: {}"; everything else is
// tolerated.
core::Result<CoreServices> init_core_services(secrets::SecretStore& secrets);

// A `config.json` that exists but cannot be read is moved aside (to
// "config.json.broken-<unix seconds>") before anything is saved over it,
// so the defaults held in memory never destroy the user's settings. Answers
// where it went.
core::Result<std::filesystem::path> set_aside_unreadable_config(const std::filesystem::path& file);

// Moves a damaged database to "<name>.broken-<time>" with its -wal, -shm and
// -journal files beside it; answers the new path of the database file.
core::Result<std::filesystem::path> set_aside_damaged_database(const std::filesystem::path& db_path);

// What the window tells the user when the database was set aside.
std::string damaged_database_notice(const std::filesystem::path& kept_as);

// The full check of every page, which the start leaves to run behind the
// window. A damaged database is logged and marked, so the next start sets it
// aside with damaged_database_notice; answers an error (Parse) then, and for
// a check that could not run, without marking.
core::Status check_database_pages(const store::Store& store, const std::filesystem::path& db_path);
// What the window tells the user when that check found damage.
std::string damage_found_notice();

// The window's texts for a config.json moved aside whole, and for one whose
// unreadable members took their defaults.
std::string set_aside_config_notice(const std::filesystem::path& kept_as);
std::string mended_config_notice(const config::LoadReport& report);
// The window's text when the keyring could not give the saved keys.
inline constexpr std::string_view kKeyringUnavailableNotice =
    "El llavero del sistema no está disponible: las claves guardadas (de los modelos, el PIN y la voz) no se "
    "pudieron leer y no se pueden guardar claves nuevas. Los demás ajustes funcionan con normalidad; "
    "desbloquea el llavero y vuelve a abrir Velmor para usarlas.";

struct FolderCount {
  std::string root_folder;
  std::int64_t file_count = 0;
};

// Rows of `files` per root folder in one grouped query: a row's root is its
// `onedrive_root` when set, else the most specific configured folder it lies
// under (whole path segments). Rows under no folder are not counted.
core::Result<std::vector<FolderCount>> count_files_per_root(const store::Executor& db,
                                                            const std::vector<config::FolderConfig>& folders);

// Sets each folder's count (none without a group) and, unless it is being
// indexed, its status: Completed with files, else Pending.
void apply_folder_counts(std::vector<config::FolderConfig>& folders, const std::vector<FolderCount>& counts);

// The step of the core services that failed: the payload of their error.
enum class CoreServicesStep { FindDataDir, MakeDataDir, OpenDatabase, UpdateSchema };
struct CoreServicesFailure {
  CoreServicesStep step;
  // The database's file is not a sound database (store::is_database_damage):
  // the start sets it aside instead of stopping.
  bool database_damaged = false;
};

// The setup hook's core-services step: answers the services, or prints
// "Failed to initialize application: {}" (or, for a crash inside,
// "Panic occurred during initialization") to standard error and answers
// the error: the start then ends with status 1.
core::Result<CoreServices> run_core_services_step(secrets::SecretStore& secrets);

}  // namespace velmor::state
