// The commands of the files view and of the chat's file handling: listings,
// single records, searches, figures, file operations, chat content, opening.
// Every command that reads, copies or opens a path passes it through the
// path rule of preview_access first.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/preview_access.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "files_service/chat_content.h"
#include "files_service/file_kinds.h"
#include "files_service/file_search.h"
#include "files_service/listing.h"
#include "files_service/records.h"
#include "files_service/statistics.h"
#include "logger/logger.h"
#include "search/hybrid_search.h"
#include "shell/opener.h"
#include "state/app_state.h"
#include "store/queries.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

using files_service::FileFilters;
using files_service::Page;

// Module tag of the log entries written by base64_of and open_url_in_browser. rag_search writes
// under its own command name instead.
constexpr std::string_view kFilesCommandsModule = "file_operations";

// The shared reply for a state whose store is null. Handlers below return it before they
// dereference s->store, so a new store command needs the same first line.
CommandResult no_store() { return core::Error("Database not available"); }

// The error's own text, as the window shows it.
core::Error plain(const core::Error& e) { return e.flattened(); }

// Turns a service result into the command's reply. The result is taken by value so that its
// payload can be moved into the JSON instead of copied. A payload type without a JSON conversion
// does not compile here and needs its own branch, as the file list has.
template <class T>
CommandResult answer(core::Result<T> r) {
  // The error leaves first, because the lines below dereference the result and that is valid only
  // on success.
  if (!r.ok()) return plain(r.error());
  // The branch is picked at compile time, so for a list of store::File the generic conversion in
  // the other branch is never instantiated.
  if constexpr (std::is_same_v<T, std::vector<store::File>>) return files_service::files_json(*r);
  else return ordered_json(std::move(*r));
}

// "~/x" becomes the home folder joined with x; everything else stays.
std::string expand_home(const std::string& path) {
  // Only the exact prefix "~/" counts: a bare "~" and "~ana/x" come back as they are. For
  // "~/docs/a.txt", substr(2) leaves "docs/a.txt", which is then joined to the home folder.
  if (!path.starts_with("~/")) return path;
  auto home = core::find_home_dir();
  // Without a home folder the text keeps its "~/", and the caller goes on with that literal path.
  if (!home.ok()) return path;
  return core::utf8_lossy((*home / path.substr(2)).string());
}

// The returned shared pointer can be null, which guarded, guarded_file and copy_file_to_path test
// before use. Holding it keeps the state alive while the handler runs.
std::shared_ptr<state::AppState> app_state(ipc::AppHandle& app) { return app.states().get<state::AppState>(); }

// The path rule for commands that declare no state: the application's state
// through the handle; without it nothing is accepted.
core::Result<fs::path> guarded(ipc::AppHandle& app, const std::string& path) {
  // Callers go on with the path returned from here, not with the string they were given, so the
  // path that was checked is the one that gets read or opened.
  auto s = app_state(app);
  if (!s) return core::Error("the application state is not ready", core::ErrorKind::InvalidInput);
  return accessible_local_path(*s, path);
}

// The stricter counterpart of guarded: it asks previewable_local_file instead of
// accessible_local_path. The base64 reads and the source of a copy go through it.
core::Result<fs::path> guarded_file(ipc::AppHandle& app, const std::string& path) {
  auto s = app_state(app);
  if (!s) return core::Error("the application state is not ready", core::ErrorKind::InvalidInput);
  return previewable_local_file(*s, path);
}

// Takes the error number as an argument, so callers pass errno straight after the failing call,
// before another call can overwrite it.
std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Passes on the chat's byte limit, so the base64 replies are held to the same constant. Base64
// makes 4 characters of 3 bytes, so a file of 3,000 bytes becomes 4,000 characters plus the
// prefix.
core::Result<std::string> read_whole(const fs::path& path) {
  return core::read_regular_file(path, files_service::kChatBytesLimit);
}

