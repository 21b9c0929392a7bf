#include "state/core_services.h"

#include "auth/token_manager.h"
#include "config/markers.h"
#include "config/secret_fields.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"
#include "secrets/secret_store.h"
#include "store/queries.h"
#include "store/schema.h"
#include "store/sqlite/file_checks.h"
#include "store/sqlite/store.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <system_error>
#include <tuple>

namespace velmor::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartup = "startup";
constexpr std::chrono::milliseconds kFirstOpenBusyTime{2000};

std::string folder_prefix(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder == "/" ? folder : folder + "/";
}

// The configuration, or the defaults when it cannot be read. What had to be
// set aside is told to the user in the window.
config::AppConfig load_or_set_aside(secrets::SecretStore& secrets, std::vector<std::string>& notices) {
  config::LoadReport report;
  auto loaded = config::AppConfig::load(secrets, &report);
  if (loaded.ok()) {
    if (!report.bad_fields.empty()) notices.push_back(mended_config_notice(report));
    return std::move(loaded).value();
  }
  auto file = config::config_file_path();
  if (!file.ok()) return config::AppConfig::default_config();
  std::error_code ec;
  if (fs::exists(*file, ec)) {
    auto moved = set_aside_unreadable_config(*file);
    if (moved.ok()) {
      logger::warn(kStartup, fmt::format("config.json could not be read ({}); kept as {}, starting with defaults",
                                         loaded.error().full_message(), moved->string()));
      notices.push_back(set_aside_config_notice(*moved));
    } else {
      logger::warn(kStartup, fmt::format("config.json could not be read ({}) nor moved aside: {}",
                                         loaded.error().full_message(), moved.error().full_message()));
      notices.push_back("No se pudo leer la configuración (config.json) ni guardarla aparte; "
                        "se usan los valores predeterminados.");
    }
  }
  // The keys in the keyring belong to the file set aside: the defaults must
  // not take them for removed entries.
  return config::AppConfig::defaults_for(*file, secrets);
}

// Step 1, with the keyring told apart: keys it could not give look empty, so
// the user hears why instead of meeting a model without its key.
config::AppConfig load_configuration(secrets::SecretStore& secrets, std::vector<std::string>& notices) {
  config::AppConfig loaded = load_or_set_aside(secrets, notices);
  if (config::secrets_left_unread()) notices.push_back(std::string(kKeyringUnavailableNotice));
  return loaded;
}

// Step 4: the paste cache starts empty.
void empty_paste_cache(const fs::path& data_dir) {
  const fs::path cache = data_dir / core::kChatPasteCacheDir;
  std::error_code ec;
  fs::remove_all(cache, ec);
  ec.clear();
  auto made = core::make_private_tree(cache);
  if (!made.ok()) logger::warn(kStartup, fmt::format("Failed to recreate chat_paste_cache: {}", made.error().full_message()));
  else logger::info(kStartup, "Cleared chat_paste_cache");
}

// Step 9: orphaned rows out, folder counts and statuses refreshed.
void check_indexed_files(config::AppConfig& configuration, const store::Store& store, secrets::SecretStore& secrets) {
  std::cout << "Running consistency check on indexed files..." << std::endl;
  logger::info(kStartup, "Running consistency check on indexed files");

  std::vector<std::string> folders;
  for (const config::FolderConfig& f : configuration.folders) folders.push_back(f.path);
  auto removed = store::cleanup_files_outside_folders(store, folders, configuration.individual_files);
  if (removed.ok() && !removed->empty()) {
    logger::info(kStartup, fmt::format("Cleaned up {} orphaned files from database", removed->size()));
  }

  auto counts = count_files_per_root(store, configuration.folders);
  if (!counts.ok()) return;
  apply_folder_counts(configuration.folders, *counts);
  (void)configuration.save(secrets);
}

// A file that names what the last full check found: the database is set
// aside at the next start, as one found damaged then would be.
fs::path check_failed_marker(const fs::path& db_path) { return fs::path(db_path.string() + ".check-failed"); }

