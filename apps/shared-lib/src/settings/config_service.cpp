/*
 * Serves the configuration to the settings page and takes back its edits. get_config hands out a
 * copy without secrets. Both update_config forms give replace_config a function that builds the
 * new configuration from the current one; it is called once to prepare the secrets and again under
 * the write lock to compare, save and publish. Telemetry, the tool router and the clean-up of
 * removed folders follow once the write callback is over, and only if the save succeeded. Clean-up
 * failures are logged and do not fail the update.
 */
#include "settings/config_service.h"

#include "config/config_json.h"
#include "config/secret_fields.h"
#include "core/event_sink.h"
#include "core/text.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "mcp_servers/internal/router.h"
#include "store/queries.h"
#include "store/sqlite/store.h"
#include "telemetry/telemetry_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

namespace velmor::settings {

namespace {

bool has_folder(const std::vector<config::FolderConfig>& folders, const std::string& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const config::FolderConfig& f) { return f.path == path; });
}

// Removes what the removed folders left in the index and tells the window.
void clean_up_removed_folders(UpdateConfigContext& ctx, const config::AppConfig& incoming, ConfigUpdate& update) {
  logger::info(kConfigLogModule,
               fmt::format("Running consistency check for {} removed folders...", update.removed.size()));
  for (const std::string& path : update.removed) {
    logger::info(kConfigLogModule, fmt::format("Cleaning up indexed files for removed folder: {}", path));
  }
  std::vector<std::string> valid;
  for (const config::FolderConfig& f : incoming.folders) valid.push_back(f.path);
  logger::debug(kConfigLogModule, fmt::format("Valid paths after removal: {}", core::debug_list(valid)));

  auto deleted = store::cleanup_files_outside_folders(ctx.db, valid, incoming.individual_files);
  if (!deleted.ok()) {
    logger::warn(kConfigLogModule, fmt::format("Failed to cleanup orphaned files: {}", deleted.error().full_message()));
    return;
  }
  if (deleted->empty()) {
    logger::debug(kConfigLogModule, "No files were deleted (already clean or no matching files)");
    return;
  }
  logger::info(kConfigLogModule, fmt::format("Cleaned up {} orphaned files for removed folders", deleted->size()));
  // Chunks stored under the file's path (failures are logged per file).
  embeddings_v2::clear_content_embeddings(ctx.db, *deleted, "LocalFile");
  // The 'rebuild' command makes SQLite fill the full-text index again from its content table,
  // which drops the entries of deleted files. If it fails, the event below is still sent, because
  // the files themselves are gone.
  if (auto rebuilt = ctx.db.execute("INSERT INTO files_fts(files_fts) VALUES('rebuild')"); !rebuilt.ok())
    logger::warn(kConfigLogModule,
                 fmt::format("Failed to rebuild the file search index: {}", rebuilt.error().full_message()));

  logger::debug(kConfigLogModule, "Emitting 'folders-cleanup-completed' event...");
  nlohmann::json payload = nlohmann::json::object();
  payload["removed_folders"] = update.removed;
  payload["deleted_count"] = static_cast<std::int64_t>(deleted->size());
  ctx.events.emit("folders-cleanup-completed", payload);
  logger::info(kConfigLogModule, "Event emitted successfully");
  // Moved last, because the event's count is read from the same list. On the early returns above,
  // deleted_files stays empty.
  update.deleted_files = std::move(deleted).value();
}

}  // namespace

// Strips one mask character at a time. The bullet takes several bytes in UTF-8, hence the prefix
// test instead of a char comparison. "**•" and "" answer true; "**a" answers false on reaching the
// a.
bool is_masked_secret(std::string_view value) {
  static constexpr std::string_view kBullet = "\u2022";
  while (!value.empty()) {
    if (value.front() == '*') {
      value.remove_prefix(1);
    } else if (value.starts_with(kBullet)) {
      value.remove_prefix(kBullet.size());
    } else {
      return false;
    }
  }
  return true;
}

void blank_secrets(config::AppConfig& config) {
  // The slots point into `config`, so this clears the record passed in: use it on a copy, not on
  // the live configuration.
  for (config::SecretSlot& slot : config::secret_slots(config)) slot.value->clear();
}