// The common body of get_pdf_base64 and get_file_base64: path rule, media type, bounded read, then
// a data URL. A given media_type wins, so the PDF command's reply starts with
// "data:application/pdf;base64,"; with nullopt the type follows from the file's extension.
CommandResult base64_of(ipc::AppHandle& app, const std::string& path, std::string_view message,
                        std::optional<std::string_view> media_type) {
  // Written before the path rule runs, so a request that is then refused is logged as well.
  logger::write_log_entry(logger::kDebug, kFilesCommandsModule, message, nlohmann::json{{"path", path}});
  auto file = guarded_file(app, path);
  if (!file.ok()) return file.error().context("Failed to read file");
  // The extension comes from the path the rule returned, not from the argument, so the type
  // describes the file that is actually read.
  const std::string_view type =
      media_type ? *media_type : files_service::preview_media_type(files_service::lower_extension(*file));
  auto bytes = read_whole(*file);
  if (!bytes.ok()) return bytes.error().context("Failed to read file");
  return ordered_json("data:" + std::string(type) + ";base64," + core::base64_encode(*bytes));
}

// The destination's folder resolved, with its last name: nothing the
// program keeps in its data folder is ever written over.
core::Status copy_destination_allowed(const std::string& destination) {
  // Filesystem errors are collected here rather than thrown, because the functions below report
  // failures through core::Status and not through exceptions.
  std::error_code ec;
  const fs::path target(destination);
  // Only the folder is resolved, and weakly_canonical accepts a path whose last parts do not exist
  // yet. A bare name such as "copy.pdf" has an empty parent, so "." stands in and the current
  // folder is the one resolved.
  const fs::path folder = fs::weakly_canonical(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  // The last name is joined on unresolved. If it is itself a link, it is judged by the place where
  // it lies; check_existing_destination deals with the link later.
  if (!ec && inside_data_dir(folder / target.filename()))
    return core::Error("refusing to write into the data folder", core::ErrorKind::InvalidInput);
  return core::ok();
}

// Whether `st` is one of the data folder's own files, by device and inode:
// a second name for velmor.db or config.json (a hard link, a bind mount)
// passes every check of the name.
bool is_data_folder_file(const struct stat& st) {
  // The folder is walked anew on each call, so files created since the last copy are compared too.
  // The cost grows with the number of entries in the data folder.
  auto root = core::resolve_app_data_dir();
  if (!root.ok()) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    // lstat looks at the entry itself, so a link inside the data folder is skipped instead of
    // being taken for the file it points to. An entry that vanishes during the walk is skipped as
    // well.
    if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    // Both numbers are needed, since inode numbers are unique only within one device: inode 42 on
    // device 1 and inode 42 on device 2 are different files.
    if (entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) return true;
  }
  return false;
}

// An existing destination is replaced, never written into: no link, no
// other kind of file, no file with other names, none of the data folder's.
core::Status check_existing_destination(int folder, const std::string& name) {
  // Looks the name up relative to the open folder descriptor. copy_into creates and renames
  // through the same descriptor, so the check and the replacement concern one folder even if its
  // path is changed in between.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes the result describe a link itself; without it the S_ISLNK test below
  // could never be true.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // No such name is the ordinary case of a new copy. Other errors are passed on, because then
    // nothing is known about what lies there.
    if (errno == ENOENT) return core::ok();
    return core::Error(sys_message(errno));
  }
  if (S_ISLNK(st.st_mode)) return core::Error("the destination is a symbolic link", core::ErrorKind::InvalidInput);
  if (!S_ISREG(st.st_mode)) return core::Error("destination is not a regular file", core::ErrorKind::InvalidInput);
  // A rename replaces just one name, so the other names would keep the old content. A count of 1
  // passes, 2 or more is refused.
  if (st.st_nlink > 1)
    return core::Error("the destination has other hard links", core::ErrorKind::InvalidInput);
  // Comes last because it walks the whole data folder, while the tests above need only the one
  // stat.
  if (is_data_folder_file(st))
    return core::Error("refusing to write into the data folder", core::ErrorKind::InvalidInput);
  return core::ok();
}

// Copies from the current position of `in` until end of file. It closes neither descriptor; on an
// error `out` may hold part of the data, and copy_into then removes that file.
core::Status copy_bytes(int in, int out) {
  // 1 << 16 is 65,536 bytes, kept on the stack.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return core::ok();
    if (n < 0) {
      // EINTR means a signal came before any data was read, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return core::Error(sys_message(errno));
    }
    // write may take fewer bytes than offered. If 65,536 were read and the first write takes
    // 40,000, done becomes 40,000 and the next write offers the remaining 25,536 from that offset.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Error(sys_message(errno));
      }
      done += w;
    }
  }
}