// What the start reads before it opens the pool; nothing here writes.
core::Status check_before_opening(const fs::path& db_path, bool data_expected) {
  std::error_code ec;
  if (fs::exists(check_failed_marker(db_path), ec)) {
    std::ifstream in(check_failed_marker(db_path));
    std::string cause((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return core::Error("quick_check at the last run: " + (cause.empty() ? std::string("not ok") : cause),
                       core::ErrorKind::Parse)
        .with_payload(store::DatabaseDamaged{});
  }
  return store::check_database_files(db_path, data_expected);
}

// The opened pool, before its schema is touched.
core::Result<std::shared_ptr<store::Store>> open_pool(const fs::path& db_path) {
  core::Status available = store::check_database_writable(db_path, kFirstOpenBusyTime);
  if (!available.ok()) return std::move(available).error();
  store::StoreOptions options;
  options.narrow_file_modes = false;
  auto opened = store::Store::open(db_path, std::move(options));
  if (!opened.ok()) return std::move(opened).error();
  return std::make_shared<store::Store>(std::move(opened).value());
}

// Opened with its schema in place. What this reads does not grow with the
// database (the header, the WAL state, the schema); the full check of every
// page runs behind the window (check_database_pages). Each failure carries
// the start's own words for its step: an open that failed, or a schema that
// could not be brought up to date; the step's payload keeps whether the
// cause was damage, read before the payload replaces the store's own.
core::Result<std::shared_ptr<store::Store>> open_checked_store(const fs::path& db_path, bool data_expected) {
  const auto failed = [](core::Error e, const char* words, CoreServicesStep step) {
    const bool damaged = store::is_database_damage(e);
    return std::move(e).context(words).with_payload(CoreServicesFailure{step, damaged});
  };
  const auto opening = [&](core::Error e) {
    return failed(std::move(e), "Failed to create database", CoreServicesStep::OpenDatabase);
  };
  const auto updating = [&](core::Error e) {
    return failed(std::move(e), "Failed to initialize database", CoreServicesStep::UpdateSchema);
  };
  if (auto checked = check_before_opening(db_path, data_expected); !checked.ok())
    return opening(std::move(checked).error());
  // Before anything writes: a refused file stays as it was.
  if (auto schema = store::create_schema_before_opening(db_path, kFirstOpenBusyTime); !schema.ok())
    return updating(std::move(schema).error());
  auto store = open_pool(db_path);
  if (!store.ok()) return opening(std::move(store).error());
  if (auto schema = store::create_schema(**store); !schema.ok()) return updating(std::move(schema).error());
  // Taken: owner-only from now on, whatever mode another program left.
  store::make_database_files_private(db_path);
  return store;
}

// A damaged or unopenable database is moved aside with its journal files and
// the start goes on with a fresh one; the user is told where the old one is.
core::Result<std::shared_ptr<store::Store>> open_store_or_set_aside(const fs::path& db_path,
                                                                    std::vector<std::string>& notices) {
  // An empty file where an earlier run kept its data is damage, not a new
  // database.
  const bool data_expected = config::is_setup_complete();
  auto store = open_checked_store(db_path, data_expected);
  if (store.ok()) return store;
  const std::string cause = store.error().full_message();
  const auto* failure = store.error().payload<CoreServicesFailure>();
  if (failure == nullptr || !failure->database_damaged) {
    // The start stops here; the log keeps the cause the dialog summarises.
    logger::error(kStartup, fmt::format("velmor.db could not be opened: {}", cause));
    return store;
  }
  auto kept = set_aside_damaged_database(db_path);
  if (!kept.ok()) {
    logger::error(kStartup, fmt::format("velmor.db is damaged ({}) and could not be moved aside: {}", cause,
                                        kept.error().full_message()));
    return std::move(store).error();
  }
  logger::error(kStartup, fmt::format("velmor.db is damaged ({}); kept as {}, starting with a fresh database", cause,
                                      kept->string()));
  notices.push_back(damaged_database_notice(*kept));
  std::error_code ec;
  fs::remove(check_failed_marker(db_path), ec);
  return open_checked_store(db_path, false);
}

}  // namespace

std::string damaged_database_notice(const fs::path& kept_as) {
  return fmt::format("La base de datos (velmor.db) estaba dañada y no se pudo abrir. Se guardó aparte como «{}» en "
                     "{} y se empezó con una base de datos nueva: los archivos se volverán a indexar.",
                     kept_as.filename().string(), kept_as.parent_path().string());
}

std::string damage_found_notice() {
  return "La comprobación de la base de datos (velmor.db) ha encontrado daños. Velmor la guardará aparte y "
         "empezará con una base de datos nueva la próxima vez que se abra: los archivos se volverán a indexar. "
         "Cierra y vuelve a abrir Velmor cuando puedas.";
}

core::Status check_database_pages(const store::Store& store, const fs::path& db_path) {
  // Every page is read: through the connection's map they would all stay
  // resident in the program for as long as the connection lives.
  using CheckRows = std::vector<std::tuple<std::string>>;
  core::Result<CheckRows> check = [&]() -> core::Result<CheckRows> {
    VELMOR_ASSIGN_OR_RETURN(store::PooledConnection conn, store.acquire());
    VELMOR_TRY(conn.execute("PRAGMA mmap_size = 0"));
    auto answer = conn.fetch_all<std::tuple<std::string>>("PRAGMA quick_check", {});
    VELMOR_TRY(conn.execute(fmt::format("PRAGMA mmap_size = {}", store::kMmapSizeBytes)));
    return answer;
  }();
  std::string cause;
  if (!check.ok()) {
    // Only SQLite's word that the file is damaged counts: a busy or closing
    // database is no damage.
    if (!store::is_database_damage(check.error())) return std::move(check).error().context("quick_check");
    cause = check.error().full_message();
  } else if (check->empty() || std::get<0>(check->front()) != "ok") {
    cause = check->empty() ? std::string("no answer") : std::get<0>(check->front());
  } else {
    return core::ok();
  }
  logger::error(kStartup, fmt::format("velmor.db failed its full check ({}); it is set aside at the next start", cause));
  std::ofstream(check_failed_marker(db_path)) << cause;
  return core::Error("quick_check: " + cause, core::ErrorKind::Parse);
}

core::Result<fs::path> set_aside_damaged_database(const fs::path& db_path) {
  const fs::path target = config::unused_aside_path(db_path);
  std::error_code ec;
  fs::rename(db_path, target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::Error(fmt::format("Failed to move {} aside: {}", db_path.string(), ec.message()), core::ErrorKind::Io);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path journal = db_path;
    journal += suffix;
    fs::path journal_target = target;
    journal_target += suffix;
    ec.clear();
    if (fs::symlink_status(journal, ec).type() == fs::file_type::not_found) continue;
    fs::rename(journal, journal_target, ec);
    if (ec) logger::warn(kStartup, fmt::format("Failed to move {} aside: {}", journal.string(), ec.message()));
  }
  return target;
}

std::string set_aside_config_notice(const fs::path& kept_as) {
  return fmt::format("No se pudo leer la configuración (config.json). Se guardó aparte como «{}» y se usan "
                     "los valores predeterminados.",
                     kept_as.filename().string());
}

std::string mended_config_notice(const config::LoadReport& report) {
  std::string fields;
  for (const std::string& f : report.bad_fields) fields += (fields.empty() ? "" : ", ") + f;
  std::string text = fmt::format(
      "Algunos ajustes de config.json no se pudieron leer y volvieron a su valor predeterminado: {}.", fields);
  if (report.set_aside) {
    text += fmt::format(" El archivo original se guardó aparte como «{}».", report.set_aside->filename().string());
  }
  return text;
}

core::Result<fs::path> set_aside_unreadable_config(const fs::path& file) {
  const fs::path target = config::unused_aside_path(file);
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) return core::Error(fmt::format("Failed to move {} aside: {}", file.string(), ec.message()), core::ErrorKind::Io);
  return target;
}