void keep_stored_secrets(config::AppConfig& incoming, config::AppConfig& stored) {
  // Members are paired by account rather than by position, so the two configurations may hold
  // different slots in a different order. A masked member without a stored partner becomes empty
  // instead of keeping its mask as a value.
  std::map<std::string, std::string*> by_account;
  for (config::SecretSlot& slot : config::secret_slots(stored)) by_account.emplace(slot.account, slot.value);
  for (config::SecretSlot& slot : config::secret_slots(incoming)) {
    if (!is_masked_secret(*slot.value)) continue;
    auto it = by_account.find(slot.account);
    *slot.value = it != by_account.end() ? *it->second : std::string();
  }
}

nlohmann::ordered_json get_config(ConfigAccess& config, const store::Executor& db) {
  config::AppConfig copy;
  // Copied whole inside the read callback and blanked afterwards, so the live secrets stay in
  // place and the query below runs outside the callback.
  config.read([&](const config::AppConfig& current) { copy = current; });
  blank_secrets(copy);
  // Whether one exists, not how many: the page's first call, at any size.
  auto any = db.fetch_scalar<std::int64_t>(
      "SELECT EXISTS (SELECT 1 FROM unified_embeddings WHERE source_type = 'LocalFile')");
  copy.rag.embeddings_ready = any.ok() && *any == 1;
  return config::write_json(copy);
}

namespace {

using IncomingFrom = std::function<core::Result<config::AppConfig>(const config::AppConfig& current)>;

// `incoming_from` is called twice, possibly with a different configuration each time, so it must
// be repeatable and leave no side effects.
core::Result<ConfigUpdate> replace_config(UpdateConfigContext& ctx, const IncomingFrom& incoming_from) {
  ConfigUpdate update;
  {
    // New keys go to the keyring first, without the lock (see prepare_secrets).
    core::Result<config::AppConfig> proposed = core::Error("no configuration");
    ctx.config.read([&](const config::AppConfig& current) {
      // A copy, because keep_stored_secrets takes its second argument by non-const reference while
      // a reader gets a const configuration.
      config::AppConfig stored = current;
      proposed = incoming_from(stored);
      if (!proposed.ok()) return;
      proposed->advanced = stored.advanced;
      keep_stored_secrets(*proposed, stored);
    });
    if (!proposed.ok()) return std::move(proposed).error();
    if (auto ready = ctx.config.prepare_secrets(*proposed); !ready.ok()) {
      return ready.error().flattened();
    }
  }
  core::Status saved;
  config::AppConfig incoming;
  ctx.config.write([&](config::AppConfig& current) {
    // Made again from the configuration as it is under the lock: a change
    // another command made since the read above must not be undone.
    auto made = incoming_from(current);
    if (!made.ok()) {
      saved = std::move(made).error();
      return;
    }
    incoming = std::move(made).value();
    logger::debug(kConfigLogModule, fmt::format("Comparing configs - Current has {} folders, New has {} folders",
                                                current.folders.size(), incoming.folders.size()));
    for (const config::FolderConfig& f : incoming.folders) {
      // A new folder goes into `added` whatever its status, but into `to_index` only while
      // Pending; one that arrives with another status is reported as joined and not queued.
      if (!has_folder(current.folders, f.path)) update.added.push_back(f.path);
      if (!has_folder(current.folders, f.path) && f.index_status == config::IndexStatus::Pending) {
        logger::info(kConfigLogModule, fmt::format("New folder to index: {}", f.path));
        update.to_index.push_back(f.path);
      }
    }
    for (const config::FolderConfig& f : current.folders) {
      if (!has_folder(incoming.folders, f.path)) {
        logger::info(kConfigLogModule, fmt::format("Removed folder detected: {}", f.path));
        update.removed.push_back(f.path);
      }
    }
    // A changed global filter marks every folder that stays as refiltered. A change to one
    // folder's own filters marks that folder alone and also sets folder_filters_changed.
    const bool global_filters_changed = current.ignored_extensions != incoming.ignored_extensions ||
                                        current.max_file_size_mb != incoming.max_file_size_mb ||
                                        current.include_hidden_files != incoming.include_hidden_files;
    for (const config::FolderConfig& f : incoming.folders) {
      auto old = std::find_if(current.folders.begin(), current.folders.end(),
                              [&](const config::FolderConfig& c) { return c.path == f.path; });
      if (old == current.folders.end()) continue;
      const bool own = !(old->filters == f.filters);
      if (own || global_filters_changed) update.refiltered.push_back(f.path);
      if (own) update.folder_filters_changed = true;
    }
    logger::debug(kConfigLogModule, fmt::format("Summary: {} folders to index, {} folders to remove",
                                                update.to_index.size(), update.removed.size()));

    // The PIN-guarded section and the secrets the page never saw stay.
    incoming.advanced = current.advanced;
    keep_stored_secrets(incoming, current);

    logger::info(kConfigLogModule, "Saving config to disk and updating in-memory state...");
    // Saved before the assignment to `current`, so a failed save returns with the in-memory
    // configuration as it was.
    saved = ctx.config.save(incoming);
    if (!saved.ok()) return;
    current = incoming;
    logger::info(kConfigLogModule,
                 fmt::format("In-memory config updated. New folder count: {}", current.folders.size()));
  });
  if (!saved.ok()) return saved.error().flattened();

  if (ctx.telemetry) ctx.telemetry->set_enabled(incoming.privacy.telemetry_enabled);
  if (ctx.tools) {
    // Read, changed in one member and written back whole, so the other tool features keep their
    // state.
    auto features = ctx.tools->read_features();
    features.onenote = incoming.integrations.onenote_enabled;
    ctx.tools->write_features(features);
    logger::info(kConfigLogModule,
                 fmt::format("Updated OneNote integration state: {}", features.onenote ? "true" : "false"));
  }
  // Runs after the write callback, so deleting many files does not keep the configuration locked.
  if (!update.removed.empty()) clean_up_removed_folders(ctx, incoming, update);
  return update;
}

}  // namespace

