// The configuration and advanced-settings commands: read the arguments, call
// the settings services, shape the answers.

#include "commands/command_kit.h"
#include "commands/settings_commands.h"
#include "config/config_json.h"
#include "core/event_sink.h"
#include "mcp_servers/internal/router.h"
#include "settings/advanced_service.h"
#include "settings/config_service.h"
#include "state/app_state.h"
#include "store/sqlite/store.h"
#include "watcher/files_indexing.h"

namespace velmor::commands {
namespace {

// A record argument read by the configuration's rules; an unreadable one is
// refused like any other bad argument, before anything is touched.
template <class T>
core::Result<T> read_record(const nlohmann::json& raw, std::string_view key, std::string_view command) {
  // T alone picks the reading rules, so one helper serves both AppConfig and AdvancedConfig.
  auto value = config::read_json<T>(raw);
  // The error is reworded rather than replaced by a new one. The text names the argument and the
  // command, such as "config" and "update_config", and carries the reader's full message, so the
  // page learns which field was at fault.
  if (!value.ok()) return value.error().reworded(ipc::invalid_args_text(key, command, value.error().full_message()));
  return value;
}

}  // namespace

// Registers reading and writing of the main configuration. An update runs in a fixed order: read
// the record, write it, then let the watcher and the indexing follow what the write reports as
// changed.
void register_config_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_config", CommandMode::Task,
      [](std::shared_ptr<state::ConfigState> s) -> CommandResult {
        ordered_json answer = settings::get_config(*s->config, *s->store);
        // Not a setting: the reader skips it when the page sends the record back.
        if (!s->config_notices.empty()) answer["config_notices"] = s->config_notices;
        return answer;
      },
      State<state::ConfigState>{"state"});

  registry.add(
      "update_config", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s, std::shared_ptr<state::PipelineState>,
         std::shared_ptr<state::TokenManagerState>, nlohmann::json raw,
         std::optional<nlohmann::json> base) -> CommandResult {
        // The record is read in full even when base is given and the raw JSON is what gets
        // compared: this way an unreadable record is refused before either path writes.
        VELMOR_ASSIGN_OR_RETURN(config::AppConfig incoming, read_record<config::AppConfig>(raw, "config", "update_config"));
        // Telemetry is null when there is no client, and the cast gives null when the tools are
        // absent or are not a Router.
        settings::UpdateConfigContext ctx{*s->config, *s->store, app.events(), s->telemetry.get(),
                                          dynamic_cast<mcp_servers::Router*>(s->tools.get())};
        // With the configuration the page read, only the page's own changes are
        // written: another command may have changed the configuration since.
        auto updated = base && base->is_object() ? settings::update_config(ctx, raw, *base)
                                                 : settings::update_config(ctx, std::move(incoming));
        // Stops before the steps below, so a failed write changes neither the watched folders nor
        // the indexing.
        if (!updated.ok()) return std::move(updated).error();
        // The steps from here on use the lists in the update's result, not the record the page
        // sent, so unchanged folders cause no work.
        watcher::follow_folder_list(app, s, updated->added, updated->removed);
        // to_index steers this run and the flag of the filter step after it: with one new folder
        // and folder_filters_changed true the flag is false, with no new folder it is true.
        watcher::trigger_files_run_for_new_folders(app, updated->to_index, core::default_task_pool());
        // A run for new folders walks the changed ones too.
        watcher::apply_changed_filters(app, *s, updated->refiltered,
                                       updated->folder_filters_changed && updated->to_index.empty(),
                                       core::default_task_pool());
        return ordered_json(nullptr);
      },
      AppParam{}, State<state::AppState>{"state"}, State<state::PipelineState>{"pipelineState"},
      State<state::TokenManagerState>{"tokenManager"}, Arg<nlohmann::json>{"config"},
      Arg<std::optional<nlohmann::json>>{"base"});
}

void register_captioning_command(ipc::CommandRegistry& registry) {
  registry.add(
      "update_image_captioning_provider", CommandMode::Task,
      [](AppStatePtr s, std::string provider) -> CommandResult {
        // One setting is changed without the page sending the whole record, so there is no base to
        // compare.
        return null_or_error(settings::update_image_captioning_provider(*s->config, provider));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"provider"});
}

// Registers the settings behind the PIN. All three commands pass the same pin_attempts object, so
// tries are tracked together whichever command made them; a further command that takes the PIN has
// to pass it too.
void register_advanced_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "verify_advanced_pin", CommandMode::Task,
      [](AppStatePtr s, std::string pin) -> CommandResult {
        // A wrong PIN can be told from a failed check: the first is a plain false, the second an
        // error.
        VELMOR_ASSIGN_OR_RETURN(bool matched, settings::verify_advanced_pin(*s->config, *s->pin_attempts, pin));
        return ordered_json(matched);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"pin"});

  registry.add(
      "get_advanced_settings", CommandMode::Task,
      [](AppStatePtr s, std::string pin) -> CommandResult {
        // The PIN comes with each call. Nothing here remembers an earlier verify_advanced_pin, so
        // the page has to send it again.
        VELMOR_ASSIGN_OR_RETURN(config::AdvancedConfig advanced,
                                settings::get_advanced_settings(*s->config, *s->pin_attempts, pin));
        return config::write_json(advanced);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"pin"});

  registry.add(
      "update_advanced_settings", CommandMode::Task,
      [](AppStatePtr s, std::string pin, nlohmann::json raw) -> CommandResult {
        // The record is read before the PIN is looked at, so an unreadable one is refused without
        // reaching pin_attempts.
        VELMOR_ASSIGN_OR_RETURN(config::AdvancedConfig advanced,
                                read_record<config::AdvancedConfig>(raw, "advanced", "update_advanced_settings"));
        return null_or_error(settings::update_advanced_settings(*s->config, *s->pin_attempts, pin, std::move(advanced)));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"pin"}, Arg<nlohmann::json>{"advanced"});
}

}  // namespace velmor::commands
