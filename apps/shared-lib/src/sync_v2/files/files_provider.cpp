/*
 * Finds which files under the configured folders are new, changed, gone or kept, and turns
 * discovered files into items. For each folder discover compares the stored rows either with a
 * full walk or with the changes held in the pending queue; both ways apply the same exclusion and
 * ownership tests. With a queue present it claims each folder it reads and remembers the watch
 * generation. download extracts files with several workers. next_sync_state confirms the
 * remembered folders, so it must follow discover in the same run; a folder that failed is left out
 * and its claim stands.
 */
#include "sync_v2/files/files_provider.h"

#include "core/mutex.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/file_types.h"
#include "sync_v2/files/ignore_walker.h"
#include "sync_v2/files/local_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>

#include <sys/stat.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

std::string_view strip_leading_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return s;
}

// Reduces a pattern to a bare lower-case extension: *.PDF loses the star, then the dot, and equals
// the pdf that lower_extension gives. A file without an extension matches no pattern.
bool pattern_matches(const std::string& pattern, const std::optional<std::string>& ext) {
  if (!ext) return false;
  std::string p = core::to_ascii_lower(pattern);
  std::erase_if(p, [](char c) { return c == '*' || c == '?'; });
  return strip_leading_dots(p) == *ext;
}

std::optional<std::int64_t> mtime_seconds(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::string> as_rfc3339(std::optional<std::int64_t> secs) {
  if (!secs) return std::nullopt;
  return core::format_rfc3339(core::Instant::from_unix(*secs));
}

pipeline::DiscoveredItem item(std::optional<std::int64_t> id, const std::string& path, const std::string& folder,
                              std::string label, std::optional<std::int64_t> mtime, pipeline::ChangeKind kind) {
  pipeline::DiscoveredItem d;
  d.local_id = id;
  d.key = core::utf8_lossy(path);
  d.ref_text = folder;
  d.label_text = std::move(label);
  d.remote_modified_at = as_rfc3339(mtime);
  d.change = kind;
  return d;
}

// lstat looks at the entry itself, so a symbolic link is not regular here even when its target is.
bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

WalkOptions walk_options(const FilesProvider& provider, const config::FolderConfig& folder) {
  return WalkOptions{provider.include_hidden_files, folder.filters.excluded_patterns};
}

// Whether a file found under `folder` belongs to it and not to a more
// specific configured folder inside it.
bool belongs_to(const FilesProvider& provider, const config::FolderConfig& folder, const std::string& path) {
  // With /a and /a/b both configured, /a/b/c.txt belongs to /a/b alone, so the pass over /a leaves
  // it and the file is not listed twice. A path that no folder holds is accepted.
  auto owner = owning_folder(provider.folders, path);
  return !owner || *owner == folder.path;
}

// Pending changes of one folder against its rows.
void take_changes(const FilesProvider& provider, const config::FolderConfig& folder, const FolderRows& rows,
                  const FolderPendingChanges& changes, pipeline::DiscoveryResult& result) {
  const WalkOptions options = walk_options(provider, folder);
  auto consider = [&](const std::string& path) {
    const fs::path p(path);
    if (is_excluded(provider, p, folder.filters)) {
      // A file that grew past the limit leaves the index.
      auto it = rows.find(path);
      if (it != rows.end() && !it->second.deleted_locally)
        result.deleted_items.push_back(
            item(it->second.id, path, folder.path, folder.path, std::nullopt, pipeline::ChangeKind::Deleted));
      return;
    }
    // Holds a reported path to what a full walk would yield: a regular file, owned by this folder,
    // at a place the walk reaches with the same options. A path that has vanished since the report
    // adds nothing.
    if (!is_regular(p) || !belongs_to(provider, folder, path) || !walk_reaches(folder.path, options, p)) return;
    const auto mtime = mtime_seconds(p);
    auto it = rows.find(path);
    if (it == rows.end()) {
      result.new_items.push_back(item(std::nullopt, path, folder.path, folder.path, mtime, pipeline::ChangeKind::New));
    } else if (it->second.ignored) {
      // the walk leaves ignored rows alone too
    } else if (it->second.deleted_locally) {
      result.kept_items.push_back(item(it->second.id, path, folder.path, folder.path, mtime, pipeline::ChangeKind::Kept));
    } else {
      // The report alone makes the file modified; unlike the walk, this does not compare its time
      // with the stored one.
      result.modified_items.push_back(
          item(it->second.id, path, folder.path, folder.path, mtime, pipeline::ChangeKind::Modified));
    }
  };
  for (const std::string& path : changes.created) consider(path);
  for (const std::string& path : changes.modified) consider(path);

  for (const std::string& path : changes.deleted) {
    auto it = rows.find(path);
    if (it != rows.end()) {
      // The path may have come back since the deletion was recorded, for example when a program
      // saves by replacing the file; its row then stays.
      if (!exists_no_follow(path))
        result.deleted_items.push_back(
            item(it->second.id, path, folder.path, folder.path, std::nullopt, pipeline::ChangeKind::Deleted));
      continue;
    }
    // A directory that went away takes the rows below it along.
    const std::string prefix = path + "/";
    // The rows are sorted by path, so those below the directory are adjacent and the loop stops at
    // the first other one. The slash in the prefix keeps /a/bc out when /a/b went away.
    for (auto r = rows.lower_bound(prefix); r != rows.end() && r->first.starts_with(prefix); ++r) {
      if (exists_no_follow(r->first)) continue;
      result.deleted_items.push_back(
          item(r->second.id, r->first, folder.path, folder.path, std::nullopt, pipeline::ChangeKind::Deleted));
    }
  }
}

}  // namespace

