/*
 * Runs the sync pipeline for one integration and reports it to the window through events and to
 * the log. run_pipeline takes the shared components from a cell, which init_pipeline_components
 * fills, and claims the integration before register_provider_for builds a provider from the
 * current configuration. The coordinator then does the work on the calling thread while a second
 * thread forwards progress. Claiming comes before registering, so a refused second run never
 * touches the provider of the run in progress.
 */
#include "pipeline_runner/pipeline_runner.h"

#include "auth/settings.h"
#include "auth/token_manager.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/event_sink.h"
#include "core/paths.h"
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "pipeline/embedding_columns.h"
#include "indexer_v2/email/storage.h"
#include "indexer_v2/onedrive/onedrive_storage.h"
#include "indexer_v2/onenote/onenote_storage.h"
#include "indexer_v2/teams/chat_storage.h"
#include "indexer_v2/teams/storage.h"
#include "pipeline/file_storage.h"
#include "pipeline/progress_events.h"
#include "pipeline/provider_registry.h"
#include "pipeline/worker_count.h"
#include "store/sqlite/store.h"
#include "text_extractors_v2/tokenizer.h"
#include "vision/vision_client.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace velmor::pipeline_runner {
namespace {

using pipeline::IntegrationType;
using pipeline::PipelineError;
using pipeline::SourceType;

constexpr std::string_view kInitModule = "pipeline_commands";

// The kind survives the added prefix, so a full disk can still be told from other setup errors.
core::Error init_error(std::string setup_error, core::ErrorKind kind = core::ErrorKind::Other) {
  return core::Error("Failed to initialize pipeline: " + setup_error, kind);
}

// The provider's log line, from the settings it was built with.
std::string registered_line(IntegrationType integration, const config::AppConfig& c) {
  const auto& i = c.integrations;
  switch (integration) {
    case IntegrationType::Files:
      return fmt::format("Registered FilesProvider with {} folders", c.folders.size());
    case IntegrationType::OneNote:
      return fmt::format("Registered OneNoteProvider with history_days={}, include_shared={}",
                         i.onenote_sync.history_days, i.onenote_sync.include_shared);
    case IntegrationType::Email:
      return fmt::format(
          "Registered EmailProvider with history_days={}, include_inbox={}, include_sent={}, include_drafts={}, "
          "include_archive={}",
          i.email_sync.history_days, i.email_sync.include_inbox, i.email_sync.include_sent,
          i.email_sync.include_drafts, i.email_sync.include_archive);
    case IntegrationType::Teams:
      return fmt::format("Registered TeamsProvider with history_days={}, include_chats={}, include_channels={}",
                         i.teams_sync.history_days, i.teams_sync.include_chats, i.teams_sync.include_channels);
    case IntegrationType::OneDrive:
      return fmt::format("Registered OneDriveProvider with {} synced folders, max_file_size={}MB",
                         i.onedrive_sync.synced_folders.size(), i.onedrive_sync.max_file_size_mb);
    // Calendar has no line. register_provider_for turns it away before it asks for one.
    case IntegrationType::Calendar:
      break;
  }
  return {};
}

}  // namespace

std::string_view trigger_module(TriggerSource trigger) {
  // There is no default label, so a compiler with switch warnings can point out a trigger that was
  // added without a name. The return below covers values outside the enumeration.
  switch (trigger) {
    case TriggerSource::PipelineCommands: return "pipeline_commands";
    case TriggerSource::SyncTrigger: return "sync_trigger";
    case TriggerSource::SchedulerCommands: return "scheduler_commands";
  }
  return "pipeline_commands";
}

PipelineResultResponse PipelineResultResponse::from(IntegrationType integration, const pipeline::PipelineResult& r) {
  PipelineResultResponse out;
  out.integration = std::string(pipeline::short_name(integration));
  // Only r.errors decides success. A run with no errors but two failures reports success as true
  // and still lists two texts in errors.
  out.success = r.errors.empty();
  out.items_synced = r.items_synced;
  out.items_deleted = r.items_deleted;
  out.items_indexed = r.items_indexed;
  out.items_embedded = r.items_embedded;
  out.items_skipped = r.items_skipped;
  out.items_failed = r.items_failed;
  out.duration_ms = static_cast<std::uint64_t>(r.duration.count());
  out.errors = r.errors;
  // The window shows the first error: the parts that failed, by name.
  out.errors.insert(out.errors.end(), r.failures.begin(), r.failures.end());
  return out;
}

