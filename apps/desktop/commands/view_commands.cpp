// The commands of the visible-files view: its filter and its rows. Each
// holds the view manager's lock for the whole command.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "core/text.h"
#include "state/app_state.h"
#include "store/rows/file_rows.h"
#include "store/view_manager.h"

#include <fmt/format.h>

#include <cstdio>

namespace velmor::commands {
namespace {

using ViewPtr = std::shared_ptr<store::ViewManager>;

// The answer with_view gives when the state has no view manager.
core::Error no_view() { return core::Error("View manager not available"); }

// For commands that only change the view: the number in a successful result is dropped and the
// window gets null, while an error is passed on.
CommandResult nothing_or_error(const core::Result<std::int64_t>& r) {
  if (!r.ok()) return r.error();
  return ordered_json(nullptr);
}

// Common frame of the view commands: check that the manager exists, take its lock, then run f on
// it. The result is converted to CommandResult, so f may return anything that converts to it.
template <class F>
CommandResult with_view(const AppStatePtr& s, F&& f) {
  if (!s->view_manager) return no_view();
  // The lock needs a named variable; an unnamed temporary would release it at the end of this
  // statement, before f runs. It is released only after f's result has been built.
  auto held = s->view_manager->hold();
  return f(*s->view_manager);
}

}  // namespace

// Does the same reset as reset_view_filter, but prints a line to standard output and adds context
// to the error. It has its own registration function, so it can be registered apart from the other
// view commands.
void register_reset_file_view_command(ipc::CommandRegistry& registry) {
  registry.add(
      "reset_file_view", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        std::puts("reset_file_view command called - Resetting file view to show all files");
        return with_view(s, [](store::ViewManager& v) -> CommandResult {
          auto r = v.reset_view();
          if (!r.ok()) return r.error().context("Failed to reset view");
          return ordered_json(nullptr);
        });
      },
      State<state::AppState>{"state"});
}