std::vector<std::string> default_ignored_entries() { return {".tmp", ".log", ".cache", ".DS_Store"}; }

bool is_excluded(const FilesProvider& provider, const fs::path& path, const config::FolderFilterConfig& filters,
                 std::optional<std::uint64_t> size_bytes) {
  std::string name = path.filename().string();
  if (!core::is_valid_utf8(name)) name.clear();
  if (!provider.include_hidden_files && name.starts_with('.')) return true;

  const std::optional<std::string> ext = lower_extension(path);
  if (ext) {
    for (const std::string& entry : provider.ignored_entries) {
      const std::string e = core::to_ascii_lower(entry);
      // An entry may be written with or without its dot: .log and log both drop app.LOG.
      if (e == "." + *ext || e == *ext) return true;
    }
  }
  const std::string lname = core::to_ascii_lower(name);
  for (const std::string& entry : provider.ignored_entries) {
    const std::string e = core::to_ascii_lower(entry);
    // Here entries are whole names: .DS_Store also drops a file called DS_Store.
    if (e == lname || strip_leading_dots(e) == lname) return true;
  }
  return folder_filter_rejects(filters, path, provider.max_file_size_mb, size_bytes).has_value();
}

std::optional<std::string> folder_filter_rejects(const config::FolderFilterConfig& filters, const fs::path& path,
                                                 std::uint32_t global_limit_mb, std::optional<std::uint64_t> size_bytes) {
  const std::optional<std::string> ext = lower_extension(path);
  // An absent or empty allow list lets every extension through; a filled one also rejects files
  // that have no extension.
  if (filters.allowed_extensions && !filters.allowed_extensions->empty()) {
    const auto& allowed = *filters.allowed_extensions;
    if (std::none_of(allowed.begin(), allowed.end(), [&](const std::string& p) { return pattern_matches(p, ext); }))
      return "Extension not allowed: " + ext.value_or("");
  }
  // Checked even for an allowed extension, so exclusion wins when both lists name it. ext is set
  // whenever pattern_matches answers true.
  for (const std::string& p : filters.excluded_extensions)
    if (pattern_matches(p, ext)) return "Excluded extension: " + *ext;

  // The folder's own limit replaces the global one, even when it is 0, which turns the size test
  // off for that folder.
  const std::uint32_t limit = filters.max_file_size_mb.value_or(global_limit_mb);
  if (limit > 0) {
    struct stat st {};
    if (!size_bytes && ::stat(path.c_str(), &st) == 0) size_bytes = static_cast<std::uint64_t>(st.st_size);
    if (size_bytes) {
      const double mb = static_cast<double>(*size_bytes) / 1048576.0;
      // The limit is inclusive: at 50 MB a file of 52428800 bytes is exactly 50.0 and stays, while
      // one byte more is rejected.
      if (mb > static_cast<double>(limit)) return fmt::format("File too large: {:.2f} MB > {} MB limit", mb, limit);
    }
  }
  return std::nullopt;
}