nlohmann::ordered_json PipelineResultResponse::to_json() const {
  // ordered_json keeps the keys in the order written here. The completed event converts the object
  // to plain json, which sorts them by name.
  nlohmann::ordered_json j;
  j["integration"] = integration;
  j["success"] = success;
  j["items_synced"] = items_synced;
  j["items_deleted"] = items_deleted;
  j["items_indexed"] = items_indexed;
  j["items_embedded"] = items_embedded;
  j["items_skipped"] = items_skipped;
  j["items_failed"] = items_failed;
  j["duration_ms"] = duration_ms;
  j["errors"] = errors;
  return j;
}

// Builds everything that runs share. The first failing step returns its error, so no half-built
// set is handed out. The clock and the pool of the pipeline state are dereferenced here, so both
// must be set beforehand.
core::Result<state::PipelineComponents> init_pipeline_components(const state::AppState& app,
                                                                 const state::PipelineState& pipeline) {
  logger::info(kInitModule, "Initializing pipeline components");
  if (!app.embeddings) return core::Error("EmbeddingsManager not available");
  if (!app.store || !app.config) return init_error("Missing dependency: store and configuration are required");

  pipeline::PipelineConfig config;
  std::uint64_t timeout_ms = 0;
  // The values are copied out inside the callback, so nothing here refers to the configuration
  // once read returns.
  app.config->read([&](const config::AppConfig& c) {
    config.embedding_workers = pipeline::worker_thread_count(c.background_priority);
    // The cast comes before the multiplication, so the product is formed in 64 bits: 30 seconds
    // become 30000 milliseconds.
    timeout_ms = static_cast<std::uint64_t>(c.rag.embedding_timeout_secs) * 1000;
  });

  // Files and mail so far; the other sources add theirs.
  pipeline::StorageRegistry storages;
  auto files = std::make_shared<pipeline::FileStorage>(app.store);
  // Each storage is filed under the source type it reports itself. Two storages with the same type
  // would leave only the later one in the registry.
  storages[files->source_type()] = files;
  auto mail = std::make_shared<indexer_v2::email::EmailStorage>(app.store);
  storages[mail->source_type()] = mail;
  auto onenote = std::make_shared<indexer_v2::onenote::OneNotePageStorage>(app.store, *pipeline.clock);
  storages[onenote->source_type()] = onenote;
  auto onedrive = std::make_shared<indexer_v2::onedrive::OneDriveFileStorage>(app.store);
  storages[onedrive->source_type()] = onedrive;
  auto teams_messages = std::make_shared<indexer_v2::teams::TeamsMessageStorage>(app.store);
  storages[teams_messages->source_type()] = teams_messages;
  auto teams_chats = std::make_shared<indexer_v2::teams::TeamsChatStorage>(app.store);
  storages[teams_chats->source_type()] = teams_chats;

  // The tables are ensured before the coordinator exists, so no run can start on a store whose
  // migration failed.
  if (auto migrated = pipeline::ensure_item_tables(*app.store); !migrated.ok()) {
    // A full disk is no fault of the schema: said as the write it is.
    if (migrated.error().is(core::ErrorKind::NoSpace))
      return init_error(fmt::format("Failed to write {}: {}", core::kDatabaseFile, migrated.error().full_message()),
                        core::ErrorKind::NoSpace);
    return init_error("Schema migration failed: " + migrated.error().full_message());
  }

  const auto& tokenizer = text_extractors_v2::load_cl100k_tokenizer();
  if (!app.embeddings)
    return init_error("Missing dependency: EmbeddingsManager is required for pipeline initialization");

  embeddings::EmbeddingConfig embedding_config;
  embedding_config.manager = app.embeddings;
  embedding_config.timeout_ms = timeout_ms;
  // The processor and the staged embedding below share this generator, and both get the same
  // tokenizer and timeout.
  auto generator = std::make_shared<embeddings::LocalEmbeddingGenerator>(embedding_config);
  auto processor = std::make_shared<embeddings::EmbeddingProcessor>(app.store, generator, tokenizer, timeout_ms,
                                                                    embeddings::JobProgressCallback{},
                                                                    *pipeline.pool, *pipeline.clock);
  state::PipelineComponents built;
  built.coordinator = std::make_shared<pipeline::PipelineCoordinator>(
      config, app.store, storages, pipeline::processor_embed_job(processor), true, *pipeline.clock, *pipeline.pool);
  // Each record's rows are written while the workers embed the next ones.
  built.coordinator->set_staged_embed(
      pipeline::staged_embed(app.store, generator, tokenizer, timeout_ms, *pipeline.clock));
  built.store = app.store;
  // The moves come last because the coordinator is constructed from processor and storages above.
  built.processor = std::move(processor);
  built.storages = std::move(storages);
  return built;
}

