#include "setup/startup.h"
#include "core/process.h"

#include "graph_client/token_slot.h"
#include "mcp_servers/internal/integrations/integrations_server.h"
#include "setup/sync_trigger.h"

#include "auth/settings.h"
#include "auth/sign_in.h"
#include "sync_v2/onedrive/onedrive_provider.h"
#include "sync_v2/onenote/onenote_provider.h"
#include "sync_v2/teams/provider.h"
#include "auth/token_manager.h"
#include "calendar/account_guard.h"
#include "calendar/graph_cache.h"
#include "calendar/rate_limiter.h"
#include "config/app_config.h"
#include "core/cpus.h"
#include "core/task_pool.h"
#include "embeddings/embedding_generator.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/videogen/tool_progress.h"
#include "mcp_servers/internal/websearch/websearch_server.h"
#include "mcp_servers/external/server_manager.h"
#include "mcp_servers/internal/router.h"
#include "plugin_manager/plugin_actions.h"
#include "plugin_manager/plugin_manager.h"
#include "remote_config/refresh.h"
#include "remote_config/remote_config.h"
#include "search/hybrid_search.h"
#include "search/llm_reranker.h"
#include "secrets/secret_store.h"
#include "settings/advanced_service.h"
#include "shell/exit_rules.h"
#include "shell/picked_paths.h"
#include "shell/startup_failure.h"
#include "shell/startup_marks.h"
#include "core/paths.h"
#include "state/model_restore.h"
#include "store/sqlite/store.h"
#include "store/view_manager.h"
#include "sync_v2/email/provider.h"
#include "telemetry/telemetry_client.h"
#include "config/markers.h"
#include "download_manager/local_models.h"
#include "embeddings/embeddings_manager.h"
#include "setup/local_models_setup.h"
#include "task_manager/task_manager.h"
#include "watcher/files_indexing.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace velmor::setup {
namespace {

// The files the tools wrote, one path a line, in the data directory.
constexpr const char* kToolWrittenFilesName = "tool_written_files.txt";

// The start goes on whatever happens to the view.
void init_visible_files_view(store::ViewManager& views) {
  try {
    logger::info("startup", "Initializing VisibleIndexedFiles view...");
    auto held = views.hold();
    auto count = views.ensure_view();
    if (count.ok()) {
      logger::info("startup", fmt::format("VisibleIndexedFiles view initialized with {} files", *count));
      std::cout << "VisibleIndexedFiles view initialized with " << *count << " files" << std::endl;
    } else {
      logger::error("startup", "Failed to initialize VisibleIndexedFiles view: " + count.error().full_message());
      std::cerr << "Failed to initialize VisibleIndexedFiles view: " << count.error().full_message() << std::endl;
    }
  } catch (...) {
    std::cerr << "Warning: Failed to initialize view due to panic, continuing..." << std::endl;
  }
}

}  // namespace

core::Result<state::CoreServices> start_core_services(secrets::SecretStore& secrets,
                                                      const std::function<void(const std::string&)>& start_failed) {
  auto services = state::run_core_services_step(secrets);
  if (services.ok()) return services;
  std::cout.flush();
  std::cerr.flush();
  // The user sees why in a window too (when there is a display): the shell
  // shows it from the failure's description when the setup hook returns.
  auto data_dir = core::resolve_app_data_dir();
  const std::filesystem::path dir = data_dir.ok() ? *data_dir : std::filesystem::path();
  shell::StartStep step = shell::StartStep::Other;
  if (const auto* failed = services.error().payload<state::CoreServicesFailure>()) {
    switch (failed->step) {
      case state::CoreServicesStep::FindDataDir: step = shell::StartStep::FindDataDir; break;
      case state::CoreServicesStep::MakeDataDir: step = shell::StartStep::MakeDataDir; break;
      case state::CoreServicesStep::OpenDatabase: step = shell::StartStep::OpenDatabase; break;
      case state::CoreServicesStep::UpdateSchema: step = shell::StartStep::UpdateSchema; break;
    }
  }
  shell::StartupFailure described = shell::describe_startup_failure(services.error(), step, dir,
                                                                    dir.empty() ? dir : dir / core::kDatabaseFile);
  if (start_failed) start_failed(shell::startup_failure_message(described));
  return std::move(services).error().with_payload(std::move(described));
}

