#include "auth/token_manager.h"
#include "chat/threads.h"
#include "chat/turn_store.h"
#include "chat_kestrun/chat_config.h"
#include "chat_kestrun/indexed_files.h"
#include "chat_kestrun/source_registry.h"
#include "chat_kestrun/turn_service.h"
#include "chat_kestrun/ui_parts.h"
#include "commands/remote_handles.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/event_sink.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "cron_runner/cron_runner.h"
#include "cron_scheduler/outcomes.h"
#include "ipc/app_handle.h"
#include "ipc/managed_states.h"
#include "logger/logger.h"
#include "mcp_servers/internal/scheduler/scheduler_server.h"
#include "remote_config/remote_config.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>

namespace velmor::cron_runner {

namespace {

namespace ck = chat_kestrun;
using nlohmann::json;

constexpr const char* kExecutionModule = "cron_runner";
// Title of a thread made for a task without a name. Log lines use the task's id in that case
// instead.
constexpr const char* kUntitled = "Tarea programada";
// Goes into the task's record. The skipped event carries the fixed code "llm_not_ready" instead,
// so the two texts can change independently.
constexpr const char* kSkipReason = "modelos no listos";
// Both preview limits count bytes, not characters, so a text with accented letters is cut after
// fewer characters than the number suggests.
constexpr std::size_t kPromptPreviewBytes = 100;
constexpr std::size_t kResponsePreviewBytes = 200;

json name_of(const cron_scheduler::ScheduledTask& task) { return task.name ? json(*task.name) : json(nullptr); }

void emit(ipc::AppHandle& app, const std::string& event, json payload) { app.events().emit(event, std::move(payload)); }

// Whole seconds since the Unix epoch, with the fraction dropped: 1700000000.9 s gives 1700000000.
// Going through the given clock lets a caller control the times written to the threads and
// messages.
std::int64_t unix_now(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// Builds the text that is appended to the stored answer, images before videos; without media it is
// empty. Paths are escaped because they stand inside a quoted attribute: `a&b.png` becomes
// `a&amp;b.png`, while a raw quote would end the attribute early. A tag starts with a blank line
// to set it apart from the text before it.
std::string media_tags(const ck::ChatResponse& response) {
  std::string tags;
  for (const std::string& path : response.generated_images)
    tags += fmt::format("\n\n<generated-image path=\"{}\" alt=\"Imagen generada\"/>", core::escape_xml(path));
  for (const std::string& path : response.generated_videos)
    tags += fmt::format("\n\n<generated-video path=\"{}\" alt=\"Video generado\"/>", core::escape_xml(path));
  return tags;
}

// Copies of the settings a turn needs, so that nothing here points into the configuration once the
// read callback has returned. The default values also serve when the app state has no
// configuration at all.
struct TurnSettings {
  std::string model_id;
  // Empty when no active model entry is found or when that entry states no limit.
  std::optional<std::uint32_t> context_window;
  bool developer_mode = false;
  config::ToolPermissionsConfig tool_permissions;
  std::vector<std::string> folders;
  std::vector<std::string> individual_files;
};

// Takes all values inside one read call, so they come from the same configuration object. It is
// called twice in a run: once for the whole set and once more, after the wait for a client, for
// the model id alone.
TurnSettings read_settings(config::ConfigAccess& access) {
  TurnSettings out;
  access.read([&](const config::AppConfig& c) {
    // If the active selection matches no entry, model_id stays empty and context_window unset; the
    // other settings are still filled in.
    if (const config::AIModelEntry* entry =
            config::find_model_entry(c.ai_models, c.ai_models.active_selection.model_entry_id)) {
      out.context_window = entry->capabilities.max_context_window;
      out.model_id = entry->model_id;
    }
    out.developer_mode = c.developer_mode;
    out.tool_permissions = c.tool_permissions;
    for (const auto& f : c.folders) out.folders.push_back(f.path);
    out.individual_files = c.individual_files;
  });
  return out;
}

// The thread's id, or none when it could not be made (then already recorded
// and announced as a failure).
std::optional<std::int64_t> create_task_thread(ipc::AppHandle& app, const store::Store& db,
                                               const cron_scheduler::ScheduledTask& task, const std::string& label,
                                               const CronRunnerOptions& options) {
  const std::string title = task.name ? *task.name : kUntitled;
  const std::int64_t now = unix_now(*options.clock);
  // The source 'scheduler' and the task's id are the marks find_thread looks for on the next run.
  // A thread written without either would not be recognised, and the task would get a new one each
  // time.
  auto inserted = db.execute(
      "INSERT INTO chat_threads (title, created_at, updated_at, source, scheduled_task_id)\n"
      "VALUES (?, ?, ?, 'scheduler', ?)",
      {title, now, now, task.id});
  if (!inserted.ok()) {
    const std::string error = inserted.error().full_message();
    logger::error(kExecutionModule, fmt::format("Failed to create thread for task '{}': {}", label, error));
    const std::string message = fmt::format("Failed to create chat thread: {}", error);
    // The failure is recorded here because execute_scheduled_task returns at once when it gets no
    // thread id. Recording it there too would count one failure twice.
    if (auto recorded = cron_scheduler::record_task_failure(db, task.id, message, *options.clock); !recorded.ok())
      logger::warn(kExecutionModule, fmt::format("Failed to record the failure of task '{}': {}", label,
                                                 recorded.error().full_message()));
    // No thread_id key here, as there is no thread; fail_run does send one. The event's declared
    // type marks the field as optional for that reason.
    emit(app, "cron://task-failed",
         {{"task_id", task.id}, {"name", name_of(task)}, {"error", message},
          {"auto_disabled", task.consecutive_errors >= cron_scheduler::kMaxConsecutiveFailures - 1}});
    return std::nullopt;
  }
  // Must be read from the insert's own result, since the UPDATE that follows is a separate
  // statement.
  const std::int64_t thread_id = inserted->last_insert_rowid;
  // Without it the next run makes another thread; this one still goes on.
  if (auto kept = db.execute("UPDATE scheduled_tasks SET thread_id = ? WHERE id = ?", {thread_id, task.id}); !kept.ok())
    logger::warn(kExecutionModule, fmt::format("Failed to keep thread {} for task '{}': {}", thread_id, label,
                                               kept.error().full_message()));
  logger::info(kExecutionModule, fmt::format("Auto-created thread {} for task '{}'", thread_id, label));
  return thread_id;
}

// Returns the task's remembered thread if it still belongs to the task, otherwise makes a new one.
// A failed check is treated like a missing thread: it is logged and the run goes on with a new
// thread. Empty comes back only when creating one failed, which is by then recorded and announced.
std::optional<std::int64_t> find_thread(ipc::AppHandle& app, const store::Store& db,
                                        const cron_scheduler::ScheduledTask& task, const std::string& label,
                                        const CronRunnerOptions& options) {
  if (task.thread_id) {
    // The id alone is not enough. SQLite can give the id of a deleted row to a later one, so a
    // remembered id might now name some other conversation; matching source and task id keeps the
    // prompt and answer out of it.
    auto rows = db.fetch_rows("SELECT * FROM chat_threads WHERE id = ? AND source = 'scheduler' AND scheduled_task_id = ?",
                              {*task.thread_id, task.id}, 1);
    if (rows.ok() && !rows->empty()) return task.thread_id;
    if (rows.ok())
      logger::warn(kExecutionModule,
                   fmt::format("Thread {} for task '{}' no longer belongs to this task (deleted or id "
                               "recycled), creating new one",
                               *task.thread_id, label));
    else
      logger::warn(kExecutionModule, fmt::format("Failed to verify thread {} for task '{}': {}. Creating new one.",
                                                 *task.thread_id, label, rows.error().full_message()));
  }
  return create_task_thread(app, db, task, label, options);
}

// The slot's client once ready, waiting at most `ready_wait`; while waiting
// the remote configuration is fetched again, which may install one.
llm_client::LlmClientPtr wait_for_llm_ready(ipc::AppHandle& app, const state::AppState& s,
                                            const core::CancellationToken& token, const CronRunnerOptions& options) {
  // Without a slot or a readiness signal there is nothing to wait on; the null result makes the
  // caller record a skip, not a failure.
  if (!s.client_slot || !s.model_ready) return nullptr;
  // With the current time as the deadline this is a check rather than a wait, so a client that is
  // already there costs no refetch.
  auto now = s.model_ready->wait_for_ready_client(*s.client_slot, token, options.clock->now());
  if (now.ok()) return *now;

  auto tokens = app.states().get<state::TokenManagerState>();
  auto remote = app.states().get<state::RemoteConfigStateHandle>();
  if (tokens && remote && s.config) {
    // The fetch runs on the pool so that the wait below can start at once. Nobody waits for it to
    // finish, so it may outlast this function; the lambda therefore owns its handles and captures
    // no reference to the locals or parameters.
    core::default_task_pool().spawn_blocking([handles = commands::remote_handles(s, *tokens, *remote)] {
      auto fetched = remote_config::fetch_remote_config(handles);
      if (!fetched.ok())
        logger::warn(kExecutionModule,
                     fmt::format("Refetch during LLM ready wait failed: {}", fetched.error().full_message()));
    });
  }
  // The deadline is counted from here, so with the default options the run is held for about 20
  // seconds at most, however long the fetch takes. Any error from the wait turns into null.
  auto later = s.model_ready->wait_for_ready_client(*s.client_slot, token, options.clock->deadline_after(options.ready_wait));
  return later.ok() ? *later : nullptr;
}

// Builds the JSON kept beside the assistant's message. Tool calls, sources, reasoning and token
// usage are added just when the response has them, so a reader must expect those keys to be
// absent; source, task_id and parts are set in every case.
json assistant_metadata(const cron_scheduler::ScheduledTask& task, const ck::ChatResponse& response,
                        const ck::SourceRegistry& sources, const std::string& tags) {
  json meta = {{"source", "cron_scheduler"}, {"task_id", task.id}};
  std::vector<json> tool_calls;
  // `iteration` is the position in the tool history: two calls get 0 and 1, even if the model
  // asked for both in the same step.
  for (std::size_t i = 0; i < response.tool_history.size(); ++i)
    tool_calls.push_back({{"id", response.tool_history[i].id},
                          {"name", response.tool_history[i].name},
                          {"stage", "complete"},
                          {"iteration", i}});
  // Copied, not moved, because build_ui_parts below still needs the list.
  if (!tool_calls.empty()) meta["tool_calls"] = tool_calls;
  // The response's citations decide whether sources are written, but the list itself comes from
  // the registry that was shared with the turn.
  if (!response.citations.empty()) {
    json numbered = json::array();
    for (const ck::Citation& c : sources.entries())
      numbered.push_back(chat::source_object(json(ck::to_json(c))));
    meta["numbered_sources"] = std::move(numbered);
  }
  if (response.reasoning_content) meta["reasoning_content"] = *response.reasoning_content;
  if (response.token_usage) meta["token_usage"] = json(llm_client::to_json(*response.token_usage));
  std::vector<json> parts = ck::build_ui_parts(response.text_segments, tool_calls, response.reasoning_content);
  // Trimming removes the blank line media_tags puts in front, which is needed in the message text
  // but not in a part of its own. The media come last, after the parts built from the answer.
  if (const std::string_view trimmed = core::trim(tags); !trimmed.empty())
    parts.push_back({{"type", "text"}, {"text", std::string(trimmed)}});
  meta["parts"] = parts;
  return meta;
}

// Writes prompt, answer and thread time in one transaction. VELMOR_TRY leaves at the first error,
// before the commit, so the thread does not end up with a question that has no answer.
core::Status store_conversation(const store::Store& db, std::int64_t thread_id, const cron_scheduler::ScheduledTask& task,
                                const std::string& content, const json& metadata, std::int64_t t) {
  VELMOR_ASSIGN_OR_RETURN(store::Transaction tx, db.begin());
  const char* insert = "INSERT INTO chat_messages (thread_id, role, content, created_at, metadata) VALUES (?, ?, ?, ?, ?)";
  const json user_meta = {{"source", "cron_scheduler"}, {"task_id", task.id}};
  VELMOR_TRY(tx.execute(insert, {thread_id, "user", task.prompt, t, user_meta.dump()}));
  // One second later than the prompt, so that ordering by created_at puts the question before its
  // answer; both are written at the same moment and would otherwise tie.
  VELMOR_TRY(tx.execute(insert, {thread_id, "assistant", content, t + 1, metadata.dump()}));
  VELMOR_TRY(tx.execute("UPDATE chat_threads SET updated_at = ? WHERE id = ?", {t, thread_id}));
  return tx.commit();
}

// Common end for runs that fail once a thread exists, either in the turn or when storing its
// result. The event goes out even if the failure could not be recorded.
void fail_run(ipc::AppHandle& app, const store::Store& db, const cron_scheduler::ScheduledTask& task,
              std::int64_t thread_id, const std::string& message,
              const CronRunnerOptions& options) {
  // The count in `task` does not yet include this failure, hence the minus one: if the limit were
  // 5, a task that comes in with 4 earlier failures reports true, and one with 3 reports false.
  const bool auto_disabled = task.consecutive_errors >= cron_scheduler::kMaxConsecutiveFailures - 1;
  if (auto recorded = cron_scheduler::record_task_failure(db, task.id, message, *options.clock); !recorded.ok())
    logger::error(kExecutionModule,
                  fmt::format("Failed to record failure for task '{}': {}", task.id, recorded.error().full_message()));
  emit(app, "cron://task-failed",
       {{"task_id", task.id}, {"name", name_of(task)}, {"thread_id", thread_id}, {"error", message},
        {"auto_disabled", auto_disabled}});
}

}  // namespace

// Early returns are safe to add only where the outcome has been recorded and announced first,
// since the caller gets no result back.
void execute_scheduled_task(ipc::AppHandle& app, const state::AppState& s, const cron_scheduler::ScheduledTask& task,
                            const core::CancellationToken& token, const CronRunnerOptions& options) {
  const std::string label = task.name ? *task.name : task.id;
  logger::info(kExecutionModule,
               fmt::format("Executing task '{}': {}", label, core::safe_truncate(task.prompt, kPromptPreviewBytes)));
  emit(app, "cron://task-started", {{"task_id", task.id}, {"name", name_of(task)}});
  // The store must be present; unlike the configuration, client slot and readiness signal, it is
  // used without a check.
  const store::Store& db = *s.store;

  // Done before the wait for a client, so a skipped run can leave a new, empty thread behind. Its
  // id is kept on the task, and the next run picks it up again.
  const std::optional<std::int64_t> thread = find_thread(app, db, task, label, options);
  if (!thread) return;
  const std::int64_t thread_id = *thread;

  // Read before the prompt is stored, so the prompt appears once, as the last message. If the
  // history cannot be loaded, the turn goes ahead with the prompt alone.
  std::vector<ck::HistoryMessage> history;
  if (auto rows = chat::get_thread_messages(db, thread_id); rows.ok())
    history = ck::stored_messages_to_history(*rows);
  else
    logger::warn(kExecutionModule,
                 fmt::format("Failed to load thread {} history: {}", thread_id, rows.error().full_message()));
  ck::push_history_message(history, ck::new_text_message(task.prompt));

  // Without a configuration the defaults stand: developer mode off, no shared folders or files, no
  // context window and an empty model id.
  TurnSettings settings;
  if (s.config) settings = read_settings(*s.config);
  ck::ChatConfig config = ck::ChatConfig::new_config();
  config = ck::with_cancel_token(std::move(config), token);
  config.scheduled = true;  // no approval registry: tools that need approval are refused
  // Held by both the configuration and this function. The configuration is moved into the turn,
  // but the sources gathered there are needed afterwards for the metadata.
  auto sources = std::make_shared<ck::SourceRegistry>();
  config.source_registry = sources;
  config.source_resolver = ck::indexed_file_lookup(db);
  // Nobody can be asked: reads outside what the user shared are refused.
  config.known_read_path = ck::known_read_path(db, settings.folders, settings.individual_files);
  config = ck::apply_generation_config(std::move(config), task.generation_config ? &*task.generation_config : nullptr,
                                       settings.context_window);
  config = ck::with_trace(std::move(config), settings.developer_mode);
  config = ck::with_tool_permissions(std::move(config), settings.tool_permissions);
  // A prompt run in the background must not make itself, or another, recurring.
  for (const auto& tool : mcp_servers::scheduler::scheduled_turn_blocked_tools()) config.blocked_tools.push_back(tool);
  config.clock = options.clock;

  // Whatever the cause, a missing client counts as a skip. It is recorded by a different function
  // than a failure, and the prompt is not written to the thread.
  llm_client::LlmClientPtr client = wait_for_llm_ready(app, s, token, options);
  if (!client) {
    logger::warn(kExecutionModule,
                 fmt::format("Task '{}' skipped: LLM client not ready (placeholder still active)", label));
    if (auto recorded = cron_scheduler::record_task_skip(db, task.id, kSkipReason, *options.clock); !recorded.ok())
      logger::error(kExecutionModule,
                    fmt::format("Failed to record skip for task '{}': {}", task.id, recorded.error().full_message()));
    emit(app, "cron://task-skipped", {{"task_id", task.id}, {"name", name_of(task)}, {"reason", "llm_not_ready"}});
    return;
  }
  // The selection may have changed during the wait, for example through the refetched remote
  // configuration, so the model id is read again. The other settings stay as they were when the
  // configuration was built.
  if (s.config) settings.model_id = read_settings(*s.config).model_id;

  ck::ChatTurnRequest turn;
  turn.thread_id = thread_id;
  // From here on `config`, `history` and `client` are moved from and must not be used again in
  // this function.
  turn.config = std::move(config);
  turn.history = std::move(history);
  turn.model_id = settings.model_id;
  turn.client = std::move(client);
  turn.tools = s.tools;
  // The null sink discards the turn's streaming events, as no page is following this run; the
  // result comes back through the outcome alone.
  ck::ChatTurnOutcome outcome = ck::run_chat_turn(std::move(turn), core::null_event_sink());

  if (!outcome.response.ok()) {
    const std::string message = outcome.response.error().message();
    logger::error(kExecutionModule, fmt::format("Task '{}' failed: {}", label, message));
    fail_run(app, db, task, thread_id, message, options);
    return;
  }

  // A reference into `outcome`, which has to live until the last use below.
  const ck::ChatResponse& response = *outcome.response;
  // Taken after the turn, so both messages carry the time the answer was finished, not the time
  // the task started.
  const std::int64_t t = unix_now(*options.clock);
  // Used twice: appended to the stored message and added as a part in the metadata. The preview in
  // the completed event is cut from the message without the tags.
  const std::string tags = media_tags(response);
  const json metadata = assistant_metadata(task, response, *sources, tags);
  if (auto stored = store_conversation(db, thread_id, task, response.message + tags, metadata, t); !stored.ok()) {
    // An answer that was not kept is no success: the run counts as failed.
    const std::string error = stored.error().full_message();
    logger::error(kExecutionModule, fmt::format("Failed to persist conversation for task '{}': {}", label, error));
    fail_run(app, db, task, thread_id, fmt::format("Failed to persist conversation: {}", error), options);
    return;
  }
  // Comes after the storing, so a success is never recorded for an answer that was lost. If the
  // recording itself fails, the answer is kept and the completed event is still sent.
  if (auto recorded = cron_scheduler::record_task_success(db, task.id, *options.clock); !recorded.ok())
    logger::error(kExecutionModule,
                  fmt::format("Failed to record success for task '{}': {}", task.id, recorded.error().full_message()));
  logger::info(kExecutionModule, fmt::format("Task '{}' completed successfully", label));
  emit(app, "cron://task-completed",
       {{"task_id", task.id}, {"name", name_of(task)}, {"thread_id", thread_id},
        {"response_preview", std::string(core::safe_truncate(response.message, kResponsePreviewBytes))}});
}

}  // namespace velmor::cron_runner