std::optional<std::string> owning_folder(const std::vector<config::FolderConfig>& folders, std::string_view path) {
  std::optional<std::string> best;
  for (const config::FolderConfig& f : folders) {
    std::string_view root = f.path;
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    if (root.empty()) continue;
    // The character after the root must be a slash, so /a/b does not hold /a/bc.txt; the root /
    // already ends in one. The folder itself is not inside, since the path must be longer.
    const bool inside = path.size() > root.size() && path.starts_with(root) &&
                        (root == "/" || path[root.size()] == '/');
    // The answer is the path as configured, trailing slashes included, because belongs_to compares
    // it with folder.path.
    if (inside && (!best || root.size() > best->size())) best = f.path;
  }
  return best;
}

core::Result<FolderRows> read_folder_rows(const store::Store& db, const std::string& folder) {
  auto rows = db.fetch_rows(
      "SELECT id, path, name, ext, size_bytes, mime, folder, onedrive_root, modified_at, created_at, hash, "
      "text_excerpt, excerpt_method, deleted_locally, ignored FROM files WHERE folder = ?",
      {folder});
  if (!rows.ok()) return std::move(rows).error();
  FolderRows out;
  for (const store::Row& row : *rows) {
    // Columns are read by position and must follow the SELECT list: 1 is path, 8 modified_at, 13
    // deleted_locally, 14 ignored. A row whose path is not text is left out.
    if (row.value(1).storage_class() != store::StorageClass::Text) continue;
    IndexedFileRow r;
    r.id = row.value(0).integer();
    if (row.value(8).storage_class() == store::StorageClass::Integer) r.modified_at = row.value(8).integer();
    r.deleted_locally = row.value(13).storage_class() == store::StorageClass::Integer && row.value(13).integer() != 0;
    r.ignored = row.value(14).storage_class() == store::StorageClass::Integer && row.value(14).integer() != 0;
    out.emplace(row.value(1).text(), r);
  }
  return out;
}

