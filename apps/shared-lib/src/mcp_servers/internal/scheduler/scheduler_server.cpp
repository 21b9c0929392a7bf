/*
 * Exposes the cron task store to the chat as five tools. Two tables describe a request record:
 * json_table() gives its JSON keys and which are required, and schema_table() gives the
 * descriptions from which schema_of builds the tool's argument schema. A call reaches a handler as
 * a filled record, the handler passes it to a cron_scheduler function, and the result goes back as
 * JSON text. A store failure comes back as tool_error_json text, so results are dereferenced only
 * after ok(). The handlers share one database executor and one clock, both fixed when the server
 * is made.
 */
#include "mcp_servers/internal/scheduler/scheduler_server.h"

#include "core/json.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_error.h"

#include <nlohmann/json.hpp>

namespace velmor::mcp_servers::scheduler {

// The table is a function-local static, built on the first call and then returned by reference, so
// the reference stays valid for later callers. C++ guarantees that concurrent first calls build it
// once. The other tables here work the same way.
const core::json::Record<SchedulerCreateRequest>& SchedulerCreateRequest::json_table() {
  static const auto t = core::json::Record<SchedulerCreateRequest>("SchedulerCreateRequest")
                            .required("cron_expr", &SchedulerCreateRequest::cron_expr)
                            .required("prompt", &SchedulerCreateRequest::prompt)
                            .optional("name", &SchedulerCreateRequest::name)
                            .optional("schedule_tz", &SchedulerCreateRequest::schedule_tz);
  return t;
}

// An update carries the whole schedule and prompt: both are required, so a caller changing just
// the prompt must still send the current cron_expr. There is no timezone key, which matches the
// tool's description that the zone does not change.
const core::json::Record<SchedulerUpdateRequest>& SchedulerUpdateRequest::json_table() {
  static const auto t = core::json::Record<SchedulerUpdateRequest>("SchedulerUpdateRequest")
                            .required("id", &SchedulerUpdateRequest::id)
                            .required("cron_expr", &SchedulerUpdateRequest::cron_expr)
                            .required("prompt", &SchedulerUpdateRequest::prompt)
                            .optional("name", &SchedulerUpdateRequest::name);
  return t;
}

const core::json::Record<SchedulerDeleteRequest>& SchedulerDeleteRequest::json_table() {
  static const auto t =
      core::json::Record<SchedulerDeleteRequest>("SchedulerDeleteRequest").required("id", &SchedulerDeleteRequest::id);
  return t;
}

// The struct defaults enabled to false, but the key is required here, so a pause has to be asked
// for explicitly rather than follow from a missing key.
const core::json::Record<SchedulerSetEnabledRequest>& SchedulerSetEnabledRequest::json_table() {
  static const auto t = core::json::Record<SchedulerSetEnabledRequest>("SchedulerSetEnabledRequest")
                            .required("id", &SchedulerSetEnabledRequest::id)
                            .required("enabled", &SchedulerSetEnabledRequest::enabled);
  return t;
}

// The keys marked nullable are exactly the std::optional members: a task may have no name, and may
// not yet have a last run or status. A new member must be added to the struct, to this table and
// to summary_of, or it will not carry the task's value to the tools.
const core::json::Record<SchedulerTaskSummary>& SchedulerTaskSummary::json_table() {
  static const auto t = core::json::Record<SchedulerTaskSummary>("SchedulerTaskSummary")
                            .required("id", &SchedulerTaskSummary::id)
                            .nullable("name", &SchedulerTaskSummary::name)
                            .required("enabled", &SchedulerTaskSummary::enabled)
                            .required("schedule_expr", &SchedulerTaskSummary::schedule_expr)
                            .required("schedule_tz", &SchedulerTaskSummary::schedule_tz)
                            .required("prompt", &SchedulerTaskSummary::prompt)
                            .required("next_run", &SchedulerTaskSummary::next_run)
                            .nullable("last_run", &SchedulerTaskSummary::last_run)
                            .nullable("last_status", &SchedulerTaskSummary::last_status)
                            .required("consecutive_errors", &SchedulerTaskSummary::consecutive_errors);
  return t;
}

const core::json::Record<SchedulerListResponse>& SchedulerListResponse::json_table() {
  static const auto t = core::json::Record<SchedulerListResponse>("SchedulerListResponse")
                            .required("count", &SchedulerListResponse::count)
                            .required("tasks", &SchedulerListResponse::tasks);
  return t;
}

// Field names here must equal the keys in json_table(). object_schema takes the properties from
// this list but the required names from json_table(), so a name spelled differently in the two
// would be required without being described. Descriptions are part of the schema the tool
// publishes, so editing them changes what the model is told.
const schema::Fields<SchedulerCreateRequest>& schema_table(core::json::Tag<SchedulerCreateRequest>) {
  static const auto f =
      schema::Fields<SchedulerCreateRequest>()
          .field("cron_expr", &SchedulerCreateRequest::cron_expr,
                 "Cron expression in 5-field Unix format: 'minute hour day-of-month month day-of-week'. "
                 "Day-of-week is 0-6 with Sunday=0. Examples: '0 9 * * 1' = Monday 9am, '*/30 * * * *' = every 30 "
                 "minutes, '0 9 * * 1-5' = weekdays 9am, '0 18 * * *' = daily 6pm, '0 0 1 * *' = first of every "
                 "month at midnight")
          .field("prompt", &SchedulerCreateRequest::prompt,
                 "The instruction the AI will receive when this cron fires. Write it as a self-contained prompt "
                 "for the future AI run, NOT as a description of the cron itself. Example: 'Resume mis correos no "
                 "leídos del último día y dame los 5 más urgentes'. The cron will create a new chat thread and send "
                 "this as the user message.")
          .field("name", &SchedulerCreateRequest::name,
                 "Optional friendly name for the scheduled task (shown in the UI)")
          .field("schedule_tz", &SchedulerCreateRequest::schedule_tz,
                 "Optional IANA timezone string (e.g. 'America/Mexico_City', 'UTC', 'Europe/Madrid'). Defaults to "
                 "'America/Mexico_City'.");
  return f;
}

const schema::Fields<SchedulerUpdateRequest>& schema_table(core::json::Tag<SchedulerUpdateRequest>) {
  static const auto f =
      schema::Fields<SchedulerUpdateRequest>()
          .field("id", &SchedulerUpdateRequest::id, "UUID de la tarea programada")
          .field("cron_expr", &SchedulerUpdateRequest::cron_expr, "Nueva expresión cron en formato Unix de 5 campos")
          .field("prompt", &SchedulerUpdateRequest::prompt, "Nuevo prompt que la IA recibirá cuando se dispare el cron")
          .field("name", &SchedulerUpdateRequest::name, "Nuevo nombre amigable (opcional)");
  return f;
}

// The id has no format constraint in the schema: a std::string member yields just a string type,
// and the description alone says that a UUID is expected.
const schema::Fields<SchedulerDeleteRequest>& schema_table(core::json::Tag<SchedulerDeleteRequest>) {
  static const auto f = schema::Fields<SchedulerDeleteRequest>().field("id", &SchedulerDeleteRequest::id,
                                                                       "UUID de la tarea programada");
  return f;
}

const schema::Fields<SchedulerSetEnabledRequest>& schema_table(core::json::Tag<SchedulerSetEnabledRequest>) {
  static const auto f =
      schema::Fields<SchedulerSetEnabledRequest>()
          .field("id", &SchedulerSetEnabledRequest::id, "UUID de la tarea programada")
          .field("enabled", &SchedulerSetEnabledRequest::enabled, "true para activar, false para pausar");
  return f;
}

// Copies the task field by field, so the summary owns its strings and can outlive the task.
// Create, list and update all answer through this function, which keeps a task's shape the same in
// the three tools.
SchedulerTaskSummary summary_of(const cron_scheduler::ScheduledTask& task) {
  SchedulerTaskSummary s;
  s.id = task.id;
  s.name = task.name;
  s.enabled = task.enabled;
  s.schedule_expr = task.schedule_expr;
  s.schedule_tz = task.schedule_tz;
  s.prompt = task.prompt;
  s.next_run = task.next_run;
  s.last_run = task.last_run;
  s.last_status = task.last_status;
  s.consecutive_errors = task.consecutive_errors;
  return s;
}

// The entries are plain strings that must match the names registered in make_scheduler_server;
// renaming a tool there without changing it here would drop it from the block. Listing and
// deleting are not blocked, since neither makes a prompt recurring.
const std::vector<std::string>& scheduled_turn_blocked_tools() {
  static const std::vector<std::string> tools = {"scheduler_create", "scheduler_update", "scheduler_set_enabled"};
  return tools;
}

namespace {

template <class Record>
std::string record_text(const Record& r) {
  return core::json::to_text(r, 2);
}

}  // namespace

// Handlers hold their own shared_ptr to the executor, so the database stays alive as long as the
// server does. The clock is held by plain pointer and not owned: a caller that passes its own, for
// example in a test, must keep it alive until the server is gone.
std::shared_ptr<ToolServer> make_scheduler_server(std::shared_ptr<const store::Executor> db,
                                                  const core::Clock& clock) {
  auto server = std::make_shared<ToolServer>("scheduler", "scheduler_server", /*log_arguments=*/true);
  const core::Clock* c = &clock;
  // The record types used with add_typed must match the type given to schema_of, or the published
  // schema and the parsed arguments would disagree.
  server->add_typed<SchedulerCreateRequest>(
      mcp::McpToolInfo{"scheduler_create", std::nullopt,
                       "Crea una tarea programada/calendarizada (cron): un recordatorio o acción recurrente que la "
                       "IA ejecuta automáticamente cuando se cumple el horario. Úsalo para agendar tareas que corran "
                       "cada cierto tiempo.",
                       schema::schema_of<SchedulerCreateRequest>()},
      [db, c](SchedulerCreateRequest r, const core::CancellationToken&) {
        cron_scheduler::NewScheduledTask task;
        task.name = r.name;
        task.cron_expr = r.cron_expr;
        // The default zone is filled in here, before the store sees the task. The schema
        // description names the default to the model in words, so a change to kDefaultTaskZone
        // needs the same change there.
        task.schedule_tz = r.schedule_tz.value_or(cron_scheduler::kDefaultTaskZone);
        task.prompt = r.prompt;
        auto made = cron_scheduler::create_scheduled_task(*db, task, *c);
        if (!made.ok()) return tool_error_json(made.error().message());
        return record_text(summary_of(*made));
      });
  // Listing takes no arguments, so it is registered with add instead of add_typed, with an empty
  // object schema written by hand and a handler that receives just the cancellation token.
  server->add(mcp::McpToolInfo{"scheduler_list", std::nullopt,
                               "Lista todas las tareas programadas/calendarizadas, recordatorios y acciones "
                               "recurrentes con su id, nombre, expresión cron, timezone, prompt, próxima ejecución, "
                               "última ejecución y estado reciente. Úsalo cuando el usuario pregunte qué tareas "
                               "tiene agendadas.",
                               nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}},
              [db](const core::CancellationToken&) {
                auto tasks = cron_scheduler::list_scheduled_tasks(*db);
                if (!tasks.ok()) return tool_error_json(tasks.error().message());
                SchedulerListResponse out;
                // The count is taken from the same result the loop walks, so it equals the length
                // of tasks. With no tasks the answer is a count of 0 and an empty list, not an
                // error.
                out.count = tasks->size();
                for (const auto& t : *tasks) out.tasks.push_back(summary_of(t));
                return record_text(out);
              });
  server->add_typed<SchedulerUpdateRequest>(
      mcp::McpToolInfo{"scheduler_update", std::nullopt,
                       "Actualiza la expresión cron, el prompt y opcionalmente el nombre de una tarea programada "
                       "existente. No cambia la timezone.",
                       schema::schema_of<SchedulerUpdateRequest>()},
      [db, c](SchedulerUpdateRequest r, const core::CancellationToken&) {
        // The name is handed over still optional, so the store can tell an absent name from a
        // given one. The clock goes along, as it does for create and set-enabled.
        auto updated = cron_scheduler::update_scheduled_task(*db, r.id, r.name, r.cron_expr, r.prompt, *c);
        if (!updated.ok()) return tool_error_json(updated.error().message());
        return record_text(summary_of(*updated));
      });
  server->add_typed<SchedulerDeleteRequest>(
      mcp::McpToolInfo{"scheduler_delete", std::nullopt, "Elimina permanentemente una tarea programada.",
                       schema::schema_of<SchedulerDeleteRequest>()},
      [db](SchedulerDeleteRequest r, const core::CancellationToken&) {
        auto deleted = cron_scheduler::delete_scheduled_task(*db, r.id);
        if (!deleted.ok()) return tool_error_json(deleted.error().message());
        // After a delete there is no task left to summarise, so the answer repeats the requested
        // id.
        return core::json::dump(nlohmann::json{{"deleted", true}, {"id", r.id}}, 2);
      });
  server->add_typed<SchedulerSetEnabledRequest>(
      mcp::McpToolInfo{"scheduler_set_enabled", std::nullopt,
                       "Activa (enabled=true) o pausa (enabled=false) una tarea programada sin eliminarla. Al "
                       "reactivarla, recalcula la próxima ejecución desde el momento actual.",
                       schema::schema_of<SchedulerSetEnabledRequest>()},
      [db, c](SchedulerSetEnabledRequest r, const core::CancellationToken&) {
        auto set = cron_scheduler::set_scheduled_task_enabled(*db, r.id, r.enabled, *c);
        if (!set.ok()) return tool_error_json(set.error().message());
        // The answer is built from the request, not from the stored task, so it does not show the
        // recalculated next run; scheduler_list does.
        return core::json::dump(nlohmann::json{{"enabled", r.enabled}, {"id", r.id}}, 2);
      });
  return server;
}

}  // namespace velmor::mcp_servers::scheduler
