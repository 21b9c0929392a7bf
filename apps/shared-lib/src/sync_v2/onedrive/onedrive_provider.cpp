/*
 * Syncs chosen OneDrive folders into the local store through the drive's delta listing. Discovery
 * fills in missing parent paths, sorts each listed file into new, modified, deleted or unchanged,
 * and then either follows moved folders or, after a full listing, deletes what was not named.
 * Download fetches the files one at a time into a temporary directory, takes their text or an
 * image description and builds the items to store. A failed re-read or download sets a shared
 * flag, and next_sync_state then keeps the old delta link so that the same changes are listed
 * again.
 */
#include "sync_v2/onedrive/onedrive_provider.h"

#include "config/app_config.h"
#include "core/image_extensions.h"
#include "core/paths.h"
#include "core/text.h"
#include "logger/logger.h"
#include "pipeline/failure_words.h"
#include "pipeline/sync_error.h"
#include "pipeline/synced_items.h"
#include "store/rows/onedrive_files.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/files_provider.h"
#include "sync_v2/files/local_file.h"
#include "vision/describe.h"
#include "vision/models_dir.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

namespace velmor::sync_v2::onedrive {
namespace {

namespace fs = std::filesystem;
using pipeline::ChangeKind;
using pipeline::DiscoveredItem;

core::Error cancelled() { return core::Error("cancelled", core::ErrorKind::Cancelled); }

// The text after the last "." of a lower-cased name; none for a name
// without one or whose only "." leads.
std::optional<std::string> extension_of(std::string_view lower_name) {
  const std::size_t dot = lower_name.rfind('.');
  // "report.final.pdf" gives "pdf" and ".gitignore" gives none. The callers lower-case the name
  // first.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(lower_name.substr(dot + 1));
}

// Brings a setting into the form extension_of yields: "*.PDF", ".pdf" and "pdf" all become "pdf".
std::string filter_entry(std::string_view entry) {
  std::string out;
  for (char c : core::to_ascii_lower(entry))
    if (c != '*' && c != '?') out += c;
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '.') ++lead;
  return out.substr(lead);
}

bool is_image(const std::optional<std::string>& ext) { return ext && core::is_image_extension(*ext); }

// Where a listed file lies and what its row shows, from discovery to download.
struct ListedFile final : pipeline::ItemDetail {
  std::string parent_id;
  // Full path from the top of the drive including the file name, such as "/Docs/a.txt"; download
  // takes the name and folder from it.
  std::string path;
  std::optional<std::string> web_url;
  std::int64_t size = 0;
};

std::string excerpt_of(const std::string& text) {
  // Counted in characters and not bytes. The three dots come on top of the limit, so a cut excerpt
  // is slightly longer than kExcerptChars.
  if (core::char_count(text) <= kExcerptChars) return text;
  return std::string(core::truncate_chars(text, kExcerptChars)) + "...";
}

bool path_within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // An empty folder or "/" contains every path, so callers for whom empty means "unknown" must
  // test for that first.
  if (folder.empty() || folder == "/") return true;
  if (!path.starts_with(folder)) return false;
  // The next character must be a slash: "/Docs" contains "/Docs/Sub" but not "/Docs2".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

// Turns Graph's parent path into one that starts at the top of the drive: "/drive/root:/Docs/Sub"
// and "a.txt" give "/Docs/Sub/a.txt". "/drive/root:" has no ":/", so its files become "/a.txt", as
// do those without a parent path.
std::string item_path(const std::optional<std::string>& parent_path, std::string_view name) {
  std::string rest;
  if (parent_path) {
    const std::size_t at = parent_path->find(":/");
    if (at != std::string::npos) rest = parent_path->substr(at + 2);
    std::size_t lead = 0;
    while (lead < rest.size() && rest[lead] == '/') ++lead;
    rest = rest.substr(lead);
  }
  if (rest.empty()) return fmt::format("/{}", name);
  return fmt::format("/{}/{}", rest, name);
}

// Tries the parent's id against all folders first, which works without a path but finds only
// direct children. The path then finds deeper files, and the first folder in list order wins. The
// result points into `folders`, which must outlive it.
const config::OneDriveSyncedFolder* matching_folder(const std::vector<config::OneDriveSyncedFolder>& folders,
                                                    const graph_client::DriveItem& item) {
  if (!item.parent_reference) return nullptr;
  const auto& parent = *item.parent_reference;
  if (parent.id)
    for (const auto& f : folders)
      if (f.id == *parent.id) return &f;
  if (!parent.path) return nullptr;
  // The parent's folder path as the folder browser writes it.
  const std::string folder_path = item_path(parent.path, "");
  // With an empty name item_path ends in a slash, which is cut here: "/Docs/" becomes "/Docs", and
  // the top becomes empty and is replaced by "/" below.
  const std::string_view parent_folder = std::string_view(folder_path).substr(0, folder_path.size() - 1);
  for (const auto& f : folders)
    if (path_within(parent_folder.empty() ? "/" : parent_folder, f.path)) return &f;
  return nullptr;
}

namespace {

constexpr std::string_view kRootMarker = "/drive/root:";
// Ends the climb in path_of should parent ids form a loop.
constexpr int kMaxFolderDepth = 256;

// What is needed to place a folder: either the parent's path or, failing that, the parent's id to
// climb by.
struct FolderNode {
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> parent_path;
};

// Works out folder paths by climbing parent ids, first among the listed items and then by asking
// the service. Results are remembered and each unlisted folder is asked for at most once, so many
// files in one folder cost one climb. It keeps a reference to the lookup, which must outlive it.
class FolderPaths {
 public:
  FolderPaths(const std::vector<graph_client::DriveItem>& items, const DriveItemLookup& lookup) : lookup_(lookup) {
    // An entry with neither a file nor a folder mark is taken as a folder too, so that the climb
    // can pass through it.
    for (const auto& item : items)
      if (!item.deleted && (item.folder || !item.file)) add(item);
  }