// Copies to `destination` through a new file in its folder, renamed over
// the old name at the end: a link or a second name of another file there is
// replaced, never written through. The copy keeps the source's permission
// bits (owner-only for files of the data folder).
core::Status copy_into(const fs::path& source, const std::string& destination) {
  // Refused before anything is opened, so this early return has nothing to clean up.
  VELMOR_TRY(copy_destination_allowed(destination));
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile source_file, core::RegularFile::open(source));
  // Borrowed from source_file, which has to outlive the copy. This function closes only `out` and
  // `folder`.
  const int in = source_file.fd();
  // A second name of a data folder file (a hard link in an allowed folder)
  // passes every check of the source's name: the file opened is what counts.
  if (struct stat opened {}; !inside_data_dir(source) && ::fstat(in, &opened) == 0 && is_data_folder_file(opened))
    return core::Error("the source is a file of the data folder", core::ErrorKind::InvalidInput);
  // The mask 0777 keeps the read, write and execute bits and drops set-user-ID, set-group-ID and
  // sticky, which a copy should not inherit.
  mode_t mode = static_cast<mode_t>(source_file.permissions() & 0777);
  // Takes group and others out of the mode: 0644 becomes 0600 and 0755 becomes 0700 & 0600, which
  // is 0600 too.
  if (inside_data_dir(source)) mode &= 0600;

  const fs::path target(destination);
  const std::string name = target.filename().string();
  // These names cannot be the name of a new file. A destination ending in a slash, such as "out/",
  // gives the empty one.
  if (name.empty() || name == "." || name == "..")
    return core::Error("destination is not a regular file", core::ErrorKind::InvalidInput);
  // Must fall back to "." just as copy_destination_allowed does, or the folder checked and the
  // folder opened would differ for a bare file name.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The folder is held open until the end, and the steps below name files relative to it.
  // O_DIRECTORY makes the open fail when the path is something other than a folder.
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return core::Error(sys_message(errno));
  // From here on there are no early returns: the first failure is kept in status and the later
  // steps are skipped, so the lines at the end can always close the descriptors and remove the
  // temporary file.
  core::Status status = check_existing_destination(folder, name);
  std::string temp;
  int out = -1;
  if (status.ok()) {
    // Only a name that is already taken (EEXIST) leads to another attempt, up to 16 in all.
    // Another error would come back the same way, so it ends the loop.
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
      // Static and atomic, so copies running at the same time in different threads draw different
      // numbers.
      static std::atomic<unsigned> next{0};
      // For "report.pdf", process 812 and counter 3 this gives ".report.pdf.velmor-812-3". The
      // process number separates two running instances, the counter the copies within one. A
      // leftover of that name gives EEXIST, and the next attempt ends in -4.
      temp = fmt::format(".{}.velmor-{}-{}", name, ::getpid(), next.fetch_add(1));
      // O_EXCL guarantees that the file is new and belongs to this copy. It lies in the
      // destination's own folder because a rename cannot cross file systems.
      out = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (out < 0 && errno != EEXIST) break;
    }
    // errno still comes from the last openat, since nothing that could change it runs between that
    // call and this line.
    if (out < 0) status = core::Error(sys_message(errno));
  }
  if (status.ok()) {
    // openat's mode is cut by the process umask: 0664 under umask 022 would be created as 0644.
    // fchmod sets the exact bits, and does so before any content is written.
    if (::fchmod(out, mode) != 0) status = core::Error(sys_message(errno));
    if (status.ok()) status = copy_bytes(in, out);
    // The data is flushed before the rename, so that after a crash the final name should not point
    // to content that never reached the disk.
    if (status.ok() && ::fsync(out) != 0) status = core::Error(sys_message(errno));
  }
  // The descriptor is closed even after a failure, because the close stands before the status test
  // in the condition. Its own error counts only if nothing failed earlier; it matters since some
  // file systems report a failed write only at close.
  if (out >= 0 && ::close(out) != 0 && status.ok()) status = core::Error(sys_message(errno));
  // The rename swaps the name in one step: others see either the old file or the complete new one,
  // never half a copy.
  if (status.ok() && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    status = core::Error(sys_message(errno));
  // `out` is set only if this call created the temporary file, so a file of that name made by
  // someone else is not removed. After a successful rename status is ok and the temporary name is
  // already gone.
  if (!status.ok() && out >= 0) ::unlinkat(folder, temp.c_str(), 0);
  ::close(folder);
  return status;
}