core::Status walk_folder(const FilesProvider& provider, const config::FolderConfig& folder, const FolderRows& rows,
                         pipeline::DiscoveryResult& result, const core::CancellationToken& cancel,
                         std::unordered_set<std::string_view>* kept) {
  // A missing folder is an empty walk and no failure: discover then finds its rows' files absent
  // and lists them as deleted.
  if (!exists_no_follow(folder.path)) return core::ok();
  std::uint64_t counted = 0;
  bool cancelled = false;
  auto walked = walk_tree(folder.path, walk_options(provider, folder), [&](const WalkEntry& e) {
    // An entry in error does not stop the walk. Rows below it are not added to kept, so discover
    // looks at each of them itself.
    if (e.kind == EntryKind::Error) return true;
    // Polls on the first counted entry and then once per hundred (1, 101, 201), before the kind is
    // tested, so entries other than files count too.
    if (counted++ % 100 == 0 && cancel.is_cancelled()) {
      cancelled = true;
      return false;
    }
    if (e.kind != EntryKind::File) return true;
    const std::string path = e.path.string();
    // The walk's lstat of a regular file is its stat: its size needs no second look.
    if (is_excluded(provider, e.path, folder.filters, static_cast<std::uint64_t>(e.st.st_size)) ||
        !belongs_to(provider, folder, path))
      return true;
    // Keys, rows and texts are UTF-8: such a file cannot be indexed, but it is counted and named.
    if (!core::is_valid_utf8(path)) {
      logger::warn(kProviderLogModule, "Skipping a file whose name is not valid UTF-8: " + core::debug_quoted(path));
      result.skipped.push_back(core::debug_quoted(path) + ": name is not valid UTF-8");
      return true;
    }
    const std::int64_t mtime = static_cast<std::int64_t>(e.st.st_mtim.tv_sec);
    auto it = rows.find(path);
    // The view must point at the row's own key, since path dies with this call; rows therefore has
    // to outlive kept.
    if (it != rows.end() && kept) kept->insert(it->first);
    if (it == rows.end()) {
      result.new_items.push_back(item(std::nullopt, path, folder.path, folder.path, mtime, pipeline::ChangeKind::New));
    } else if (it->second.ignored) {
      ++result.unchanged_count;
    } else if (it->second.deleted_locally) {
      result.kept_items.push_back(item(it->second.id, path, folder.path, folder.path, mtime, pipeline::ChangeKind::Kept));
    } else if (it->second.modified_at && mtime > *it->second.modified_at) {
      // Only a later second counts: with 1700000000 stored, 1700000001 is a modification and an
      // equal or older time is not.
      result.modified_items.push_back(
          item(it->second.id, path, folder.path, folder.path, mtime, pipeline::ChangeKind::Modified));
    } else {
      ++result.unchanged_count;
    }
    return true;
  });
  if (cancelled) return core::cancelled_error();
  return walked;
}

core::Result<pipeline::DiscoveryResult> FilesProvider::discover(const pipeline::SyncState& state,
                                                                const core::CancellationToken& cancel) {
  pipeline::DiscoveryResult result = pipeline::DiscoveryResult::start("files");
  std::vector<std::pair<std::string, std::uint64_t>> confirm;
  const bool was_full = state.last_full_sync_at.has_value();
  for (const config::FolderConfig& folder : folders) {
    if (cancel.is_cancelled()) return core::cancelled_error();
    // Read before any row or file, so that the later confirm speaks of the watch as it stood when
    // reading began.
    const std::optional<std::uint64_t> generation = pending ? pending->watch_generation(folder.path) : std::nullopt;
    // Recorded changes are enough only after an earlier full sync and while the queue calls them
    // complete; otherwise the folder is walked.
    const bool incremental = was_full && pending && pending->is_complete(folder.path);
    FolderPendingChanges changes = pending ? pending->take(folder.path) : FolderPendingChanges{};
    // With nothing to read, the folder is neither claimed nor confirmed, and its completeness
    // stands.
    if (incremental && changes.empty()) continue;
    // From here until the run is confirmed, a failure must lead to a walk.
    if (pending) pending->claim(folder.path);
    if (generation) confirm.emplace_back(folder.path, *generation);

    auto rows = read_folder_rows(*db, folder.path);
    core::Status walked = core::ok();
    if (rows.ok()) {
      if (incremental) {
        take_changes(*this, folder, *rows, changes, result);
      } else {
        std::unordered_set<std::string_view> kept;
        walked = walk_folder(*this, folder, *rows, result, cancel, &kept);
        if (!walked.ok() && walked.error().kind() == core::ErrorKind::Cancelled) return std::move(walked).error();
        if (walked.ok()) {
          // Only the rows the walk did not find as kept files need a look.
          for (const auto& [path, row] : *rows) {
            if (row.deleted_locally || kept.contains(path)) continue;
            // A file still on disk leaves the index too when a filter now rejects it.
            if (!exists_no_follow(path) || is_excluded(*this, path, folder.filters))
              result.deleted_items.push_back(
                  item(row.id, path, folder.path, folder.name, std::nullopt, pipeline::ChangeKind::Deleted));
          }
        }
      }
    }
    const core::Status failed = rows.ok() ? walked : core::Status(rows.error());
    if (!failed.ok()) {
      logger::warn(kProviderLogModule, fmt::format("Skipping folder '{}': {}", folder.path, failed.error().message()));
      result.skipped.push_back(fmt::format("{} ({}) at {}: {}", folder.path, folder.name,
                                           core::format_rfc3339(core::Instant::now()), failed.error().message()));
      // An unconfirmed folder keeps its claim, so a later run does not rely on recorded changes
      // that this one took and lost.
      std::erase_if(confirm, [&](const auto& c) { return c.first == folder.path; });
    }
  }
  {
    std::lock_guard lock(confirm_mu_);
    to_confirm_ = std::move(confirm);
  }
  logger::info(kProviderLogModule,
               fmt::format("Discovered: {} new, {} updates, {} deletes, {} unchanged", result.new_items.size(),
                           result.modified_items.size(), result.deleted_items.size(), result.unchanged_count));
  return result;
}