// With fresh {a:1, b:5}, base {a:1, b:2} and next {a:3, b:2} the result is {a:3, b:5}: a differs
// between base and next and is taken, b does not and keeps the newer 5. A secret blank in both
// base and next counts as unchanged in the same way.
nlohmann::json with_page_changes(const nlohmann::json& fresh, const nlohmann::json& base, const nlohmann::json& next) {
  if (!fresh.is_object() || !base.is_object() || !next.is_object()) return base == next ? fresh : next;
  nlohmann::json out = fresh;
  // Walks the members of `next`, so one it leaves out keeps its value from `fresh`.
  for (const auto& [key, value] : next.items()) {
    const auto was = base.find(key);
    // A member missing from `base` counts as null, so any other value in `next` is seen as a
    // change.
    const nlohmann::json before = was != base.end() ? *was : nlohmann::json();
    const auto now = fresh.find(key);
    if (now == fresh.end()) {
      // `fresh` lacks this member: an unchanged one is not brought back, a changed one is added.
      if (before != value) out[key] = value;
      continue;
    }
    out[key] = with_page_changes(*now, before, value);
  }
  return out;
}

core::Result<ConfigUpdate> update_config(UpdateConfigContext& ctx, config::AppConfig incoming) {
  // Returns a copy: replace_config calls this twice, and moving out of `incoming` would leave the
  // second call an emptied configuration.
  return replace_config(ctx, [&](const config::AppConfig&) -> core::Result<config::AppConfig> { return incoming; });
}

core::Result<ConfigUpdate> update_config(UpdateConfigContext& ctx, const nlohmann::json& next,
                                         const nlohmann::json& base) {
  // Merges into the `current` it is handed, so the second call, under the write lock, takes in
  // whatever changed since the first.
  return replace_config(ctx, [&](const config::AppConfig& current) -> core::Result<config::AppConfig> {
    const nlohmann::json fresh = config::write_json(current);
    return config::read_json<config::AppConfig>(with_page_changes(fresh, base, next));
  });
}

}  // namespace velmor::settings