// Reduces the configured folders, in their order, to what the listing service takes. The braces
// fill RootFolder by position, so a change to the order of its members has to be followed here.
std::vector<files_service::RootFolder> root_folders(const config::AppConfig& config) {
  std::vector<files_service::RootFolder> out;
  for (const config::FolderConfig& f : config.folders) {
    out.push_back({f.path, f.name, f.is_onedrive, std::string(config::to_string(f.index_status))});
  }
  return out;
}

}  // namespace

// The descriptors after a handler pair up with its parameters by position, not by C++ name. The
// quoted names are the ones used in requests, such as "folderPaths" for `folders`, so renaming one
// breaks its callers.
void register_file_search_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "search_files", CommandMode::Task,
      [](AppStatePtr s, std::string query, std::int32_t limit, std::optional<nlohmann::json>) -> CommandResult {
        if (!s->store) return no_store();
        auto hits = files_service::plain_search(*s->store, query, limit);
        if (!hits.ok()) return plain(hits.error());
        return files_service::hits_json(*hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"}, Arg<std::int32_t>{"limit"},
      Arg<std::optional<nlohmann::json>>{"filters"});
  // Has two routes to an answer: the hybrid search when the state has one, else the text search
  // over the store. Both end in hits_json, so the page reads one form of reply.
  registry.add(
      "rag_search", CommandMode::Task,
      [](AppStatePtr s, std::string query, std::int32_t limit, std::optional<std::string> scope) -> CommandResult {
        if (!s->store) return no_store();
        logger::info("rag_search", fmt::format("Query: '{}', Limit: {}, Scope: {}", query, limit,
                                               core::debug_optional(scope)));
        // In this fallback the scope has no effect, and the limit is handed on with its sign.
        if (!s->hybrid_search) {
          logger::info("rag_search", "HybridSearch not available, falling back to FTS");
          auto hits = files_service::fallback_search(*s->store, query, limit);
          if (!hits.ok()) return plain(hits.error());
          return files_service::hits_json(*hits);
        }
        // "all" searches every source; anything else the local files.
        std::optional<std::vector<search::SourceType>> types;
        // An absent scope also compares unequal to "all" and so means local files. Leaving types
        // empty is what puts no restriction on the source.
        if (scope != "all") types = std::vector<search::SourceType>{search::SourceType::LocalFile};
        // A negative limit becomes 0 before the cast; cast directly, -1 would turn into the
        // largest std::size_t.
        auto outcome = s->hybrid_search->search(query, types, limit < 0 ? 0 : static_cast<std::size_t>(limit));
        if (!outcome.ok()) return plain(outcome.error());
        // The search returns bare results; this step uses the store and the query to turn them
        // into the hits that hits_json takes.
        auto hits = files_service::describe_hits(*s->store, query, outcome->results);
        if (!hits.ok()) return plain(hits.error());
        return files_service::hits_json(*hits);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"query"}, Arg<std::int32_t>{"limit"},
      Arg<std::optional<std::string>>{"scope"});
  registry.add(
      "get_database_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::database_stats(*s->store));
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_folder_file_counts", CommandMode::Task,
      [](AppStatePtr s, std::vector<std::string> folders) -> CommandResult {
        if (!s->store) return no_store();
        auto counts = files_service::folder_file_counts(*s->store, folders);
        if (!counts.ok()) return plain(counts.error());
        return ordered_json(*counts);
      },
      State<state::AppState>{"state"}, Arg<std::vector<std::string>>{"folderPaths"});
  registry.add(
      "get_recent_files", CommandMode::Task,
      [](AppStatePtr s, std::int32_t limit) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::recent_files(*s->store, limit));
      },
      State<state::AppState>{"state"}, Arg<std::int32_t>{"limit"});
}