  // The folder's path in Graph's form ("/drive/root:/Docs/Sub"); none when unknown.
  std::optional<std::string> path_of(const std::string& id, int depth = 0) {
    if (auto it = resolved_.find(id); it != resolved_.end()) return it->second;
    if (depth > kMaxFolderDepth) return std::nullopt;
    auto node = nodes_.find(id);
    if (node == nodes_.end()) {
      if (!lookup_ || looked_up_.contains(id)) return std::nullopt;
      // Noted before the request, so a folder whose lookup failed is not asked for again by each
      // of its files.
      looked_up_.insert(id);
      auto fetched = lookup_(id);
      if (!fetched.ok()) {
        logger::warn(kLogModule, fmt::format("Failed to look up drive folder {}: {}", id, fetched.error().message()));
        return std::nullopt;
      }
      add(*fetched);
      // Searched again by the id asked for, since the answer is stored under the id it carries
      // itself.
      node = nodes_.find(id);
      if (node == nodes_.end()) return std::nullopt;
    }
    // A copy, because the recursion below may write to nodes_.
    const FolderNode folder = node->second;
    std::optional<std::string> out;
    if (folder.parent_path) {
      // The parent's path settles it without climbing: "/drive/root:/Docs" and "Sub" give
      // "/drive/root:/Docs/Sub".
      out = std::string(kRootMarker) + item_path(folder.parent_path, folder.name);
    } else if (!folder.parent_id) {
      out = std::string(kRootMarker);  // the drive's root
    } else if (auto parent = path_of(*folder.parent_id, depth + 1)) {
      out = *parent + "/" + folder.name;
    }
    // Only found paths are kept. A folder whose parent stays unknown yields none, and its files
    // can then match a chosen folder by id alone.
    if (out) resolved_[id] = *out;
    return out;
  }

 private:
  void add(const graph_client::DriveItem& item) {
    FolderNode node;
    node.name = item.name;
    if (item.parent_reference) {
      node.parent_id = item.parent_reference->id;
      node.parent_path = item.parent_reference->path;
    }
    nodes_[item.id] = std::move(node);
  }