std::shared_ptr<config::ConfigAccess> make_config_handle(config::AppConfig configuration,
                                                             std::shared_ptr<secrets::SecretStore> secrets) {
  if (!configuration.backend_url.empty() && !configuration.ai_models.system_models.empty()) {
    logger::info(kStartupModule, "Clearing saved system models (will load dynamically after auth)");
    configuration.ai_models.system_models.clear();
  }
  // New keys go to the keyring before the change takes the lock: storing one
  // may wait for the user to answer the keyring, and readers must not.
  auto preparer = [secrets](const config::AppConfig& c) {
    secrets::UserStartedCalls users;
    return c.store_new_secrets(*secrets);
  };
  return std::make_shared<config::LockedConfig>(
      std::move(configuration),
      [secrets = std::move(secrets)](const config::AppConfig& c) { return c.save(*secrets); }, std::move(preparer));
}

std::shared_ptr<telemetry::TelemetryClient> start_telemetry(config::ConfigAccess& config,
                                                            std::shared_ptr<auth::TokenManager> tokens,
                                                            const std::string& app_version, core::TaskPool& pool,
                                                            const core::CancellationToken& stop) {
  std::string backend_url;
  bool enabled = false;
  nlohmann::json launch;
  const bool setup_complete = config::is_setup_complete();
  config.read([&](const config::AppConfig& c) {
    backend_url = c.backend_url;
    enabled = c.privacy.telemetry_enabled;
    launch = telemetry::app_launch_properties(c, setup_complete);
  });
  if (backend_url.empty()) return nullptr;

  telemetry::TelemetrySettings settings;
  settings.backend_url = backend_url;
  settings.app_version = app_version;
  settings.user_email = config::load_saved_user_email();
  settings.enabled = enabled;
  auto created = telemetry::TelemetryClient::create(
      std::move(settings), [tokens = std::move(tokens)]() -> core::Result<std::string> {
        if (!tokens) return core::Error("No auth client - user not authenticated");
        return tokens->get_access_token();
      });
  if (!created.ok()) {
    logger::warn(telemetry::kLogModule, fmt::format("Telemetry disabled: {}", created.error().full_message()));
    return nullptr;
  }
  auto client = std::move(created).value();
  // Runs for the whole session: a thread of its own, not one of the blocking pool's.
  pool.spawn_dedicated([client, stop] { telemetry::telemetry_flush_loop(*client, stop); }).detach();
  telemetry::telemetry_enqueue(*client, "app_launch", std::move(launch));
  logger::info(telemetry::kLogModule,
               fmt::format("Telemetry client ready (user switch {})", client->enabled() ? "on" : "off"));
  return client;
}