// The commands that read from disk take the application handle and go through guarded; the record
// lookups take the state and need its store instead.
void register_file_content_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "read_file_content", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded(app, path);
        if (!file.ok()) return plain(file.error());
        return answer(files_service::read_chat_content(file->string()));
      },
      Arg<std::string>{"filePath"}, AppParam{});
  registry.add(
      "read_file_bytes", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded(app, path);
        if (!file.ok()) return plain(file.error());
        return answer(files_service::read_chat_bytes(file->string()));
      },
      Arg<std::string>{"filePath"}, AppParam{});
  registry.add(
      "get_file_metadata_for_chat", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded(app, path);
        if (!file.ok()) {
          // Only a missing file gets its own message, which names the path as the page sent it.
          // The NotFound kind is set again because a new error is built here.
          if (file.error().kind() == core::ErrorKind::NotFound)
            return core::Error("Archivo no encontrado: " + path, core::ErrorKind::NotFound);
          return plain(file.error());
        }
        return answer(files_service::chat_file_metadata(file->string()));
      },
      Arg<std::string>{"path"}, AppParam{});
  // Takes bytes and a media type but no path, so there is nothing for the path rule to check: the
  // folder comes from resolve_app_data_dir.
  registry.add(
      "save_pasted_image", CommandMode::Task,
      [](std::vector<std::uint8_t> bytes, std::string mime) -> CommandResult {
        auto dir = core::resolve_app_data_dir();
        if (!dir.ok()) return dir.error().context("No se pudo resolver app_data_dir");
        return answer(files_service::save_pasted_image(*dir, bytes, mime));
      },
      Arg<std::vector<std::uint8_t>>{"bytes"}, Arg<std::string>{"mime"});
  registry.add(
      "get_file_info", CommandMode::Task,
      [](AppStatePtr s, std::string path) -> CommandResult {
        if (!s->store) return no_store();
        auto f = files_service::file_info(*s->store, path);
        if (!f.ok()) return plain(f.error());
        return store::to_json(*f);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"filePath"});
  registry.add(
      "get_file_by_path", CommandMode::Task,
      [](AppStatePtr s, std::string path) -> CommandResult {
        if (!s->store) return no_store();
        auto f = files_service::file_by_path(*s->store, path);
        if (!f.ok()) return plain(f.error());
        return store::to_json(*f);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"path"});
  registry.add(
      "get_file_by_id", CommandMode::Task,
      [](AppStatePtr s, std::int64_t id) -> CommandResult {
        if (!s->store) return no_store();
        auto f = files_service::file_by_id(*s->store, id);
        if (!f.ok()) return plain(f.error());
        return store::to_json(*f);
      },
      State<state::AppState>{"state"}, Arg<std::int64_t>{"id"});
  registry.add(
      "refresh_file_excerpt", CommandMode::Task,
      [](AppStatePtr s, std::string path) -> CommandResult {
        if (!s->store) return no_store();
        // Nothing there leaves nothing to read; anything else passes the path rule.
        auto file = previewable_local_file(*s, path);
        // After a NotFound the handler goes on, so `file` may hold an error below and must not be
        // dereferenced. That is why refresh_excerpt receives the original path.
        if (!file.ok() && file.error().kind() != core::ErrorKind::NotFound) return plain(file.error());
        return null_or_error(files_service::refresh_excerpt(*s->store, path, stdout));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"filePath"});
}

void register_file_operation_commands(ipc::CommandRegistry& registry) {
  // The source is checked before the destination is looked at, so a refused source never reaches
  // take_save_target.
  registry.add(
      "copy_file_to_path", CommandMode::Task,
      [](std::string source, std::string destination, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded_file(app, source);
        if (!file.ok()) return file.error().context("Failed to copy file");
        // The page names the destination: only one the user just chose in
        // the save dialog is written.
        auto s = app_state(app);
        // The order of the tests matters: a null state or an unset take_save_target ends the test
        // before it would be called.
        if (!s || !s->take_save_target || !s->take_save_target(fs::path(destination)))
          return core::Error("Failed to copy file: the destination was not chosen in the save dialog");
        // The source is the path the rule returned. The destination goes on as the text that
        // take_save_target has just accepted, and copy_into applies its own checks to it.
        auto copied = copy_into(*file, destination);
        if (!copied.ok()) return copied.error().context("Failed to copy file");
        return ordered_json(nullptr);
      },
      Arg<std::string>{"source"}, Arg<std::string>{"destination"}, AppParam{});
  // Works on the text alone: the reply does not tell whether the path exists.
  registry.add(
      "expand_path", CommandMode::Task,
      [](std::string path) -> CommandResult { return ordered_json(expand_home(path)); }, Arg<std::string>{"path"});
  registry.add(
      "path_exists", CommandMode::Task,
      [](std::string path) -> CommandResult {
        std::error_code ec;
        // The error_code overload does not throw, so a path that cannot be examined gives false.
        // Links are followed, so a link whose target is gone also counts as not existing.
        return ordered_json(fs::exists(expand_home(path), ec) && !ec);
      },
      Arg<std::string>{"path"});
  registry.add(
      "get_pdf_base64", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        return base64_of(app, path, "Reading PDF as base64", "application/pdf");
      },
      Arg<std::string>{"filePath"}, AppParam{});
  registry.add(
      "get_file_base64", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        return base64_of(app, path, "Reading file as base64", std::nullopt);
      },
      Arg<std::string>{"filePath"}, AppParam{});
  // Changes only the database; the file on disk stays where it is.
  registry.add(
      "delete_file", CommandMode::Task,
      [](AppStatePtr s, std::string path) -> CommandResult {
        if (!s->store) return no_store();
        // Hidden and taken out of the index together, so searches forget it too.
        return null_or_error(s->store->transaction([&](const store::Executor& tx) -> core::Status {
          VELMOR_ASSIGN_OR_RETURN(auto row, tx.fetch_optional<std::tuple<std::int64_t>>(
                                                "SELECT id FROM files WHERE path = ?", {path}));
          // A path without a row is a success, so deleting something the index does not know gives
          // no error.
          if (!row) return core::ok();
          const std::int64_t id = std::get<0>(*row);
          // If this update fails, VELMOR_TRY leaves the lambda with the error and the rows are not
          // deleted either.
          VELMOR_TRY(tx.execute("UPDATE files SET ignored = 1, has_embeddings = 0 WHERE id = ?", {id}));
          VELMOR_TRY(store::delete_file_rows_by_ids(tx, {id}));
          return core::ok();
        }));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"filePath"});
}