  const DriveItemLookup& lookup_;
  std::map<std::string, FolderNode> nodes_;
  std::map<std::string, std::string> resolved_;
  std::set<std::string> looked_up_;
};

}  // namespace

// Graph's delta listing leaves out the parent's path, while the folder matching and the stored
// paths depend on it. Paths already present are kept, and deleted items are passed over because
// only their id is used.
void complete_parent_paths(std::vector<graph_client::DriveItem>& items, const DriveItemLookup& lookup) {
  FolderPaths folders(items, lookup);
  for (auto& item : items) {
    if (item.deleted || !item.parent_reference || item.parent_reference->path || !item.parent_reference->id) continue;
    if (auto path = folders.path_of(*item.parent_reference->id)) item.parent_reference->path = std::move(*path);
  }
}

// With "/Docs" chosen and "/Docs/Private" excluded, a file in "/Docs/Private/x" is left out. The
// parent's id covers files directly in the excluded folder even when no path is known; deeper ones
// need the path.
bool excluded_within(const std::vector<config::OneDriveSyncedFolder>& excluded,
                     const config::OneDriveSyncedFolder& folder, const graph_client::DriveItem& item) {
  if (excluded.empty() || !item.parent_reference) return false;
  const auto& parent = *item.parent_reference;
  std::string parent_folder;
  if (parent.path) {
    const std::string folder_path = item_path(parent.path, "");
    parent_folder = folder_path.substr(0, folder_path.size() - 1);
    // An empty string is kept for "path unknown", so the top of the drive has to be written as
    // "/".
    if (parent_folder.empty()) parent_folder = "/";
  }
  for (const auto& ex : excluded) {
    // Only a folder below the matched one narrows it.
    if (ex.path == folder.path || !path_within(ex.path, folder.path)) continue;
    if (parent.id && *parent.id == ex.id) return true;
    if (!parent_folder.empty() && path_within(parent_folder, ex.path)) return true;
  }
  return false;
}

// Applies the allowed extensions, the excluded ones, the size limit and the path patterns, and the
// first refusal decides. An empty or absent allowed list admits every extension.
bool passes_filters(const config::FolderFilterConfig& filters, const graph_client::DriveItem& item,
                    std::uint64_t global_limit) {
  const std::string lower = core::to_ascii_lower(item.name);
  const std::optional<std::string> ext = extension_of(lower);
  if (filters.allowed_extensions && !filters.allowed_extensions->empty()) {
    // With an allowed list in force, a file without an extension matches none of its entries.
    if (!ext) return false;
    bool allowed = false;
    for (const auto& e : *filters.allowed_extensions) allowed = allowed || filter_entry(e) == *ext;
    if (!allowed) return false;
  }
  if (ext)
    for (const auto& e : filters.excluded_extensions)
      if (filter_entry(e) == *ext) return false;
  const std::uint64_t limit =
      filters.max_file_size_mb ? static_cast<std::uint64_t>(*filters.max_file_size_mb) * 1048576u : global_limit;
  // A file whose size is missing passes, because there is nothing to compare.
  if (limit != 0 && item.size && *item.size > 0 && static_cast<std::uint64_t>(*item.size) > limit) return false;
  if (!filters.excluded_patterns.empty()) {
    const std::string path =
        item_path(item.parent_reference ? item.parent_reference->path : std::nullopt, item.name);
    for (const auto& p : filters.excluded_patterns)
      if (path.find(p) != std::string::npos) return false;
  }
  return true;
}

std::string temp_file_name(std::string_view item_id, std::string_view file_name) {
  // The id in front keeps files of the same name from different folders apart in the one temporary
  // directory.
  return core::safe_file_name(fmt::format("{}_{}", item_id, file_name));
}

OneDriveProvider::OneDriveProvider(graph_client::GraphClient client, std::shared_ptr<store::Store> store,
                                   OneDriveSettings settings, core::Clock& clock)
    : client_(std::move(client)), store_(std::move(store)), settings_(std::move(settings)), clock_(&clock) {}

// Sorts the drive's changes against the stored rows and writes nothing to the store except, after
// an expired link, the cleared token.
core::Result<pipeline::DiscoveryResult> OneDriveProvider::discover(const pipeline::SyncState& state,
                                                                   const core::CancellationToken& cancel) {
  auto rows = store::onedrive_files::sync_rows(*store_);
  if (!rows.ok()) return rows.error().outermost().prefixed("database error");
  // The entries point into `rows`, which therefore has to live and stay unchanged until discovery
  // returns.
  std::map<std::string, std::pair<const store::OneDriveFile*, core::Instant>> stored;
  for (const auto& row : *rows) {
    auto t = core::parse_rfc3339(row.modified_at);
    // One unreadable stored time ends the run, since whether that file is newer could not be
    // decided.
    if (!t.ok()) return core::Error("invalid modified_at: " + row.modified_at);
    stored[row.remote_id] = {&row, *t};
  }

  graph_client::GraphClient client = client_;
  // This run's cancellation token is set on a copy and not on client_.
  client.with_cancellation(cancel);
  auto expired = [](const core::Error& e) { return e.is(core::ErrorKind::Expired); };
  // Decides how silence is read at the end: after a full listing an unnamed file is gone, after a
  // delta it merely did not change.
  bool full_listing = !state.delta_token;
  auto delta = client.get_drive_delta(state.delta_token);
  if (!delta.ok() && state.delta_token && !cancel.is_cancelled() && expired(delta.error())) {
    // The service asks for a new enumeration: it runs in this round, so the
    // round neither fails nor waits for the next one.
    logger::warn(kLogModule, "Delta link expired; listing the whole drive again");
    full_listing = true;
    delta = client.get_drive_delta(std::nullopt);
  }
  if (!delta.ok()) {
    // Asked before the error is looked at, so that a cancelled run neither clears the delta token
    // nor reports a provider error.
    if (cancel.is_cancelled()) return cancelled();
    if (expired(delta.error())) {
      // The next run lists the drive in full instead of failing again.
      pipeline::SyncState cleared = state;
      cleared.delta_token.reset();
      if (auto st = pipeline::save_state(*store_, cleared); !st.ok())
        logger::warn(kLogModule, "Failed to clear the delta token: " + st.error().message());
      return pipeline::SyncError(pipeline::SyncError::DeltaTokenExpired{"onedrive"}).to_error();
    }
    return delta.error().outermost().prefixed("provider error");
  }
  const DriveItemLookup lookup = [&client](std::string_view id) { return client.get_drive_item(id); };
  // Has to run before any item is considered, because matching, exclusion and the move test all
  // read the parent's path.
  complete_parent_paths(delta->items, lookup);
  logger::info(kLogModule, fmt::format("Delta returned {} items", delta->items.size()));

  auto result = pipeline::DiscoveryResult::start(std::string(pipeline::short_name(integration())), delta->delta_link);
  result.full_listing = full_listing;
  // The stored files this round has settled: listed, deleted or re-read.
  std::set<std::string> settled;
  auto delete_row = [&](const store::OneDriveFile& row) {
    DiscoveredItem d;
    d.local_id = row.rowid;
    d.key = row.remote_id;
    d.label_text = row.parent_folder_id.value_or("");
    d.change = ChangeKind::Deleted;
    result.deleted_items.push_back(std::move(d));
  };
  // One live drive item, as the delta or a re-read gives it.
  auto consider = [&](const graph_client::DriveItem& item) {
    auto found = stored.find(item.id);
    // Marked before the tests below, whatever their outcome, so that neither the full-listing
    // sweep nor the moved-folder pass handles the file again.
    if (found != stored.end()) settled.insert(item.id);
    if (!item.file || item.folder) return;
    const config::OneDriveSyncedFolder* folder =
        settings_.folders.empty() ? nullptr : matching_folder(settings_.folders, item);
    if (!folder || excluded_within(settings_.excluded, *folder, item)) {
      // A file that left the chosen folders leaves the copy.
      if (found != stored.end()) delete_row(*found->second.first);
      return;
    }
    const std::string lower = core::to_ascii_lower(item.name);
    // OneNote's section and table-of-contents files are left out whatever the filters say.
    if (lower.ends_with(".one") || lower.ends_with(".onetoc2")) return;
    if (!passes_filters(folder->filters, item, settings_.max_file_size)) return;

    ListedFile key;
    // "root" stands in for a missing parent id; follow_moved_folders groups stored rows under the
    // same word.
    key.parent_id = item.parent_reference && item.parent_reference->id ? *item.parent_reference->id : "root";
    key.path = item_path(item.parent_reference ? item.parent_reference->path : std::nullopt, item.name);
    key.web_url = item.web_url;
    key.size = item.size.value_or(0);
    std::optional<core::Instant> modified;
    if (item.last_modified_date_time)
      if (auto t = core::parse_rfc3339(*item.last_modified_date_time); t.ok()) modified = *t;

    DiscoveredItem d;
    d.key = item.id;
    d.detail = std::make_shared<const ListedFile>(key);
    if (modified) d.remote_modified_at = core::format_rfc3339(*modified);
    if (found == stored.end()) {
      d.label_text = item.parent_reference && item.parent_reference->id ? *item.parent_reference->id : "";
      d.change = ChangeKind::New;
      result.new_items.push_back(std::move(d));
      return;
    }
    const store::OneDriveFile& row = *found->second.first;
    // A move or rename need not change the file's time: its place is compared too.
    const bool moved = row.remote_path.value_or("") != key.path || row.parent_folder_id.value_or("") != key.parent_id ||
                       (key.web_url && row.web_url != key.web_url);
    // Equal times count as unchanged: a row stored at 10:00 is modified by a listing at 10:01 but
    // not by one at 10:00.
    if (!moved && (!modified || *modified <= found->second.second)) {
      result.unchanged_count += 1;
      return;
    }
    // A moved file listed without a time keeps its stored one; otherwise download would stamp it
    // with the current time.
    if (!d.remote_modified_at) d.remote_modified_at = core::format_rfc3339(found->second.second);
    d.local_id = row.rowid;
    d.label_text = row.parent_folder_id.value_or("");
    d.change = ChangeKind::Modified;
    result.modified_items.push_back(std::move(d));
  };

  for (const auto& item : delta->items) {
    if (cancel.is_cancelled()) return cancelled();
    auto found = stored.find(item.id);
    if (item.deleted) {
      // The delta also reports deleted folders and files that were never stored, which need no
      // action here.
      if (found == stored.end()) continue;
      settled.insert(item.id);
      delete_row(*found->second.first);
      continue;
    }
    consider(item);
  }

  // A moved folder comes alone: the files beneath it keep their old place
  // until they are re-read from the service.
  if (!full_listing) {
    if (auto st = follow_moved_folders(delta->items, stored, settled, lookup, client, result, consider); !st.ok())
      return st.error();
  } else {
    // A full listing names every file there is: what it left out is gone.
    for (const auto& [id, entry] : stored)
      if (!settled.contains(id)) delete_row(*entry.first);
  }
  logger::info(kLogModule, fmt::format("Discovery complete: {} create, {} update, {} delete, {} unchanged",
                                       result.new_items.size(), result.modified_items.size(),
                                       result.deleted_items.size(), result.unchanged_count));
  return result;
}

// Finds stored files whose folder was moved or renamed although they were not listed themselves.
// It compares where each folder's files were with where the folder is now, collects the
// differences as moves, and re-reads each unsettled file beneath an old place through `consider`.
// That function settles the file and sorts it like a listed one.
core::Status OneDriveProvider::follow_moved_folders(
    const std::vector<graph_client::DriveItem>& delta_items,
    const std::map<std::string, std::pair<const store::OneDriveFile*, core::Instant>>& stored,
    std::set<std::string>& settled, const DriveItemLookup& lookup, const graph_client::GraphClient& client,
    pipeline::DiscoveryResult& result, const std::function<void(const graph_client::DriveItem&)>& consider) {
  auto dir_of = [](std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "/Docs/a.txt" gives "/Docs", while "/a.txt" and a path without a slash give an empty string,
    // the top.
    return std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  };
  // The stored files by their folder's id.
  std::map<std::string, std::vector<const store::OneDriveFile*>> by_parent;
  for (const auto& [id, entry] : stored)
    if (!settled.contains(id)) by_parent[entry.first->parent_folder_id.value_or("root")].push_back(entry.first);
  if (by_parent.empty()) return core::ok();

  FolderPaths folders(delta_items, lookup);
  // Where a folder's files were and where that folder is now ("" the top).
  std::vector<std::pair<std::string, std::string>> moves;
  // Folders known to be where they were: those of listed files that kept
  // their path, and those found where their files are.
  std::vector<std::string> unchanged;
  for (const auto& item : delta_items) {
    if (item.deleted || !item.file || item.folder) continue;
    auto found = stored.find(item.id);
    if (found == stored.end()) continue;
    const std::string now = item_path(item.parent_reference ? item.parent_reference->path : std::nullopt, item.name);
    if (now == found->second.first->remote_path.value_or("")) unchanged.push_back(dir_of(now));
  }
  auto compare = [&](const std::string& folder_id, const std::vector<const store::OneDriveFile*>& files) {
    const std::optional<std::string> now = folders.path_of(folder_id);
    if (!now || files.empty()) return;
    // The placeholder name "x" is cut off again by dir_of, which leaves the folder itself in the
    // form of was_dir. A folder that went from "/A" to "/B/A" gives the move "/A" to "/B/A".
    const std::string now_dir = dir_of(item_path(*now, "x"));
    // The first file speaks for all, as files with the same parent id lie in the same folder.
    const std::string was_dir = dir_of(files.front()->remote_path.value_or(""));
    if (now_dir != was_dir) moves.emplace_back(was_dir, now_dir);
    else unchanged.push_back(now_dir);
  };
  // The listed folders that hold no file of ours directly, by where they are now.
  std::vector<std::string> unplaced;
  for (const auto& item : delta_items) {
    if (item.deleted || !item.folder || !item.parent_reference) continue;
    if (auto files = by_parent.find(item.id); files != by_parent.end()) {
      compare(item.id, files->second);
    } else if (auto now = folders.path_of(item.id)) {
      // Suppose "/A" became "/B" and only "/A/Sub" holds files. "/B" lands here, nothing beneath
      // it is known to have stayed, so Sub is asked for, found at "/B/Sub", and the move from
      // "/A/Sub" is recorded.
      unplaced.push_back(dir_of(item_path(*now, "x")));
    }
  }
  // Such a folder may still hold files of ours deeper down. Unless something
  // beneath it is known to have stayed (a changed file's ancestors are
  // listed with it), each folder that holds stored files is asked where it is.
  bool ask = false;
  for (const auto& dir : unplaced) {
    bool stayed = false;
    for (const auto& u : unchanged) stayed = stayed || path_within(u, dir);
    ask = ask || !stayed;
  }
  if (ask)
    for (const auto& [folder_id, files] : by_parent)
      if (folder_id != "root") compare(folder_id, files);
  if (moves.empty()) return core::ok();

  for (const auto& [id, entry] : stored) {
    if (settled.contains(id)) continue;
    const std::string dir = dir_of(entry.first->remote_path.value_or(""));
    bool beneath = false;
    // An empty old place means the top or an unknown path. path_within would take it as containing
    // everything, and each stored file would be read again.
    for (const auto& [was, now] : moves) beneath = beneath || (!was.empty() && path_within(dir, was));
    if (!beneath) continue;
    auto fresh = client.get_drive_item(id);
    if (!fresh.ok()) {
      if (fresh.error().is(core::ErrorKind::Cancelled)) return cancelled();
      // The service no longer knows the file, so it is deleted here; settling it keeps the round
      // from treating it twice.
      if (fresh.error().http_status() == 404) {
        settled.insert(id);
        DiscoveredItem d;
        d.local_id = entry.first->rowid;
        d.key = id;
        d.label_text = entry.first->parent_folder_id.value_or("");
        d.change = ChangeKind::Deleted;
        result.deleted_items.push_back(std::move(d));
        continue;
      }
      logger::warn(kLogModule, fmt::format("Failed to re-read moved file {}: {}", entry.first->name,
                                           fresh.error().message()));
      result.skipped.push_back(fmt::format("{}: {}", entry.first->remote_path.value_or(id), fresh.error().message()));
      result.failures.push_back(pipeline::named_failure(
          fmt::format("Archivo {} de la carpeta {}", pipeline::quoted_name(entry.first->name),
                      pipeline::quoted_name(dir.empty() ? "/" : dir)),
          fresh.error()));
      // The move is seen again from the same link next round.
      download_failed_ = true;
      continue;
    }
    // Wrapped in a list because complete_parent_paths works on one; the path has to be present
    // before `consider` compares places.
    std::vector<graph_client::DriveItem> one{std::move(*fresh)};
    complete_parent_paths(one, lookup);
    consider(one.front());
  }
  return core::ok();
}

// Handles the items in order, one at a time. A file that fails is reported and left out, so the
// result may be shorter than the input; cancellation between files ends the run and returns none
// of them.
core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> OneDriveProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  graph_client::GraphClient client = client_;
  client.with_cancellation(cancel);
  std::vector<std::unique_ptr<pipeline::SyncItem>> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (cancel.is_cancelled()) return cancelled();
    const DiscoveredItem& item = items[i];
    static const ListedFile kUnlisted;
    const auto* listed = dynamic_cast<const ListedFile*>(item.detail.get());
    // An item without this provider's detail falls back to an empty one, and its key then serves
    // as its name.
    const ListedFile& key = listed ? *listed : kUnlisted;
    const std::size_t slash = key.path.rfind('/');
    std::string name = slash == std::string::npos ? key.path : key.path.substr(slash + 1);
    if (name.empty()) name = item.key;
    progress.set_message(fmt::format("Descargando {}/{}: {}", i + 1, items.size(), name));
    logger::debug(kLogModule, fmt::format("Downloading {}: {}", item.key, name));