// Although const, it acts on shared state: it confirms the remembered generations and empties the
// list, so a second call confirms nothing more. Call it only when the run has succeeded, since
// until then a failure must lead to a walk.
pipeline::SyncState FilesProvider::next_sync_state(const pipeline::SyncState& previous,
                                                   const pipeline::DiscoveryResult&) const {
  const core::Instant now = core::Instant::now();
  pipeline::SyncState next = pipeline::with_last_sync(previous, now);
  next.last_full_sync_at = core::format_rfc3339(now);
  next.pagination_cursor.reset();
  std::lock_guard lock(confirm_mu_);
  if (pending)
    for (const auto& [folder, generation] : to_confirm_) pending->confirm(folder, generation);
  to_confirm_.clear();
  return next;
}

core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> FilesProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  progress.total = items.size();
  struct Shared {
    core::Mutex mu;
    std::vector<std::unique_ptr<pipeline::SyncItem>> out VELMOR_GUARDED_BY(mu);
    std::atomic<std::size_t> next{0};
  };
  auto shared = std::make_shared<Shared>();
  // At least one worker, and no more than worker_count or the number of items: with worker_count
  // 2, five items give 2 and one item gives 1. An empty list still starts one, which returns at
  // once.
  const std::size_t workers = std::max<std::size_t>(1, std::min(worker_count, std::max<std::size_t>(1, items.size())));
  auto work = [this, &items, &progress, &cancel, shared] {
      for (;;) {
        // Each index is handed out once, so no item is processed twice; a worker that draws one
        // past the end stops.
        const std::size_t i = shared->next.fetch_add(1);
        if (i >= items.size() || cancel.is_cancelled()) return;
        const fs::path path(items[i].key);
        progress.set_message("Extracting: " + file_name_or_unknown(path));
        auto made = process_local_file(*this, path, items[i].ref_text, cancel);
        // Counted before the failure check, so progress reaches the total even when files drop
        // out.
        progress.current += 1;
        if (!made.ok()) continue;  // gone since discovery
        auto owned = std::make_unique<LocalFileItem>(std::move(made).value());
        // The lock covers only the append, so extraction runs in parallel; items arrive in the
        // order the workers finish, not that of the input.
        std::lock_guard lock(shared->mu);
        shared->out.push_back(std::move(owned));
      }
  };
  std::vector<decltype(pool->spawn_blocking(work))> tasks;
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(pool->spawn_blocking(work));
  // Every worker borrows the caller's references, so all are awaited.
  for (auto& t : tasks) (void)t.wait();
  if (cancel.is_cancelled()) return core::cancelled_error();
  std::lock_guard done(shared->mu);  // the workers are done: uncontended
  return std::move(shared->out);
}

}  // namespace velmor::sync_v2::files