void register_attachment_info_command(ipc::CommandRegistry& registry) {
  registry.add(
      "get_file_attachment_info", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded(app, path);
        if (!file.ok()) return plain(file.error());
        struct stat st{};
        // stat follows links and is given the path the rule returned, so the size is that of the
        // file itself. The name, type and text flag come from the path as given.
        if (::stat(file->c_str(), &st) != 0) return core::Error(sys_message(errno));
        const fs::path given(path);
        ordered_json out;
        out["name"] = files_service::file_name_or(given, "unknown");
        out["path"] = path;
        out["size"] = static_cast<std::uint64_t>(st.st_size);
        // When no type can be guessed, the reply falls back to application/octet-stream, the
        // general type for binary data, so the field is never missing.
        out["mime_type"] = files_service::guess_media_type(given).value_or("application/octet-stream");
        out["is_text"] = files_service::is_text_extension(files_service::lower_extension(given));
        return out;
      },
      Arg<std::string>{"filePath"}, AppParam{});
}

void register_file_open_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "open_file_in_system", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        // Expanded first, because "~/" means nothing to the file system and the path rule has to
        // judge the real location.
        auto file = guarded(app, expand_home(path));
        // Opening needs a second permission besides the path rule. Both arms are core::Status, so
        // either refusal ends up in the same variable and gets the same context below.
        core::Status opened = file.ok() ? openable_local_file(*file) : core::Status(plain(file.error()));
        // opened can be ok here only if file was ok too, which makes the dereference valid.
        if (opened.ok()) opened = shell::open_local_path(*file);
        if (!opened.ok()) return opened.error().context("Failed to open file");
        return ordered_json(nullptr);
      },
      Arg<std::string>{"path"}, AppParam{});
}

void register_file_reveal_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "reveal_file_in_system", CommandMode::Task,
      [](std::string path, ipc::AppHandle& app) -> CommandResult {
        auto file = guarded(app, expand_home(path));
        // Revealing asks only the path rule; openable_local_file is not consulted as it is for
        // opening.
        core::Status shown = file.ok() ? shell::reveal_local_path(*file) : core::Status(plain(file.error()));
        if (!shown.ok()) return shown.error().context("Failed to reveal file");
        return ordered_json(nullptr);
      },
      Arg<std::string>{"path"}, AppParam{});
  registry.add(
      "open_url_in_browser", CommandMode::Task,
      [](std::string url) -> CommandResult {
        logger::info(kFilesCommandsModule, "Opening URL in browser: " + url);
        logger::debug(kFilesCommandsModule, "Using system default browser via open command");
        // Waited for: the sign-in shows its address to copy when no browser opens.
        auto opened = shell::open_link_waited(url);
        // The log gets the full message, while the page gets the error with its context added.
        if (!opened.ok()) {
          logger::error(kFilesCommandsModule, "Failed to open URL: " + opened.error().full_message());
          return opened.error().context("Failed to open URL");
        }
        return ordered_json(nullptr);
      },
      Arg<std::string>{"url"});
}