    // Yields the extraction method and the text. Errors mean that the file could not be fetched or
    // written; a file that yields no text is still a success with an empty second part.
    auto fetched = [&]() -> core::Result<std::pair<std::string, std::optional<std::string>>> {
      if (auto st = core::make_private_tree(settings_.temp_dir); !st.ok())
        return st.error().outermost().prefixed("Failed to create temp dir");
      const std::string file = temp_file_name(item.key, name);
      const fs::path target = settings_.temp_dir / file;
      // The file must land directly in the temporary directory, so a name that would point to the
      // directory itself or elsewhere is refused before anything is written.
      if (file == "." || file == ".." || target.parent_path() != settings_.temp_dir)
        return core::Error("Failed to write temp file: invalid file name");
      if (auto saved = graph_client::save_drive_item(client, item.key, target); !saved.ok()) {
        // The payload names the local file step that failed. Without one the transfer itself
        // failed, and its outermost error is passed on.
        const core::ReplaceStep* step = saved.error().payload<core::ReplaceStep>();
        if (!step) return saved.error().outermost().prefixed("Download failed");
        if (*step == core::ReplaceStep::Rename) return core::Error("Failed to write temp file: " + saved.error().message());
        return core::Error("Failed to write temp file: cannot write");
      }

      std::pair<std::string, std::optional<std::string>> text;
      const auto ext = extension_of(core::to_ascii_lower(name));
      if (is_image(ext)) {
        // Without a describer, or when it fails, the image is still stored with a placeholder
        // text, and the method field records which case it was.
        if (!settings_.describe_image) {
          text = {"no_vision_processor", "Imagen: " + target.filename().string()};
        } else if (auto described = settings_.describe_image(target); described.ok()) {
          text = {described->method, described->text};
        } else {
          logger::warn(kLogModule, fmt::format("Vision processing failed for {}: {}", target.string(),
                                               described.error().message()));
          text = {"vision_error", "Imagen: " + target.filename().string()};
        }
      } else if (auto extracted = files::extract_file_text(target); extracted.ok() && extracted->text) {
        text = {extracted->method, extracted->text};
      } else {
        text = {"extraction_failed", std::nullopt};
      }
      std::error_code ec;
      // The error code form does not throw, so a temporary file that cannot be removed does not
      // cost the text already taken from it.
      fs::remove(target, ec);
      return text;
    }();
    if (!fetched.ok()) {
      logger::warn(kLogModule, fmt::format("Failed to download/extract {}: {}", name, fetched.error().message()));
      const std::string dir = slash == std::string::npos || slash == 0 ? "/" : key.path.substr(0, slash);
      progress.add_failure(pipeline::named_failure(
          fmt::format("Archivo {} de la carpeta {}", pipeline::quoted_name(name), pipeline::quoted_name(dir)),
          fetched.error()));
      // Makes next_sync_state keep the old delta link, since moving on would lose this file until
      // it changes again.
      download_failed_ = true;
      // Counted for failures too, so that the progress still reaches the total.
      progress.current = i + 1;
      continue;
    }
    auto file = std::make_unique<pipeline::OneDriveFileItem>();
    file->remote_id = item.key;
    file->name = name;
    file->remote_path = key.path;
    file->size_bytes = key.size;
    file->web_url = key.web_url;
    file->text = fetched->second;
    if (fetched->second) file->text_excerpt = excerpt_of(*fetched->second);
    file->excerpt_method = fetched->first;
    file->parent_folder_id = key.parent_id;
    pipeline::ItemHeader& h = file->common;
    h.key = item.key;
    h.parent = key.parent_id;
    h.qualified_parent = "OneDrive:" + key.path;
    std::optional<core::Instant> modified;
    if (item.remote_modified_at)
      if (auto t = core::parse_rfc3339(*item.remote_modified_at); t.ok()) modified = *t;
    // Without a usable remote time the item gets the current one. OneDrive's creation time is not
    // carried through discovery, so created_at repeats this value.
    h.modified_at = modified.value_or(core::Instant(clock_->system_now()));
    h.created_at = h.modified_at;
    out.push_back(std::move(file));
    progress.current = i + 1;
  }
  return out;
}