// Prepares the provider for one run and hands it to the coordinator. Success does not prove that a
// provider was registered: an integration without a factory also returns ok. tokens may be null,
// which only a Files run gets past.
core::Status register_provider_for(const state::AppState& app, const state::PipelineState& pipeline,
                                   auth::TokenManager* tokens, pipeline::PipelineCoordinator& coordinator,
                                   IntegrationType integration, TriggerSource) {
  // This check stands first, so no token is requested for a run that cannot happen.
  if (integration == IntegrationType::Calendar)
    return core::Error("Calendar is real-time only and cannot be synced via the pipeline");

  std::optional<std::string> access_token;
  if (integration != IntegrationType::Files) {
    // A missing token manager is turned into the not-authenticated error, so it takes the same
    // path as a manager that fails to deliver a token.
    auth::TokenResult token =
        tokens ? tokens->get_token() : auth::TokenError(auth::TokenError::Kind::NotAuthenticated).to_error();
    if (!token.ok()) return core::Error("Failed to get access token: " + token.error().message());
    access_token = token.value();
  }

  // A missing provider registry is treated like a registry without a factory for this integration.
  pipeline::ProviderFactory factory = pipeline.providers ? pipeline.providers->find(integration) : nullptr;
  // No source has registered this integration: the run ends with the
  // coordinator's "Provider not found".
  if (!factory) return core::ok();

  // Stays empty for every integration but OneDrive, so the others cannot fail on an unresolved
  // data directory.
  std::filesystem::path data_dir;
  if (integration == IntegrationType::OneDrive) {
    auto dir = core::resolve_app_data_dir();
    if (!dir.ok()) return dir.error().prefixed("Failed to get data dir");
    data_dir = *dir;
  }

  // The cloud captions of images in a run, through the client single files get.
  std::shared_ptr<const llm_client::ApiClient> vision_client;
  if (integration == IntegrationType::OneDrive || integration == IntegrationType::Files) {
    bool cloud_captions = false;
    // Only the flag is taken out of the callback. The client, which is given app.config itself, is
    // created after the read has ended.
    app.config->read([&](const config::AppConfig& c) {
      cloud_captions = c.rag.image_captioning_provider == config::ImageCaptioningProvider::Gpt4oVision;
    });
    if (cloud_captions) {
      // The token provider pointer is built on an empty owner, so it refers to tokens without ever
      // deleting it. In a Files run tokens can be null, and the pointer is then null as well.
      auto client = vision::vision_client_ok(vision::create_vision_client(
          {app.config, std::shared_ptr<llm_client::TokenProvider>(std::shared_ptr<void>(), tokens)}));
      // Without a client vision_client stays null and registration goes on, so a captioning setup
      // problem does not stop the sync.
      if (client) vision_client = client->client;
    }
  }

  // Starts as an error, which remains the outcome unless the factory call below replaces it.
  core::Result<std::shared_ptr<pipeline::SyncProvider>> provider = core::Error("configuration unavailable");
  std::string line;
  app.config->read([&](const config::AppConfig& c) {
    // The provider and its log line are made in the same callback, so the line shows the settings
    // the provider was built with. The worker count comes from the coordinator, not from this
    // configuration.
    pipeline::ProviderContext context{c, app.store, access_token, coordinator.config().embedding_workers, data_dir,
                                      core::Instant(pipeline.clock->system_now())};
    if (integration != IntegrationType::Files) {
      context.graph_base = state::graph_base_of(&app);
      // The token manager lives as long as the application; each request asks it anew.
      context.graph_tokens = std::shared_ptr<auth::TokenProvider>(std::shared_ptr<void>(), tokens);
    }
    context.vision_client = vision_client;
    provider = factory(context);
    line = registered_line(integration, c);
  });
  // The line is logged only after this check, so the log never names a provider that could not be
  // built.
  if (!provider.ok()) return std::move(provider).error();
  coordinator.register_provider(std::move(*provider));
  logger::info(kInitModule, line);
  return core::ok();
}

