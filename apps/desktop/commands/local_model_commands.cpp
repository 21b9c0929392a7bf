// The local model and library commands (downloads, removal, catalogue,
// the first-run model install) and the task registry's commands.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/event_sink.h"
#include "download_manager/local_models.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/model_cache.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "state/app_state.h"
#include "task_manager/task_manager.h"

#include <fmt/format.h>

namespace velmor::commands {

namespace {

using download_manager::download_status_json;

// Passes a failure on with its own text. The PDFium download and the removal use this one, so
// their connection errors are not reworded.
CommandResult status_or_error(const core::Result<download_manager::DownloadStatus>& r) {
  if (!r.ok()) return r.error();
  return download_status_json(*r);
}

// A model host that cannot be reached is told in the user's words; the
// whole detail is already in the log and in the failed task.
constexpr const char* kHubUnreachable =
    "No se pudo conectar con el repositorio de modelos. Revisa tu conexión a internet o si tu red permite el acceso; "
    "los detalles quedaron en el registro.";

// Takes the result by value so that its error can be moved out. Only Connect, Send and Timeout get
// the friendly text: a Timeout reaches the page as kHubUnreachable, while a NotFound keeps its own
// message.
CommandResult download_or_error(core::Result<download_manager::DownloadStatus> r) {
  if (r.ok()) return download_status_json(*r);
  const core::ErrorKind kind = r.error().kind();
  if (kind == core::ErrorKind::Connect || kind == core::ErrorKind::Send || kind == core::ErrorKind::Timeout)
    return std::move(r).error().reworded(kHubUnreachable);
  return std::move(r).error();
}

// Gives one error both when no AppState is registered and when it holds no local models. The
// returned shared pointer keeps the object alive for the length of the command.
core::Result<std::shared_ptr<download_manager::LocalModels>> local_models_of(ipc::AppHandle& app) {
  auto state = app.states().get<state::AppState>();
  if (!state || !state->local_models) return core::Error("Local models are not available");
  return state->local_models;
}

// Keeps the order the task manager gave; no tasks make an empty array, not null.
ordered_json tasks_json(const std::vector<task_manager::Task>& tasks) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tasks) out.push_back(task_manager::task_json(t));
  return out;
}

// The model name is fixed, so the event belongs to the embeddings install alone. Progress is a
// percentage: that install sends 10 at its start and 100 at its end.
nlohmann::json progress_event(int progress, const char* message) {
  return nlohmann::json{{"model", "embeddings"}, {"progress", progress}, {"message", message}};
}

}  // namespace

// The first-run install: fetches the model into the cache when it is not
// there, then loads one instance to prove it runs.
core::Status install_embeddings_model(ipc::AppHandle& app) {
  // Sent before anything is checked, so the page sees 10 even when the local models turn out to be
  // missing or the model is already cached.
  app.events().emit("model-install-progress", progress_event(10, "Descargando modelo de embeddings..."));
  auto models = local_models_of(app);
  // Called on the spot, so that each early return inside ends up in one Status and the context
  // text is added in a single place below.
  auto installed = [&]() -> core::Status {
    if (!models.ok()) return models.error();
    // A cached model skips the download but not the load that follows, so a repeated install still
    // tests the files on disk.
    if (!(*models)->embedding_model_cached()) {
      auto fetched = (*models)->download_fastembed_model({});
      if (!fetched.ok()) return std::move(fetched).error();
    }
    // One instance is enough for the test. The pool is local to the lambda and goes away with it;
    // only its success counts.
    auto pool = embeddings::init_embedding_model_pool(1);
    if (!pool.ok()) return std::move(pool).error();
    return core::ok();
  }();
  // On failure the function ends here without the 100 event. The page learns of it from the
  // command's error, not from a last progress event.
  if (!installed.ok())
    return installed.error().context("Failed to install embeddings model");
  app.events().emit("model-install-progress", progress_event(100, "Modelo de embeddings instalado exitosamente"));
  return core::ok();
}