core::Result<std::vector<FolderCount>> count_files_per_root(const store::Executor& db,
                                                            const std::vector<config::FolderConfig>& folders) {
  // The most specific folder wins for a file under two nested ones.
  std::vector<const config::FolderConfig*> ordered;
  for (const config::FolderConfig& f : folders) ordered.push_back(&f);
  std::stable_sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) {
    return folder_prefix(a->path).size() > folder_prefix(b->path).size();
  });

  std::string root = "CASE WHEN onedrive_root IS NOT NULL THEN onedrive_root";
  store::Params params;
  for (const config::FolderConfig* f : ordered) {
    root += " WHEN substr(path, 1, length(?)) = ? THEN ?";
    const std::string prefix = folder_prefix(f->path);
    params.insert(params.end(), {store::Value(prefix), store::Value(prefix), store::Value(f->path)});
  }
  root += " ELSE NULL END";
  const std::string sql = fmt::format(
      "SELECT root_folder, COUNT(*) AS file_count FROM (SELECT {} AS root_folder FROM files) "
      "WHERE root_folder IS NOT NULL GROUP BY root_folder",
      root);
  VELMOR_ASSIGN_OR_RETURN(auto rows, (db.fetch_all<std::tuple<std::string, std::int64_t>>(sql, params)));
  std::vector<FolderCount> out;
  for (auto& [folder, count] : rows) out.push_back({std::move(folder), count});
  return out;
}