// Stamps the time of the run in every case, but moves to the new delta link only if discovery
// returned one and no file failed.
pipeline::SyncState OneDriveProvider::next_sync_state(const pipeline::SyncState& previous,
                                                      const pipeline::DiscoveryResult& discovery) const {
  pipeline::SyncState next = pipeline::with_last_sync(previous, core::Instant(clock_->system_now()));
  // A failed download keeps the previous link, so that file is listed again.
  if (discovery.next_delta_token && !download_failed_) next.delta_token = discovery.next_delta_token;
  return next;
}

pipeline::ProviderFactory provider_factory() {
  return [](const pipeline::ProviderContext& context) -> core::Result<std::shared_ptr<pipeline::SyncProvider>> {
    // Either source of a token will do; the refreshing one is preferred when the client is built
    // below.
    if (!context.graph_tokens && !context.access_token)
      return core::Error("OneDrive integration requires Microsoft authentication");
    const auto& sync = context.config.integrations.onedrive_sync;
    OneDriveSettings settings;
    for (const auto& f : sync.synced_folders)
      (f.is_enabled ? settings.folders : settings.excluded).push_back(f);
    settings.max_file_size = static_cast<std::uint64_t>(sync.max_file_size_mb) * 1048576u;
    settings.temp_dir = context.data_dir / std::string(core::kOnedriveTempDir);
    // The files provider's describer: the same mode, model check, client and model.
    const vision::ImageCaptioningProvider mode = files::captioning_from(context.config.rag.image_captioning_provider);
    const bool mobilenet_valid = vision::log_vision_backend();
    // Stays unset when the configured name is empty, so the describer sees "no model" and not an
    // empty name.
    std::optional<std::string> model;
    if (!context.config.advanced.api_endpoints.azure_model.empty())
      model = context.config.advanced.api_endpoints.azure_model;
    // Captures copies, because the function is stored in the provider's settings and is called
    // after this factory has returned.
    settings.describe_image = [mode, mobilenet_valid, client = context.vision_client,
                               model](const fs::path& path) -> core::Result<ImageText> {
      VELMOR_ASSIGN_OR_RETURN(std::string text,
                              vision::generate_image_description(path, mode, mobilenet_valid, client, model));
      return ImageText{files::image_method_name(mode, mobilenet_valid), std::move(text)};
    };
    // Each request asks the token source, so a long run reads on with a refreshed token.
    auto client = context.graph_tokens
                      ? graph_client::GraphClient::with_token_provider(context.graph_tokens, context.graph_base)
                      : graph_client::GraphClient::from_token(*context.access_token, context.graph_base);
    return std::shared_ptr<pipeline::SyncProvider>(
        std::make_shared<OneDriveProvider>(std::move(client), context.store, std::move(settings)));
  };
}

}  // namespace velmor::sync_v2::onedrive