// Unlike download_mobilenet below, which answers with a download status, this command answers only
// success or an error.
void register_ensure_mobilenet_command(ipc::CommandRegistry& registry) {
  registry.add(
      "ensure_mobilenet_model", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto models, local_models_of(app));
        return null_or_error(models->ensure_mobilenet_model());
      },
      AppParam{});
}

// Exposes the whole install sequence as one command; its progress travels as events while the
// command is still running.
void register_install_embeddings_command(ipc::CommandRegistry& registry) {
  registry.add(
      "install_embeddings_model", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult { return null_or_error(install_embeddings_model(app)); }, AppParam{});
}

// Some commands reach the models through local_models_of and others through the state argument
// with their own null check; both ways give the same error text. Keep the two texts equal when
// changing one.
void register_model_download_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_available_models", CommandMode::Task,
      [](ipc::AppHandle& app) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto models, local_models_of(app));
        ordered_json out = ordered_json::array();
        for (const auto& m : models->available_models()) out.push_back(download_manager::model_info_json(m));
        return out;
      },
      AppParam{});
  registry.add(
      "download_mobilenet", CommandMode::Task,
      [](std::shared_ptr<state::AppState> s) -> CommandResult {
        if (!s->local_models) return core::Error("Local models are not available");
        // This download and the fastembed one go through download_or_error, which is where a lost
        // connection gets its readable message.
        return download_or_error(s->local_models->download_mobilenet());
      },
      State<state::AppState>{"state"});
  registry.add(
      "download_fastembed", CommandMode::Task,
      [](std::shared_ptr<state::AppState> s) -> CommandResult {
        if (!s->local_models) return core::Error("Local models are not available");
        return download_or_error(s->local_models->download_fastembed());
      },
      State<state::AppState>{"state"});
  registry.add(
      "download_pdfium", CommandMode::Task,
      [](std::shared_ptr<state::AppState> s) -> CommandResult {
        if (!s->local_models) return core::Error("Local models are not available");
        return status_or_error(s->local_models->download_pdfium());
      },
      State<state::AppState>{"state"});
  registry.add(
      "delete_model", CommandMode::Task,
      [](std::string variant, ipc::AppHandle& app) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto models, local_models_of(app));
        return status_or_error(models->delete_model(variant));
      },
      Arg<std::string>{"modelVariant"}, AppParam{});
}

// A missing task manager is not an error for these commands: lists come back empty, a single task
// comes back as null, and cancel and cleanup do nothing.
void register_task_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_active_tasks", CommandMode::Task,
      [](std::shared_ptr<state::AppState> s) -> CommandResult {
        return s->tasks ? tasks_json(s->tasks->get_active_tasks()) : ordered_json::array();
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_all_tasks", CommandMode::Task,
      [](std::shared_ptr<state::AppState> s) -> CommandResult {
        return s->tasks ? tasks_json(s->tasks->get_all_tasks()) : ordered_json::array();
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_task", CommandMode::Task,
      [](std::string id, std::shared_ptr<state::AppState> s) -> CommandResult {
        // An unknown id and a missing task manager both end as nullopt, so the page gets null in
        // either case and cannot tell them apart.
        auto t = s->tasks ? s->tasks->get_task(id) : std::nullopt;
        return t ? task_manager::task_json(*t) : ordered_json(nullptr);
      },
      Arg<std::string>{"taskId"}, State<state::AppState>{"state"});
  registry.add(
      "cancel_task", CommandMode::Task,
      [](std::string id, std::shared_ptr<state::AppState> s) -> CommandResult {
        // The answer is null whether or not a task was cancelled; the page has to read the task
        // again to learn its state.
        if (s->tasks) s->tasks->cancel_task(id);
        return ordered_json(nullptr);
      },
      Arg<std::string>{"taskId"}, State<state::AppState>{"state"});
  registry.add(
      "cleanup_old_tasks", CommandMode::Task,
      [](std::int64_t max_age, std::shared_ptr<state::AppState> s) -> CommandResult {
        // The age comes in seconds, as the argument's name says, and is passed on as given: 3600
        // stands for one hour.
        if (s->tasks) s->tasks->cleanup_old_tasks(max_age);
        return ordered_json(nullptr);
      },
      Arg<std::int64_t>{"maxAgeSeconds"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