void apply_folder_counts(std::vector<config::FolderConfig>& folders, const std::vector<FolderCount>& counts) {
  for (config::FolderConfig& f : folders) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const FolderCount& c) { return c.root_folder == f.path; });
    f.file_count = it != counts.end() ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->file_count))
                                      : std::nullopt;
    if (f.index_status == config::IndexStatus::InProgress) continue;
    f.index_status = f.file_count && *f.file_count > 0 ? config::IndexStatus::Completed : config::IndexStatus::Pending;
  }
}

core::Result<CoreServices> init_core_services(secrets::SecretStore& secrets) {
  CoreServices services;
  if (auto file = config::config_file_path(); file.ok()) config::remove_interrupted_save(*file);
  services.configuration = load_configuration(secrets, services.notices);

  auto data_dir = core::resolve_app_data_dir();
  if (!data_dir.ok())
    return data_dir.error().context("Failed to get data dir").with_payload(CoreServicesFailure{CoreServicesStep::FindDataDir});
  // Owner-only, including what earlier versions left readable to others;
  // the database's files only once the start takes them (a refused one is
  // left as it was).
  if (auto made = core::make_private_tree(*data_dir, core::database_files(*data_dir)); !made.ok())
    return made.error().context("Failed to create data dir").with_payload(CoreServicesFailure{CoreServicesStep::MakeDataDir});

  empty_paste_cache(*data_dir);

  const fs::path db_path = *data_dir / core::kDatabaseFile;
  std::cout << "Database path: " << db_path.string() << std::endl;
  // A database held by another process ends the start in seconds, not after
  // the pool's long busy wait; a damaged one is set aside.
  auto opened = open_store_or_set_aside(db_path, services.notices);
  if (!opened.ok()) return std::move(opened).error();
  std::shared_ptr<store::Store> store = std::move(opened).value();
  services.store = store;

  check_indexed_files(services.configuration, *store, secrets);

  services.azure_client = llm_client::create_azure_client(llm_client::azure_provider_config("", ""), "");
  services.client_slot = std::make_shared<llm_client::ActiveClientSlot>();
  services.model_ready = std::make_shared<ModelReadySignal>();

  logger::info(auth::kTokenLogModule,
               fmt::format("Creating TokenManager with {}s refresh buffer", auth::kRefreshBufferSeconds));
  services.token_manager = std::make_shared<auth::TokenManager>(auth::kRefreshBufferSeconds);
  return services;
}

core::Result<CoreServices> run_core_services_step(secrets::SecretStore& secrets) {
  try {
    auto services = init_core_services(secrets);
    if (!services.ok())
      std::cerr << "Failed to initialize application: " << services.error().full_message() << std::endl;
    return services;
  } catch (...) {
    std::cerr << "Panic occurred during initialization" << std::endl;
  }
  return core::Error("Panic occurred during initialization");
}

}  // namespace velmor::state
