// The mail sync settings (configuration, folder switches) and the status
// records of the mail view.

#include "config/app_config.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "store/rows/mail_rows.h"
#include "store/sqlite/store.h"
#include "sync_v2/email/mail_service.h"
#include "sync_v2/email/provider.h"

#include <fmt/format.h>

namespace velmor::sync_v2::email {
namespace {

// Turns a failed count into 0, so one broken query costs the status record a number, not the whole
// answer. The caller cannot tell such a 0 from a folder that is really empty.
std::int64_t or_zero(const core::Result<std::int64_t>& n) { return n.ok() ? *n : 0; }

// The defaults are what the mail view sees before a status was ever stored: no last sync, not
// syncing, a window of 30 days.
struct StatusRow {
  std::optional<std::int64_t> last_sync;
  bool is_syncing = false;
  std::int32_t history_days = kDefaultHistoryDays;
};

// Tells three cases apart: a failed read is an error, a missing row gives the defaults, and in a
// stored row each empty column leaves the default of its field in place.
core::Result<StatusRow> read_status(const store::Store& db) {
  auto stored = store::mail::sync_status(db);
  if (!stored.ok()) return stored.error().outermost().prefixed("Failed to get sync status");
  StatusRow s;
  if (!*stored) return s;
  const store::mail::SyncStatus& r = **stored;
  if (r.is_syncing) s.is_syncing = *r.is_syncing;
  s.last_sync = r.last_sync;
  if (r.history_days) s.history_days = static_cast<std::int32_t>(*r.history_days);
  return s;
}

// Shared by both status calls, which differ just in how they build `folders`. The JSON type keeps
// insertion order, so moving an assignment here moves the field in the answer.
ordered_json status_json(const store::Store& db, const StatusRow& s, ordered_json folders) {
  ordered_json j;
  j["total_emails"] = or_zero(store::mail::count_all(db));
  // One mail can own several chunk rows, hence the distinct count: three chunks of one mail add 1,
  // not 3.
  j["emails_with_embeddings"] = or_zero(
      db.fetch_scalar<std::int64_t>("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'Email'"));
  j["last_sync"] = s.last_sync ? ordered_json(*s.last_sync) : ordered_json(nullptr);
  j["is_syncing"] = s.is_syncing;
  j["history_days"] = s.history_days;
  j["folders"] = std::move(folders);
  return j;
}

ordered_json nullable_folder_type(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

core::Status set_folder_sync(const store::Store& db, const std::string& folder_id, bool sync_enabled,
                             bool include_in_rag) {
  logger::info(kMailLogModule, fmt::format("Setting folder sync: {} (sync={}, rag={})", folder_id, sync_enabled,
                                    include_in_rag));
  // Lives outside the transaction so that the cleanup is logged after it has succeeded, with the
  // number of mails it covered.
  std::size_t cleaned = 0;
  // An immediate transaction takes SQLite's write lock at its start, so no other writer can add
  // index rows between listing the folder's keys and deleting them.
  auto done = db.transaction(
      [&](const store::Executor& tx) -> core::Status {
        VELMOR_TRY(store::mail::set_folder_switches(tx, folder_id, sync_enabled, include_in_rag));
        if (include_in_rag) return core::ok();
        // By the index rows themselves: on-demand embeddings never set has_embeddings.
        VELMOR_ASSIGN_OR_RETURN(std::vector<std::string> ids, store::mail::indexed_keys_in_folder(tx, folder_id));
        // Nothing is indexed, but the switches written above still count: this ends the
        // transaction as a success.
        if (ids.empty()) return core::ok();
        for (const std::string& id : ids) VELMOR_TRY(embeddings_v2::delete_content_index_rows(tx, id, "Email"));
        VELMOR_TRY(store::mail::take_folder_out_of_retrieval(tx, folder_id));
        cleaned = ids.size();
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!done.ok()) return done.error().outermost().prefixed("Failed to update folder");
  if (cleaned > 0)
    logger::info(kMailLogModule, fmt::format("Cleaned up embeddings for {} emails in disabled folder {}", cleaned, folder_id));
  return core::ok();
}

core::Status choose_folder_sync(config::ConfigAccess& config, const store::Store& db, const std::string& folder_id,
                                bool sync_enabled, bool include_in_rag) {
  auto name = store::mail::folder_name(db, folder_id);
  if (!name.ok()) return name.error().outermost().prefixed("Failed to update folder");
  // Stays false for a folder the store does not know and for one whose name matches no kind in the
  // settings. Asking for sync=true on such a folder therefore still records it as off.
  bool effective = false;
  if (*name) {
    core::Status saved = core::ok();
    config.write([&](config::AppConfig& c) {
      // The pointer leads into the configuration being written, so setting it changes `c` itself.
      // It must not be kept past this callback.
      bool* on = folder_switch(**name, c.integrations.email_sync);
      if (!on) return;
      // Set before the comparison below: a switch that already has the wanted value needs no save,
      // yet the folder record must still receive that value.
      effective = sync_enabled;
      if (*on == sync_enabled) return;
      *on = sync_enabled;
      saved = config.save(c);
    });
    // Returning here leaves the folder record as it was, since the store is written after the
    // configuration.
    if (!saved.ok()) return saved.error().outermost().prefixed("Failed to save config");
  }
  return set_folder_sync(db, folder_id, effective, include_in_rag);
}

core::Status update_sync_config(config::ConfigAccess& config, const config::EmailSyncConfig& v) {
  logger::info(kMailLogModule, fmt::format("Updating email sync config: history_days={}, interval={}min, inbox={}, sent={}, "
                                    "drafts={}, archive={}",
                                    v.history_days, v.sync_interval_minutes, v.include_inbox, v.include_sent,
                                    v.include_drafts, v.include_archive));
  // Checked before the write, so a refused value changes nothing: 6 is turned away, 7 is the
  // smallest accepted.
  if (v.history_days < 7) return core::Error("Minimum history days is 7");
  core::Status saved = core::ok();
  config.write([&](config::AppConfig& c) {
    c.integrations.email_sync = v;
    saved = config.save(c);
  });
  if (!saved.ok()) return saved.error().outermost().prefixed("Failed to save config");
  logger::info(kMailLogModule, "Email sync config updated successfully");
  return core::ok();
}

// Copies the mail settings out under the read access and builds the JSON afterwards, without
// holding it. If the folder rows cannot be read the settings are still answered, with an empty
// folder list.
ordered_json sync_config(config::ConfigAccess& config, const store::Store& db) {
  logger::info(kMailLogModule, "Getting email sync config");
  config::EmailSyncConfig c;
  config.read([&](const config::AppConfig& app) { c = app.integrations.email_sync; });
  ordered_json folders = ordered_json::array();
  auto rows = store::mail::folder_configs(db);
  if (rows.ok())
    for (const auto& row : *rows) folders.push_back(store::to_json(row));
  ordered_json j;
  j["history_days"] = c.history_days;
  j["sync_interval_minutes"] = c.sync_interval_minutes;
  j["include_inbox"] = c.include_inbox;
  j["include_sent"] = c.include_sent;
  j["include_drafts"] = c.include_drafts;
  j["include_archive"] = c.include_archive;
  j["folders"] = std::move(folders);
  return j;
}

// Needs no network: folders and counts come from the store. A failed status read fails the call,
// while failed folder rows just leave the list empty.
core::Result<ordered_json> sync_status_local(const store::Store& db) {
  logger::info(kMailLogModule, "Getting email sync status (local only)");
  VELMOR_ASSIGN_OR_RETURN(StatusRow s, read_status(db));
  ordered_json folders = ordered_json::array();
  auto rows = store::mail::folders_with_counts(db);
  if (rows.ok())
    for (const auto& row : *rows) folders.push_back(store::to_json(row));
  return status_json(db, s, std::move(folders));
}

// Joins two sources by folder id: names, types and totals come from Graph, the switches and local
// counts from the store. Without a token or a mailbox answer the call still succeeds with the
// stored status and no folders.
core::Result<ordered_json> sync_status(const store::Store& db, auth::TokenProvider* tokens,
                                       const std::string& graph_base) {
  logger::info(kMailLogModule, "Getting email sync status");
  VELMOR_ASSIGN_OR_RETURN(StatusRow s, read_status(db));
  std::vector<store::EmailFolderSyncRow> local;
  if (auto rows = store::mail::folder_switch_rows(db); rows.ok())
    local = std::move(rows).value();
  ordered_json folders = ordered_json::array();
  if (tokens) {
    // Asked for up front so that a user without a valid session gets the stored status without a
    // mailbox request being tried.
    auto token = tokens->get_token();
    if (token.ok()) {
      auto mailbox = microsoft_search::MicrosoftSearchClient::with_token_provider(
                         graph_client::borrowed_provider(*tokens), graph_base)
                         .get_mailbox_info();
      if (mailbox.ok()) {
        for (const auto& f : mailbox->folders) {
          // A folder Graph lists but the store has no record of is shown with both switches off.
          bool sync_enabled = false, include_in_rag = false;
          for (const auto& row : local)
            if (row.id == f.id) {
              sync_enabled = row.sync_enabled;
              include_in_rag = row.include_in_rag;
              break;
            }
          ordered_json j;
          j["id"] = f.id;
          j["display_name"] = f.display_name;
          j["folder_type"] = nullable_folder_type(f.folder_type);
          j["total_count"] = f.total_count;
          j["unread_count"] = f.unread_count;
          j["sync_enabled"] = sync_enabled;
          j["include_in_rag"] = include_in_rag;
          // Counted in the store per folder, next to Graph's `total_count`: 500 there and 120 here
          // means 120 of the mails are held locally.
          j["local_count"] = or_zero(store::mail::count_in_folder(db, f.id));
          j["emails_with_embeddings"] = or_zero(store::mail::count_indexed_in_folder(db, f.id));
          folders.push_back(std::move(j));
        }
      }
    }
  }
  return status_json(db, s, std::move(folders));
}

}  // namespace velmor::sync_v2::email