// Blocks until the run has ended. A return before the started event sends no event from here;
// after it, the outcome leads to exactly one of the completed, cancelled and failed events.
RunOutcome run_pipeline(ipc::AppHandle& app, IntegrationType integration, TriggerSource trigger) {
  const std::string_view module = trigger_module(trigger);
  const std::string name(pipeline::short_name(integration));
  logger::info(module, "Starting pipeline for " + name);

  auto app_state = app.states().get<state::AppState>();
  auto pipeline_state = app.states().get<state::PipelineState>();
  if (!app_state || !pipeline_state)
    return PipelineError(PipelineError::SyncFailed{core::Error("Pipeline state not available")}).to_error();
  // The lambda runs when the cell has to build the components. A setup failure reaches the caller
  // as SyncFailed, before anything is claimed.
  auto built = pipeline_state->cell.get_or_try_init(
      [&] { return init_pipeline_components(*app_state, *pipeline_state); });
  if (!built.ok()) return PipelineError(PipelineError::SyncFailed{built.error().flattened()}).to_error();
  pipeline::PipelineCoordinator& coordinator = *(*built)->coordinator;

  // The claim is the running check and the start in one step: of two runs
  // released together only one gets past here.
  std::optional<pipeline::RunClaim> claim = coordinator.claim(integration);
  if (!claim) {
    logger::info(module, fmt::format("Skipping pipeline for {}: already running", name));
    return PipelineError(PipelineError::AlreadyRunning{}).to_error();
  }

  auto token_state = app.states().get<state::TokenManagerState>();
  // A null manager is no error yet. register_provider_for decides, because Files runs need no
  // token.
  auth::TokenManager* tokens = token_state ? token_state->manager.get() : nullptr;
  if (auto registered = register_provider_for(*app_state, *pipeline_state, tokens, coordinator, integration, trigger);
      !registered.ok())
    return PipelineError(PipelineError::SyncFailed{registered.error().flattened()}).to_error();

  core::EventSink& events = app.events();
  // Sent only once the provider step has passed, so a failed sign-in never shows up as a started
  // run.
  events.emit(kStartedEvent, {{"integration", name}});

  auto record = coordinator.progress(integration);
  // Shared ownership lets the flag live as long as either thread holds it.
  auto run_ended = std::make_shared<std::atomic<bool>>(false);
  core::Clock* clock = pipeline_state->clock;
  core::CancellationToken ended_now;
  // events is captured by reference, the rest by value. The wait below keeps that reference valid,
  // as this function does not return while the forwarder is running.
  auto forwarder = pipeline_state->pool->spawn_dedicated([&events, name, record, clock, run_ended, ended_now] {
    pipeline::forward_pipeline_progress(events, name, record, *clock, run_ended.get(), ended_now);
  });

  auto outcome = coordinator.run(std::move(*claim));
  // The flag is set before the token is cancelled, so a forwarder woken by the token already finds
  // the run ended. Waiting for it afterwards puts the last progress event ahead of the closing
  // event.
  run_ended->store(true);
  ended_now.cancel();
  (void)forwarder.wait();

  if (outcome.ok()) {
    PipelineResultResponse response = PipelineResultResponse::from(integration, *outcome);
    // The sink takes plain JSON values.
    events.emit(kCompletedEvent, nlohmann::json(response.to_json()));
    logger::info(module, fmt::format("Pipeline completed for {}: {} synced, {} deleted, {} indexed, {} embedded", name,
                                     response.items_synced, response.items_deleted, response.items_indexed,
                                     response.items_embedded));
    return response;
  }
  core::Error error = std::move(outcome).error();
  // Cancelling is checked before the general failure, so it gets its own event and an info line
  // instead of an error. The caller still receives the error.
  if (error.is(core::ErrorKind::Cancelled)) {
    events.emit(kCancelledEvent, {{"integration", name}});
    logger::info(module, "Pipeline cancelled for " + name);
    return error;
  }
  logger::error(module, fmt::format("Pipeline failed for {}: {}", name, error.message()));
  events.emit(kFailedEvent, {{"integration", name}, {"error", error.message()}});
  return error;
}

}  // namespace velmor::pipeline_runner