void register_view_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "update_view_for_folder", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::string> folder) -> CommandResult {
        std::printf("update_view_for_folder command called with folder: %s\n", core::debug_optional(folder).c_str());
        return with_view(s, [&](store::ViewManager& v) -> CommandResult {
          // No folder means no filter at all. An empty string is still a folder and takes the
          // other path.
          if (!folder) {
            std::puts("   Resetting view to show all files");
            return nothing_or_error(v.reset_view());
          }
          std::printf("   Creating fresh filter for folder: %s\n", folder->c_str());
          // Built from a default filter with only the folder set, so search text or extensions
          // chosen earlier are not copied into it. The folder "/docs" becomes the one-element list
          // {"/docs"}.
          store::ViewFilter fresh;
          fresh.folder_paths = std::vector<std::string>{*folder};
          return nothing_or_error(v.update_visible_files_view(fresh));
        });
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::string>>{"folder"});
  registry.add(
      "update_visible_files_view", CommandMode::Task,
      [](AppStatePtr s, nlohmann::json filter) -> CommandResult {
        // Parsed before with_view, so a malformed filter is refused without taking the lock or
        // touching the view.
        auto parsed = store::view_filter_from_json(filter);
        if (!parsed.ok()) return parsed.error();
        return with_view(s, [&](store::ViewManager& v) { return nothing_or_error(v.update_visible_files_view(*parsed)); });
      },
      State<state::AppState>{"state"}, Arg<nlohmann::json>{"filter"});
  registry.add(
      "apply_search_filter", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::string> query) -> CommandResult {
        // An absent query is handed to the manager as it is; the extension and folder commands
        // below treat their optional lists the same way.
        return with_view(s, [&](store::ViewManager& v) { return nothing_or_error(v.apply_search(query)); });
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::string>>{"query"});
  registry.add(
      "apply_extension_filter", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::vector<std::string>> extensions) -> CommandResult {
        return with_view(s, [&](store::ViewManager& v) { return nothing_or_error(v.apply_extensions(extensions)); });
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::vector<std::string>>>{"extensions"});
  registry.add(
      "apply_folder_filter", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::vector<std::string>> folders) -> CommandResult {
        return with_view(s, [&](store::ViewManager& v) { return nothing_or_error(v.apply_folders(folders)); });
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::vector<std::string>>>{"folders"});
  registry.add(
      "reset_view_filter", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        return with_view(s, [](store::ViewManager& v) { return nothing_or_error(v.reset_view()); });
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_view_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // The return type is spelled out because the macros return an error while the end returns
        // JSON, and a lambda cannot deduce one type from both.
        return with_view(s, [](store::ViewManager& v) -> CommandResult {
          const store::Store& db = v.store();
          VELMOR_ASSIGN_OR_RETURN(std::int64_t total,
                                  db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM VisibleIndexedFiles"));
          // The ten most frequent extensions, largest count first. SQL puts all rows with a null
          // ext in a single group, which is shown as "no_extension" below.
          VELMOR_ASSIGN_OR_RETURN(auto exts, db.fetch_all<store::ExtensionCountRow>(
                                                 "SELECT ext, COUNT(*) as count FROM VisibleIndexedFiles GROUP BY "
                                                 "ext ORDER BY count DESC LIMIT 10"));
          using Sizes = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<double>>;
          // An aggregate without GROUP BY yields one row even when nothing matches, with nulls in
          // it, hence the optionals. With sizes 10, 20 and null the answer is minimum 10, maximum
          // 20 and average 15, while total_count is 3.
          VELMOR_ASSIGN_OR_RETURN(auto sizes, db.fetch_one<Sizes>(
                                                  "SELECT MIN(size_bytes), MAX(size_bytes), AVG(size_bytes) FROM "
                                                  "VisibleIndexedFiles WHERE size_bytes IS NOT NULL"));
          ordered_json out;
          out["total_count"] = total;
          // Set before the loop so the key holds [] when the view has no rows.
          out["extensions"] = ordered_json::array();
          // Each inner pair starts with a string, so the JSON library reads the braces as an
          // object with the keys extension and count.
          for (const auto& e : exts)
            out["extensions"].push_back({{"extension", e.ext.value_or("no_extension")}, {"count", e.count}});
          const auto& [min, max, avg] = sizes;
          out["size_stats"] = {{"min_size", min ? ordered_json(*min) : ordered_json(nullptr)},
                               {"max_size", max ? ordered_json(*max) : ordered_json(nullptr)},
                               {"avg_size", avg ? ordered_json(*avg) : ordered_json(nullptr)}};
          return out;
        });
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_current_filter", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // The filter is turned into JSON while the lock is still held, so no command that takes
        // the same lock can change it halfway.
        return with_view(s, [](store::ViewManager& v) -> CommandResult { return store::to_json(v.current_filter()); });
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_visible_files", CommandMode::Task,
      [](AppStatePtr s, std::int64_t offset, std::int64_t limit) -> CommandResult {
        return with_view(s, [&](store::ViewManager& v) -> CommandResult {
          // The query below names VisibleIndexedFiles directly, so the view has to exist first; if
          // that fails, the error is returned and no query runs.
          VELMOR_TRY(v.ensure_view_exists());
          // The values are bound in the order of the placeholders, limit first, although the
          // command takes offset first. Offset 40 with limit 20 skips 40 rows and returns up to
          // 20.
          VELMOR_ASSIGN_OR_RETURN(auto files, v.store().fetch_all<store::File>(
                                                  "SELECT * FROM VisibleIndexedFiles LIMIT ? OFFSET ?", {limit, offset}));
          ordered_json out = ordered_json::array();
          for (const auto& f : files) out.push_back(store::to_json(f));
          return out;
        });
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"offset"}, Arg<std::int64_t>{"limit"});
  // Counts the whole view without offset or limit, which gives a caller of get_visible_files the
  // total to page through.
  registry.add(
      "get_visible_files_count", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        return with_view(s, [](store::ViewManager& v) -> CommandResult {
          VELMOR_TRY(v.ensure_view_exists());
          VELMOR_ASSIGN_OR_RETURN(std::int64_t n,
                                  v.store().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM VisibleIndexedFiles"));
          return ordered_json(n);
        });
      },
      State<state::AppState>{"state"});
}

}  // namespace velmor::commands