// A setting the environment may give (tests, staging), else the build's.
static std::string env_setting(const char* name, std::string fallback) {
  const char* value = core::own_setting(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The external-server registry over external_servers.json in the data directory.
static std::shared_ptr<mcp_servers::external::ExternalServerManager> make_external_servers(
    const std::filesystem::path& data_dir) {
  mcp_servers::external::ServerManagerOptions options;
  options.config_path = data_dir / mcp_servers::external::kServersFileName;
  const std::string limit = env_setting("VELMOR_MCP_CONNECT_LIMIT_MS", "");
  if (!limit.empty()) {
    char* end = nullptr;
    const long ms = std::strtol(limit.c_str(), &end, 10);
    if (*end == '\0' && ms > 0) options.connect_limit = std::chrono::milliseconds(ms);
  }
  return std::make_shared<mcp_servers::external::ExternalServerManager>(std::move(options));
}

// The plugin manager with its state loaded.
static std::shared_ptr<plugin_manager::PluginManager> make_plugin_manager(
    const std::filesystem::path& data_dir, std::shared_ptr<secrets::SecretStore> secrets) {
  plugin_manager::CatalogSettings catalog;
  catalog.github_repository = env_setting("VELMOR_PLUGIN_GITHUB_REPOSITORY", catalog.github_repository);
  // The plugin token goes to the endpoint.
  if (const char* endpoint = core::address_override("VELMOR_PLUGIN_GITHUB_ENDPOINT")) catalog.github_endpoint = endpoint;
  catalog.github_token_page = env_setting("VELMOR_PLUGIN_GITHUB_TOKEN_PAGE", catalog.github_token_page);
  plugin_manager::PluginManagerOptions options;
  options.plugins_dir = data_dir / "plugins";
  options.catalog = plugin_manager::builtin_catalog(catalog);
  options.secrets = std::move(secrets);
  auto manager = std::make_shared<plugin_manager::PluginManager>(std::move(options));
  // A failed load leaves the state as constructed: nothing installed.
  if (auto loaded = manager->load_state(); !loaded.ok())
    logger::error("plugins", fmt::format("Failed to load plugin state: {}", loaded.error().message()));
  return manager;
}

// The identity platform and Graph addresses: the build's, unless the environment
// names others in an --automation run (the tokens go there).
// Either may be given alone.
static auth::AuthSettings sign_in_settings() {
  const char* login = core::address_override("VELMOR_AUTH_LOGIN_BASE");
  const char* graph = core::address_override("VELMOR_GRAPH_BASE");
  const bool has_login = login != nullptr && *login != '\0';
  const bool has_graph = graph != nullptr && *graph != '\0';
  auth::AuthSettings settings =
      has_login ? auth::auth_settings_for(login, has_graph ? std::string(graph) : std::string(login) + "/v1.0")
                : auth::default_auth_settings();
  if (!has_login && has_graph) {
    settings.graph_base = graph;
    while (!settings.graph_base.empty() && settings.graph_base.back() == '/') settings.graph_base.pop_back();
  }
  // The callback port too, so runs side by side need not share one port.
  if (const char* port = core::address_override("VELMOR_AUTH_CALLBACK_PORT"); port != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    if (*end == '\0' && value > 0 && value <= 65535) settings.callback_port = static_cast<std::uint16_t>(value);
  }
  return settings;
}

core::Status start_back_end(ipc::AppHandle& app, core::TaskPool& pool, BackEndOptions options) {
  // Core services: a failure ends the start here.
  VELMOR_ASSIGN_OR_RETURN(state::CoreServices core, start_core_services(*options.secrets, options.start_failed));
  shell::startup_mark("core-services");
  const bool setup_complete = config::is_setup_complete();
  // The embedding model pool of the core services (never a download).
  auto embeddings = start_embedding_pool(core.configuration, setup_complete, options.embedding_cpus);
  shell::startup_mark("embedding-pool");

  // The configuration handle and the start-up model client.
  logger::info(kStartupModule, "LLM Provider: Azure OpenAI");
  auto config = make_config_handle(std::move(core.configuration), options.secrets);
  // The page's first call reads no more than these: it is answered from here
  // while the rest is built, and the page's start counts from its answer.
  app.states().manage(std::make_shared<state::ConfigState>(state::ConfigState{core.store, config, core.notices}));
  // Built here and published whole once every member is set: a command
  // never sees it half-built.
  auto app_state = std::make_shared<state::AppState>();
  app_state->store = core.store;
  app_state->config = config;
  app_state->config_notices = core.notices;
  auto behind_window = std::make_shared<BehindWindowWork>();
  app.states().manage(behind_window);
  if (options.config_ready) options.config_ready();
  logger::info(kStartupModule, "Using placeholder LLM client (models load after authentication)");
  llm_client::LlmClientPtr placeholder = std::make_shared<llm_client::PendingAuthClient>();
  llm_client::LlmClientPtr client = state::restore_active_model(placeholder, *config, {core.token_manager, {}, {}});
  state::publish_model_client(*core.client_slot, std::move(client), *core.model_ready);

  auto telemetry = start_telemetry(*config, core.token_manager, options.app_version, pool, options.stop);
  shell::startup_mark("telemetry");

  app_state->base_client = core.azure_client;
  app_state->second_store = std::make_shared<store::Store>(*core.store);
  app_state->concurrency_limit = std::make_shared<core::Semaphore>(state::kConcurrencyLimit);
  app_state->client_slot = core.client_slot;
  app_state->model_ready = core.model_ready;
  app_state->http_client = std::make_shared<core::HttpClient>();
  app_state->telemetry = telemetry;
  app_state->start_instant = core::system_clock().now();
  if (options.python) app_state->python = options.python;
  app_state->python_setup = options.python_setup;
  app_state->secrets = options.secrets;
  app_state->pin_attempts = std::make_shared<settings::PinAttempts>();
  app_state->embeddings = embeddings;
  if (embeddings) {
    // Searches embed their queries with the same model pool and rerank with
    // whichever model the user has chosen at the time.
    embeddings::EmbeddingConfig embedding_config;
    embedding_config.manager = embeddings;
    // The vector copy fills behind the window; vec0 answers until it is ready.
    auto copy = search::InMemoryVectors::start(*core.store, pool,
                                               search::InMemoryVectors::FirstFill::GivingWayWhenAsked);
    behind_window->jobs.emplace_back([copy] { copy->begin_first_fill(); });
    app_state->hybrid_search = std::make_shared<search::HybridSearch>(
        *core.store, std::make_shared<embeddings::LocalEmbeddingGenerator>(embedding_config),
        std::make_shared<search::LlmReranker>(core.client_slot), pool, std::move(copy));
  }
  app_state->graph_base = sign_in_settings().graph_base;
  app_state->view_manager = std::make_shared<store::ViewManager>(*core.store);
  init_visible_files_view(*app_state->view_manager);
  shell::startup_mark("files-view");
  // The web tools' state; the remote configuration hands it the search key.
  auto web_search = std::make_shared<mcp_servers::websearch::WebSearch>();
  app_state->set_web_search_key = [web_search](const std::string& key) { web_search->set_brave_api_key(key); };
  // The people tools' token slot and the sync tool's slot, filled once the
  // managed states exist.
  auto people_slot = std::make_shared<graph_client::PeopleTokenSlot>(sign_in_settings().graph_base);
  auto sync_slot = std::make_shared<mcp_servers::integrations::SyncSlot>();
  {
    // The optional tool groups follow the integration switches.
    mcp_servers::EnabledFeatures features;
    config->read([&](const config::AppConfig& c) {
      features.calendar = c.integrations.calendar_enabled;
      features.email = c.integrations.outlook_enabled;
      features.teams = c.integrations.teams_enabled;
      features.onenote = c.integrations.onenote_enabled;
    });
    mcp_servers::CatalogServices services;
    services.web_search = web_search;
    services.secrets = options.secrets;
    services.tool_progress = [progress = mcp_servers::videogen::emit_tool_progress(app.events())](
                                 const std::string& tool, const nlohmann::json& data) { progress(tool, "progress", data); };
    services.store = core.store;
    services.config = config;
    services.embeddings = embeddings;
    services.hybrid_search = app_state->hybrid_search;
    services.azure_client = core.azure_client;
    services.token_manager = core.token_manager;
    services.graph_base = sign_in_settings().graph_base;
    app_state->teams_web_base = env_setting("VELMOR_TEAMS_WEB_BASE", "https://teams.microsoft.com");
    services.teams_web_base = app_state->teams_web_base;
    app_state->graph_cache = std::make_shared<calendar::GraphCache>(*core.store, core::system_clock(), pool);
    app_state->graph_limiter = std::make_shared<calendar::GraphRateLimiter>(app_state->concurrency_limit);
    // The sign-in session that tells the guard the address comes later.
    app_state->calendar_account = std::make_shared<calendar::CacheAccountGuard>(app_state->graph_cache);
    services.calendar_account = app_state->calendar_account;
    services.graph_limiter = app_state->graph_limiter;
    services.people = people_slot;
    services.sync = sync_slot;
    services.tokens = core.token_manager;
    services.http_client = app_state->http_client;
    services.python = app_state->python;
    auto data_dir = core::resolve_app_data_dir();
    if (data_dir.ok()) services.data_dir = *data_dir;
    // What the tools write the user may open, now and after a restart.
    auto picked = app.states().get<shell::PickedPaths>();
    if (!picked) {
      picked = std::make_shared<shell::PickedPaths>();
      app.states().manage(picked);
    }
    if (data_dir.ok()) picked->keep_written_in(*data_dir / kToolWrittenFilesName);
    services.file_written = [picked](const std::filesystem::path& path) { picked->add_written(path); };
    auto router = mcp_servers::log_mcp_enabled_features(services, features);
    // The external servers answer the router's "ext_" names; the plugins
    // become such servers.
    const std::filesystem::path dir = data_dir.ok() ? *data_dir : std::filesystem::path(".");
    app_state->external_servers = make_external_servers(dir);
    router->set_external_servers(app_state->external_servers);
    app_state->tools = router;
    app_state->plugins = make_plugin_manager(dir, options.secrets);
  }
  shell::startup_mark("tools");
  // The task registry, whose events go to the window.
  app_state->tasks = std::make_shared<task_manager::TaskManager>(&app.events(), core::system_clock(), pool);
  app_state->local_models = std::make_shared<download_manager::LocalModels>(
      app_state->tasks,
      [config] {
        download_manager::LocalModelSources sources;
        config->read([&](const config::AppConfig& c) { sources = local_model_sources(c); });
        return sources;
      },
      linked_pdf_library());

  ipc::ManagedStates& states = app.states();
  if (auto picked = states.get<shell::PickedPaths>()) {
    app_state->picked_by_user = [picked](const std::filesystem::path& path) { return picked->admits(path); };
    app_state->take_save_target = [picked](const std::filesystem::path& path) {
      return picked->take_save_target(path);
    };
  }
  states.manage(std::make_shared<state::SchedulerState>(options.stop));
  auto pipeline_state = std::make_shared<state::PipelineState>();
  watcher::register_files_provider(app_state, *pipeline_state);
  pipeline_state->providers->add(pipeline::IntegrationType::Email, sync_v2::email::make_email_provider);
  pipeline_state->providers->add(pipeline::IntegrationType::OneNote, sync_v2::onenote::provider_factory());
  pipeline_state->providers->add(pipeline::IntegrationType::OneDrive, sync_v2::onedrive::provider_factory());
  pipeline_state->providers->add(pipeline::IntegrationType::Teams, sync_v2::teams::provider_factory());
  states.manage(pipeline_state);
  states.manage(std::make_shared<state::TokenManagerState>(state::TokenManagerState{core.token_manager}));
  auto remote_state = std::make_shared<remote_config::RemoteConfigState>();
  states.manage(std::make_shared<state::RemoteConfigStateHandle>(state::RemoteConfigStateHandle{remote_state}));

  // The sign-in session; each session start refreshes the remote configuration.
  remote_config::RemoteConfigHandles remote;
  remote.tokens = core.token_manager;
  remote.config = config;
  remote.state = remote_state;
  remote.clients = core.client_slot;
  remote.set_web_search_key = app_state->set_web_search_key;
  if (auto ready = core.model_ready) remote.notify_client_ready = [ready] { ready->notify_ready(); };
  auth::SignInDeps sign_in;
  sign_in.env = auth::AuthEnv{sign_in_settings(), options.secrets.get(), &core::system_clock()};
  sign_in.tokens = core.token_manager;
  sign_in.events = &app.events();
  sign_in.observer = std::make_shared<remote_config::RemoteConfigService>(std::move(remote), app.events(), pool,
                                                                          core::system_clock(), options.stop);
  if (telemetry) {
    sign_in.telemetry = [telemetry](std::string_view type, const nlohmann::json& properties) {
      telemetry::telemetry_enqueue(*telemetry, type, properties);
    };
  }
  app_state->outlook_web_base = env_setting("VELMOR_OUTLOOK_WEB_BASE", "https://outlook.office.com");
  core.token_manager->add_listener(app_state->calendar_account);
  auto sign_in_service = std::make_shared<auth::SignInService>(std::move(sign_in));
  app_state->calendar_account->set_address_source([weak = std::weak_ptr<auth::SignInService>(sign_in_service)] {
    std::optional<std::string> email;
    if (auto service = weak.lock())
      if (auto user = service->get_current_user()) email = user->email;
    return email;
  });
  states.manage(sign_in_service);
  states.manage(app_state);
  logger::info(kStartupModule, "Managed states registered");
  shell::startup_mark("states");
  sync_slot->install(make_sync_trigger(app));
  core.token_manager->add_listener(people_slot);
  watcher::start_folder_watchers(app, app_state, pool);
  maybe_start_pdfium_download(app_state->local_models, setup_complete, pool);
  shell::startup_mark("watchers");
  // The full check of the database's pages, behind the window: at start it
  // would grow with the database. Damage found is told now and set aside at
  // the next start. It reads the whole file, so it waits until the window is
  // up and then gives way to it.
  if (auto data = core::resolve_app_data_dir(); data.ok()) {
    behind_window->jobs.emplace_back([&pool, store = core.store, db = *data / core::kDatabaseFile,
                                      events = &app.events()] {
      pool.spawn_dedicated([store, db, events] {
            (void)core::yield_this_thread_to_others();
            if (auto checked = state::check_database_pages(*store, db); !checked.ok()) {
              if (checked.error().is(core::ErrorKind::Parse))
                events->emit("database-check-failed", nlohmann::json{{"message", state::damage_found_notice()}});
              else
                logger::warn(kStartupModule, fmt::format("The database check could not run: {}",
                                                         checked.error().full_message()));
            }
          })
          .detach();
    });
  }
  // The external servers and the enabled plugins; the window may call
  // commands while they connect.
  pool.spawn_blocking([servers = app_state->external_servers, plugins = app_state->plugins, telemetry] {
        plugin_manager::load_mcp_servers_task(*servers, *plugins, telemetry.get());
      })
      .detach();
  return {};
}

void disconnect_external_servers_detached(ipc::ManagedStates& states, core::TaskPool& pool) {
  auto app_state = states.get<state::AppState>();
  if (!app_state || !app_state->external_servers) return;
  pool.spawn_blocking([servers = app_state->external_servers] {
        servers->disconnect_all_external_servers();
        logger::info("external_mcp", "Disconnected all external MCP servers on shutdown");
      })
      .detach();
}

void disconnect_external_servers(ipc::ManagedStates& states) {
  auto app_state = states.get<state::AppState>();
  if (app_state && app_state->external_servers) app_state->external_servers->disconnect_all_external_servers();
}

void stop_file_watchers(ipc::ManagedStates& states) {
  if (auto s = states.get<state::AppState>()) s->watchers->clear();
}

void track_app_close_detached(ipc::ManagedStates& states, core::TaskPool& pool) {
  auto app_state = states.get<state::AppState>();
  if (!app_state || !app_state->telemetry) return;
  const auto session = std::chrono::duration_cast<std::chrono::seconds>(core::system_clock().now() -
                                                                        app_state->start_instant);
  // The last event may not hold the end up: a back end that accepts and
  // never answers gets kAppCloseLimit, then the send is aborted.
  core::CancellationToken give_up;
  auto sent = pool.spawn([client = app_state->telemetry, secs = static_cast<std::uint64_t>(session.count()),
                          give_up] { telemetry::track_app_close(*client, secs, give_up); });
  pool.spawn_dedicated([sent = std::move(sent), give_up]() mutable {
        if (!sent.wait(core::CancellationToken::none(), core::system_clock().now() + kAppCloseLimit).ok())
          give_up.cancel();
      })
      .detach();
}

}  // namespace velmor::setup