// Each listing here has a counting partner. Both have to build FileFilters the same way, or the
// total would not match the pages shown.
void register_file_page_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_all_files", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::int64_t> offset, std::optional<std::int32_t> limit,
         std::optional<std::string> folder, std::optional<std::string> ext,
         std::optional<std::string> embedding) -> CommandResult {
        if (!s->store) return no_store();
        // Without offset and limit the reply is the first page of up to 50 files; offset 50
        // continues with the 51st. FileFilters is filled by position: folder, extension, embedding
        // status.
        return answer(files_service::list_files(*s->store, FileFilters{folder, ext, embedding},
                                                Page{offset.value_or(0), limit.value_or(50)}));
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::int64_t>>{"offset"},
      Arg<std::optional<std::int32_t>>{"limit"}, Arg<std::optional<std::string>>{"folderFilter"},
      Arg<std::optional<std::string>>{"extensionFilter"}, Arg<std::optional<std::string>>{"embeddingStatusFilter"});
  registry.add(
      "get_files_count_filtered", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::string> folder, std::optional<std::string> ext,
         std::optional<std::string> embedding) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::count_files(*s->store, FileFilters{folder, ext, embedding}));
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::string>>{"folderFilter"},
      Arg<std::optional<std::string>>{"extensionFilter"}, Arg<std::optional<std::string>>{"embeddingStatusFilter"});
  registry.add(
      "get_files_by_extensions", CommandMode::Task,
      [](AppStatePtr s, std::optional<std::int64_t> offset, std::optional<std::int32_t> limit,
         std::vector<std::string> extensions, std::optional<std::string> folder,
         std::optional<std::string> embedding) -> CommandResult {
        if (!s->store) return no_store();
        // The extensions travel as a list of their own, so the single-extension slot of the
        // filters stays empty.
        return answer(files_service::list_files_by_extensions(*s->store, extensions,
                                                              FileFilters{folder, std::nullopt, embedding},
                                                              Page{offset.value_or(0), limit.value_or(50)}));
      },
      State<state::AppState>{"state"}, Arg<std::optional<std::int64_t>>{"offset"},
      Arg<std::optional<std::int32_t>>{"limit"}, Arg<std::vector<std::string>>{"extensions"},
      Arg<std::optional<std::string>>{"folderFilter"}, Arg<std::optional<std::string>>{"embeddingStatusFilter"});
  registry.add(
      "get_files_count_by_extensions", CommandMode::Task,
      [](AppStatePtr s, std::vector<std::string> extensions, std::optional<std::string> folder,
         std::optional<std::string> embedding) -> CommandResult {
        if (!s->store) return no_store();
        // Keeps the same empty extension slot as get_files_by_extensions, whose total this is.
        return answer(files_service::count_files_by_extensions(*s->store, extensions,
                                                               FileFilters{folder, std::nullopt, embedding}));
      },
      State<state::AppState>{"state"}, Arg<std::vector<std::string>>{"extensions"},
      Arg<std::optional<std::string>>{"folderFilter"}, Arg<std::optional<std::string>>{"embeddingStatusFilter"});
}

void register_folder_listing_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_file_extensions_list", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::extensions_list(*s->store));
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_folders_list", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::folders_list(*s->store));
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_indexed_folders_with_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::indexed_folders_with_stats(*s->store));
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_root_folders_with_stats", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult {
        // The root folders come from the configuration and the figures from the store, so both are
        // needed. A missing configuration gives the same message as a missing store.
        if (!s->store || !s->config) return no_store();
        // Declared outside the callback, which fills it by reference, so that the finished listing
        // can be returned once read is done.
        ordered_json out;
        // The configuration stays locked for the whole listing.
        s->config->read([&](const config::AppConfig& config) {
          out = files_service::root_folders_with_stats(*s->store, root_folders(config), stdout);
        });
        return out;
      },
      State<state::AppState>{"state"});
  registry.add(
      "get_subfolders_with_stats", CommandMode::Task,
      [](AppStatePtr s, std::string parent) -> CommandResult {
        if (!s->store) return no_store();
        return answer(files_service::subfolders_with_stats(*s->store, parent));
      },
      State<state::AppState>{"state"}, Arg<std::string>{"parentPath"});
}

}  // namespace velmor::commands
