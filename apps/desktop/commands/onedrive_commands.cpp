// The OneDrive commands of the window: the synced files, a file's browser
// link and thumbnail, the folder browser, and the sync settings, whose save
// removes the data of folders no longer synced.

#include "auth/token_manager.h"
#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "config/config_json.h"
#include "core/encoding.h"
#include "core/text.h"
#include "embeddings_v2/unified_index.h"
#include "graph_client/graph_client.h"
#include "logger/logger.h"
#include "state/app_state.h"
#include "store/rows/onedrive_files.h"
#include "store/sqlite/store.h"
#include "sync_v2/onedrive/onedrive_provider.h"

#include <fmt/format.h>

#include <set>

namespace velmor::commands {
namespace {

// Serves the window's OneDrive views from two sources: folder listings and thumbnails come live
// from Graph, while the file list and browser links come from the local store. The live commands
// first obtain a client through drive_graph_for, which fails early when there is no usable
// sign-in. Saving the sync settings ties both sides together: the new settings are saved first,
// then the stored rows of dropped folders are removed, and last the sync metadata is cleared so
// that the next sync starts over.
constexpr std::string_view kDriveModule = "pipeline";

core::Error drive_no_store() { return core::Error("Database not available"); }

// The Graph root comes from the application state, which these commands
// do not take as an argument.
core::Result<graph_client::GraphClient> drive_graph_for(ipc::AppHandle& app, const TokenStatePtr& t) {
  auto s = app.states().get<state::AppState>();
  // Both an unregistered token state and one without a manager count as not signed in, with the
  // same context text as a failed token request.
  if (!t || !t->manager)
    return auth::TokenError(auth::TokenError::Kind::NotAuthenticated).to_error().context("Failed to get access token");
  // The token's value is not used. Asking for it now makes a sign-in problem show up here with a
  // clear message; the client gets the manager and asks for tokens by itself.
  auto token = t->manager->get_token();
  if (!token.ok()) return token.error().context("Failed to get access token");
  return graph_client::GraphClient::with_token_provider(t->manager, s ? s->graph_base : std::string());
}

// Keeps a missing value apart from an empty string: the first becomes null, the second stays "".
ordered_json drive_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Builds a one-line text for the log. The names are quoted so that odd characters in a path cannot
// break the line, and doubled braces are how fmt prints a single one.
std::string drive_config_debug(const config::OneDriveSyncConfig& c) {
  std::string folders;
  for (const auto& f : c.synced_folders) {
    if (!folders.empty()) folders += ", ";
    folders += fmt::format("OneDriveSyncedFolder {{ id: {}, path: {}, name: {}, is_enabled: {} }}",
                           core::debug_quoted(f.id), core::debug_quoted(f.path), core::debug_quoted(f.name),
                           f.is_enabled);
  }
  return fmt::format("OneDriveSyncConfig {{ max_file_size_mb: {}, synced_folders: [{}], sync_interval_minutes: {} }}",
                     c.max_file_size_mb, folders, c.sync_interval_minutes);
}

// Removes the files of a folder no longer synced, with its sub-folders'
// (by path), and their index rows; answers how many rows went.
std::size_t drive_remove_folder_files(const store::Store& db, const config::OneDriveSyncedFolder& folder) {
  // The slash at the end keeps siblings apart: "/Docs/" is a prefix of "/Docs/a.txt" but not of
  // "/Docs2/a.txt". A path that already ends in one is left alone.
  const std::string prefix = folder.path.ends_with("/") ? folder.path : folder.path + "/";
  auto ids = store::onedrive_files::ids_in_folder(db, folder.id, prefix);
  // A failed lookup and an empty folder both give 0, so one folder's trouble does not stop the
  // cleanup of the others.
  if (!ids.ok() || ids->empty()) return 0;
  std::size_t removed = 0;
  for (const std::string& id : *ids) {
    // Index rows go before the file row. If they cannot be removed, the file row is kept, so no
    // index rows are left without their file. With five files and one such failure, the answer is
    // 4.
    if (!embeddings_v2::delete_content_index_rows(db, id, "OneDriveFile").ok()) continue;
    if (store::onedrive_files::delete_file(db, id).ok()) removed += 1;
  }
  return removed;
}

// A stored file as the view shows it: the indexed mark as a flag.
ordered_json drive_file_json(const store::OneDriveFile& r) {
  ordered_json j;
  j["rowid"] = r.rowid;
  j["remote_id"] = r.remote_id;
  j["name"] = r.name;
  j["remote_path"] = drive_or_null(r.remote_path);
  // An unknown size is null, which the view can tell from a real size of 0.
  j["size_bytes"] = r.size_bytes ? ordered_json(*r.size_bytes) : nullptr;
  j["mime_type"] = drive_or_null(r.mime_type);
  j["web_url"] = drive_or_null(r.web_url);
  j["parent_folder_id"] = drive_or_null(r.parent_folder_id);
  j["modified_at"] = r.modified_at;
  j["text_excerpt"] = drive_or_null(r.text_excerpt);
  j["excerpt_method"] = drive_or_null(r.excerpt_method);
  // Only the value 1 counts as indexed; any other value of the mark is shown as false.
  j["has_embeddings"] = r.has_embeddings == 1;
  return j;
}

}  // namespace

void register_onedrive_sync_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "list_onedrive_folders", CommandMode::Task,
      [](ipc::AppHandle& app, TokenStatePtr t, std::optional<std::string> parent_id) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto client, drive_graph_for(app, t));
        auto items = client.list_drive_children(parent_id);
        if (!items.ok()) return items.error().outermost().context("Failed to list OneDrive folders");
        ordered_json out = ordered_json::array();
        for (const auto& item : *items) {
          // The listing mixes files and folders; an item without the folder part is a file and is
          // skipped.
          if (!item.folder) continue;
          ordered_json f;
          f["id"] = item.id;
          f["name"] = item.name;
          // An item may come without a parent reference; the path is then built from the name and
          // no parent path.
          f["path"] = sync_v2::onedrive::item_path(item.parent_reference ? item.parent_reference->path : std::nullopt,
                                                   item.name);
          f["child_count"] = item.folder->child_count ? ordered_json(*item.folder->child_count) : nullptr;
          out.push_back(std::move(f));
        }
        logger::info(kDriveModule, fmt::format("Listed {} OneDrive folders", out.size()));
        return out;
      },
      AppParam{}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::optional<std::string>>{"parentId"});

  registry.add(
      "onedrive_get_sync_config", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        config::OneDriveSyncConfig copy;
        // Copies the settings inside the read callback and leaves the JSON work until after it has
        // returned.
        s->config->read([&](const config::AppConfig& c) { copy = c.integrations.onedrive_sync; });
        return config::write_json(copy);
      },
      State<state::AppState>{"state"});

  registry.add(
      "onedrive_update_sync_config", CommandMode::Task,
      [](AppStatePtr s, nlohmann::json raw) -> CommandResult {
        // The argument is taken as raw JSON and parsed here, and a parse error is worded like any
        // other invalid argument of this command.
        auto incoming = config::read_json<config::OneDriveSyncConfig>(raw);
        if (!incoming.ok())
          return core::Error(ipc::invalid_args_text("config", "onedrive_update_sync_config",
                                                    incoming.error().full_message()));
        logger::info(kDriveModule, "Updating onedrive sync config: " + drive_config_debug(*incoming));
        std::vector<config::OneDriveSyncedFolder> removed;
        bool changed = false;
        core::Status saved = core::ok();
        // The callback compares, replaces and saves in one go, so the old list it compares with is
        // the one it overwrites. Its findings leave through the captured variables.
        s->config->write([&](config::AppConfig& c) {
          std::set<std::string> old_ids, new_ids;
          for (const auto& f : c.integrations.onedrive_sync.synced_folders) old_ids.insert(f.id);
          for (const auto& f : incoming->synced_folders) new_ids.insert(f.id);
          // Compares ids only, so a new name, path or size limit is not a change. From {A, B} to
          // {B, C}, changed is true and A is removed; from {A} to {A, B}, changed is true and
          // nothing is removed.
          changed = old_ids != new_ids;
          for (const auto& f : c.integrations.onedrive_sync.synced_folders)
            if (!new_ids.count(f.id)) removed.push_back(f);
          // Must come after the loop above, which still needs the old folders with their paths.
          c.integrations.onedrive_sync = *incoming;
          saved = s->config->save(c);
        });
        // Returns before any cleanup, so a failed save deletes no stored files.
        if (!saved.ok()) return saved.error().outermost();
        if (changed && s->store) {
          for (const auto& f : removed) drive_remove_folder_files(*s->store, f);
          if (!removed.empty()) logger::info(kDriveModule, fmt::format("Cleaned up data for {} removed folders", removed.size()));
          logger::info(kDriveModule, "Synced folders changed, clearing delta token for full resync");
          // Runs after any change of the id set, added folders included, because a delta token
          // from the old set would not bring in files that a new folder already holds.
          auto cleared = s->store->execute("DELETE FROM sync_metadata WHERE integration = 'onedrive'");
          if (!cleared.ok()) return cleared.error().outermost();
        }
        return ordered_json(nullptr);
      },
      State<state::AppState>{"state"}, Arg<nlohmann::json>{"config"});

  registry.add(
      "onedrive_get_files", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // A missing store is an error here, not an empty list, so the page does not mistake it for
        // an account without files.
        if (!s->store) return drive_no_store();
        auto rows = store::onedrive_files::list_newest_first(*s->store);
        if (!rows.ok()) return rows.error().outermost();
        ordered_json out = ordered_json::array();
        for (const auto& r : *rows) out.push_back(drive_file_json(r));
        logger::info(kDriveModule, fmt::format("Fetched {} OneDrive files for frontend", out.size()));
        return out;
      },
      State<state::AppState>{"state"});

  registry.add(
      "onedrive_get_thumbnail", CommandMode::Task,
      [](ipc::AppHandle& app, TokenStatePtr t, std::string item_id) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto client, drive_graph_for(app, t));
        auto bytes = client.download_thumbnail(item_id);
        if (!bytes.ok()) return bytes.error().outermost().context("Failed to get thumbnail");
        // The JPEG label is fixed and not worked out from the bytes.
        return ordered_json("data:image/jpeg;base64," + core::base64_encode(*bytes));
      },
      AppParam{}, State<state::TokenManagerState>{"tokenManager"}, Arg<std::string>{"itemId"});
}

// Tries the exact path first and the bare file name second. A store error ends the search at once;
// only a lookup that finds no link moves on to the next step.
void register_onedrive_file_url_command(ipc::CommandRegistry& registry) {
  registry.add(
      "get_onedrive_file_url", CommandMode::Task,
      [](AppStatePtr s, std::string remote_path) -> CommandResult {
        if (!s->store) return drive_no_store();
        auto by_path = store::onedrive_files::web_url_at_path(*s->store, remote_path);
        if (!by_path.ok()) return by_path.error().outermost();
        if (*by_path) return ordered_json(**by_path);
        const std::size_t slash = remote_path.rfind('/');
        // "/Docs/a.txt" has its last slash at index 5, so the name starts at 6 and is "a.txt"; a
        // path without a slash is used whole. The second lookup knows nothing of the folder, so a
        // file of the same name elsewhere can match.
        const std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
        auto by_name = store::onedrive_files::web_url_named(*s->store, name);
        if (!by_name.ok()) return by_name.error().outermost();
        if (*by_name) return ordered_json(**by_name);
        return core::Error("No web URL found for OneDrive path: " + remote_path);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"remotePath"});
}

}  // namespace velmor::commands
