// The embedding figures of the knowledge base: progress, per-extension
// metrics, totals per configured folder and for one folder.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "config/config_access.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/time.h"
#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"
#include "state/app_state.h"
#include "store/rows/columns.h"
#include "store/sqlite/store.h"
#include "store/sqlite/like.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velmor::commands {
namespace {

// One result row per extension. The averages are optional because SQL AVG skips NULLs and gives
// NULL when a group holds no measured value, which must stay distinct from a real 0 ms.
struct ExtensionRow {
  std::string extension;
  std::int64_t count = 0;
  std::optional<double> avg_indexing_time_ms;
  std::optional<double> avg_embedding_time_ms;
  std::int64_t files_with_embeddings = 0;
  std::int64_t total_files = 0;

  // Columns are matched by name, so the aliases in the query of performance_metrics must stay
  // equal to the strings here. Renaming one side means renaming the other.
  static core::Result<ExtensionRow> decode(const store::Row& row) {
    using T = ExtensionRow;
    // Built once, on the first decode, and shared by every later row; initialization of a
    // function-local static is thread-safe.
    static const auto table = store::Columns<T>::named()
                                  .column("extension", &T::extension)
                                  .column("count", &T::count)
                                  .column("avg_indexing_time_ms", &T::avg_indexing_time_ms)
                                  .column("avg_embedding_time_ms", &T::avg_embedding_time_ms)
                                  .column("files_with_embeddings", &T::files_with_embeddings)
                                  .column("total_files", &T::total_files);
    return table.decode(row);
  }
};

// Aggregates for one configured folder. The two optional fields come from SUM and MAX without
// COALESCE, which yield NULL when no file matches; the COUNT and COALESCE columns yield 0 in that
// case and can be plain integers.
struct FolderRow {
  std::int64_t file_count = 0;
  std::optional<std::int64_t> files_with_embeddings;
  std::int64_t total_embeddings = 0;
  std::int64_t total_size_bytes = 0;
  std::optional<std::int64_t> last_updated;

  // Same name-based mapping as ExtensionRow, here against the aliases of the per-folder query in
  // total_info.
  static core::Result<FolderRow> decode(const store::Row& row) {
    using T = FolderRow;
    static const auto table = store::Columns<T>::named()
                                  .column("file_count", &T::file_count)
                                  .column("files_with_embeddings", &T::files_with_embeddings)
                                  .column("total_embeddings", &T::total_embeddings)
                                  .column("total_size_bytes", &T::total_size_bytes)
                                  .column("last_updated", &T::last_updated);
    return table.decode(row);
  }
};

// Turns Unix seconds into an RFC 3339 string. A missing, zero or negative time becomes JSON null,
// so a folder without files does not show a date in 1970.
ordered_json last_updated_json(std::optional<std::int64_t> seconds) {
  if (!seconds || *seconds <= 0) return nullptr;
  return core::format_rfc3339(core::Instant::from_unix(*seconds));
}

// Lets SQL do the grouping and adds only the coverage percentage. Files with a NULL extension form
// a group of their own, which COALESCE labels. Groups come out with the largest count first, and
// an empty table gives an empty array.
core::Result<ordered_json> performance_metrics(const store::Store& db) {
  VELMOR_ASSIGN_OR_RETURN(
      std::vector<ExtensionRow> rows,
      db.fetch_all<ExtensionRow>(
          "SELECT COALESCE(ext, 'sin extensión') as extension, COUNT(*) as count, AVG(indexing_time_ms) as "
          "avg_indexing_time_ms, AVG(embedding_time_ms) as avg_embedding_time_ms, COUNT(CASE WHEN has_embeddings = "
          "1 THEN 1 END) as files_with_embeddings, COUNT(*) as total_files FROM files GROUP BY ext ORDER BY count "
          "DESC"));
  ordered_json out = ordered_json::array();
  for (const ExtensionRow& r : rows) {
    ordered_json m;
    m["extension"] = r.extension;
    m["count"] = r.count;
    // Both branches must have the same type for the conditional; a default-constructed
    // ordered_json is null, so an unmeasured average reaches the caller as null.
    m["avg_indexing_time_ms"] = r.avg_indexing_time_ms ? ordered_json(*r.avg_indexing_time_ms) : ordered_json();
    m["avg_embedding_time_ms"] = r.avg_embedding_time_ms ? ordered_json(*r.avg_embedding_time_ms) : ordered_json();
    // With 3 of 4 files embedded this gives 3 / 4 * 100 = 75.0. The casts come before the
    // division, since integer division would turn every partial coverage into 0.
    m["embedding_coverage_percent"] =
        r.total_files >= 1 ? static_cast<double>(r.files_with_embeddings) / static_cast<double>(r.total_files) * 100.0
                           : 0.0;
    out.push_back(std::move(m));
  }
  return out;
}

// Combines totals over the whole files table with one entry per configured folder. The two need
// not add up: files outside the configured folders count only in the totals, and a file below two
// nested configured folders counts in both entries. The first failing query ends the call with its
// error, so no partial result is returned.
core::Result<ordered_json> total_info(const store::Store& db, config::ConfigAccess& config) {
  auto count = [&](const char* sql) { return db.fetch_scalar<std::int64_t>(sql); };
  VELMOR_ASSIGN_OR_RETURN(std::int64_t total_files, count("SELECT COUNT(*) FROM files"));
  VELMOR_TRY(count("SELECT COUNT(*) FROM files WHERE text_excerpt IS NOT NULL AND text_excerpt != ''"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t with_embeddings,
                          count("SELECT COUNT(*) FROM files WHERE COALESCE(has_embeddings, 0) = 1"));
  // The embedding-state columns come with the first indexing run; before it
  // (a fresh database) no file is unsupported or failed yet.
  auto has_column = [&](const char* name) -> core::Result<bool> {
    VELMOR_ASSIGN_OR_RETURN(std::int64_t n, db.fetch_scalar<std::int64_t>(
                                                "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = ?",
                                                {std::string(name)}));
    return n > 0;
  };
  VELMOR_ASSIGN_OR_RETURN(bool has_needs, has_column("needs_embedding"));
  VELMOR_ASSIGN_OR_RETURN(bool has_error, has_column("embedding_error"));
  std::int64_t unsupported = 0;
  if (has_needs) {
    // The query text depends on the schema because SQLite refuses a statement that names a missing
    // column. Where embedding_error exists, files with an error are left out here, so they count
    // as failed and not also as unsupported. A NULL needs_embedding is read as 1, so such a file
    // is not taken for unsupported.
    VELMOR_ASSIGN_OR_RETURN(unsupported, count(has_error ? "SELECT COUNT(*) FROM files WHERE COALESCE(needs_embedding, 1) = 0 AND "
                                                           "COALESCE(has_embeddings, 0) = 0 AND embedding_error IS NULL"
                                                         : "SELECT COUNT(*) FROM files WHERE COALESCE(needs_embedding, 1) = 0 AND "
                                                           "COALESCE(has_embeddings, 0) = 0"));
  }
  std::int64_t failed = 0;
  if (has_error) {
    VELMOR_ASSIGN_OR_RETURN(failed, count("SELECT COUNT(*) FROM files WHERE embedding_error IS NOT NULL"));
  }
  // Counts embeddings of every source type, while the per-folder figures below take only
  // 'LocalFile' rows, so this total can exceed their sum.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t chunks, count("SELECT COUNT(*) FROM unified_embeddings"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t size, count("SELECT COALESCE(SUM(size_bytes), 0) FROM files"));

  // The paths are copied out so that the queries below run after the config read has returned.
  std::vector<std::string> paths;
  config.read([&](const config::AppConfig& c) {
    for (const auto& f : c.folders) paths.push_back(f.path);
  });
  ordered_json folders = ordered_json::array();
  for (const std::string& path : paths) {
    // A folder covers itself and the folders below it, by whole segments.
    VELMOR_ASSIGN_OR_RETURN(
        FolderRow row,
        db.fetch_one<FolderRow>(
            "SELECT COUNT(*) as file_count, SUM(CASE WHEN COALESCE(has_embeddings, 0) = 1 THEN 1 ELSE 0 END) as "
            "files_with_embeddings, (SELECT COUNT(*) FROM unified_embeddings ue WHERE ue.source_type = 'LocalFile' "
            "AND ue.local_id IN (SELECT id FROM files WHERE folder IS NOT NULL AND (folder = ?1 OR folder LIKE ?2 || "
            "'/%' ESCAPE '\\'))) as total_embeddings, COALESCE(SUM(size_bytes), 0) as total_size_bytes, "
            "MAX(modified_at) as last_updated FROM files WHERE folder IS NOT NULL AND (folder = ?1 OR folder LIKE ?2 "
            "|| '/%' ESCAPE '\\')",
            {path, store::like_escaped(path)}));
    // ?1 is the plain path for the equality test and ?2 the escaped one for LIKE; each is used
    // twice in the query but bound once. Escaping keeps an underscore or percent sign in a folder
    // name literal: unescaped, /a/b_c would also match files in /a/bxc/d.
    ordered_json f;
    f["folder_path"] = path;
    f["total_files"] = row.file_count;
    // NULL here means that no file matched, which is reported as 0.
    f["files_with_embeddings"] = row.files_with_embeddings.value_or(0);
    f["total_embeddings"] = row.total_embeddings;
    f["total_size_bytes"] = row.total_size_bytes;
    f["last_updated"] = last_updated_json(row.last_updated);
    folders.push_back(std::move(f));
  }
  ordered_json out;
  out["total_folders"] = paths.size();
  out["total_files"] = total_files;
  out["total_files_with_embeddings"] = with_embeddings;
  out["total_unsupported_files"] = unsupported;
  out["total_failed_files"] = failed;
  out["total_embeddings"] = chunks;
  out["total_size_bytes"] = size;
  out["folders"] = std::move(folders);
  return out;
}

// Figures for one folder, which need not be a configured one. Unlike total_info,
// files_with_embeddings is counted from rows in unified_embeddings and not from the has_embeddings
// flag, and the levels below are matched on the file path and not on the folder column, so the two
// commands can differ when those columns disagree.
core::Result<ordered_json> folder_info(const store::Store& db, const std::string& folder) {
  // The folder and the paths below it by whole segments: /a/bc is not under /a/b.
  const store::Params params{folder, store::like_escaped(folder)};
  // Appended to each query, so every head must give the files table the alias f. The two
  // placeholders are filled in the order of params: plain path first, escaped path second. A
  // further AND condition would need parentheses around the OR.
  constexpr const char* kWhere = " WHERE f.folder = ? OR f.path LIKE ? || '/%' ESCAPE '\\'";
  auto count = [&](const std::string& head) { return db.fetch_scalar<std::int64_t>(head + kWhere, params); };
  VELMOR_ASSIGN_OR_RETURN(std::int64_t files, count("SELECT COUNT(*) FROM files f"));
  // The join yields one row per embedding, so DISTINCT is needed: a file with 5 embeddings adds 1
  // here and 5 to the chunk count below.
  VELMOR_ASSIGN_OR_RETURN(std::int64_t with_embeddings,
                          count("SELECT COUNT(DISTINCT f.id) FROM files f JOIN unified_embeddings e ON f.id = "
                                "e.local_id AND e.source_type = 'LocalFile'"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t chunks, count("SELECT COUNT(e.id) FROM unified_embeddings e JOIN files f ON "
                                                     "e.local_id = f.id AND e.source_type = 'LocalFile'"));
  VELMOR_ASSIGN_OR_RETURN(std::int64_t size, count("SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f"));
  // MAX without GROUP BY returns one row even when nothing matches, with NULL in it; hence the
  // optional inside the optional.
  auto latest = db.fetch_optional<std::optional<std::int64_t>>(
      std::string("SELECT MAX(f.modified_at) FROM files f") + kWhere, params);
  ordered_json out;
  out["folder_path"] = folder;
  out["total_files"] = files;
  out["files_with_embeddings"] = with_embeddings;
  out["total_embeddings"] = chunks;
  out["total_size_bytes"] = size;
  // A failed query for the date gives null instead of ending the call, unlike the counts above.
  out["last_updated"] = latest.ok() && latest->has_value() ? last_updated_json(**latest) : ordered_json();
  return out;
}

// Texts embedded by the cloud endpoint of the current model client.
core::Result<ordered_json> cloud_embeddings(const state::AppState& s, const std::vector<std::string>& texts) {
  // The model name is copied out of the config because it is used after the read has ended, in
  // both the URL and the body.
  std::string model;
  s.config->read([&](const config::AppConfig& c) { model = c.advanced.api_endpoints.azure_embedding_model; });
  auto client = s.client_slot ? s.client_slot->get() : nullptr;
  // The cast gives null for an empty slot and for a client of another type, so both end in the
  // same error. The shared pointer is held until the function returns, which keeps the client
  // alive during the request even if the slot receives another one.
  auto azure = std::dynamic_pointer_cast<llm_client::AzureLlmClient>(client);
  if (!azure) return core::Error("LLM client not initialized");
  const llm_client::ApiClient& api = azure->api();
  // With an API version the model is part of the path, as in
  // base/deployments/model/embeddings?api-version=version; without one the plain base/embeddings
  // form is used and the model is named by the body alone.
  const std::string url = api.api_version()
                              ? fmt::format("{}/deployments/{}/embeddings?api-version={}", api.base_url(), model,
                                            *api.api_version())
                              : fmt::format("{}/embeddings", api.base_url());
  core::HttpRequest request("POST", url);
  VELMOR_TRY(llm_client::apply_auth_header(api, request));
  request.headers.set("Content-Type", "application/json");
  nlohmann::ordered_json body;
  body["model"] = model;
  body["input"] = texts;
  request.body = body.dump();
  VELMOR_ASSIGN_OR_RETURN(core::HttpResponse response, api.http().send(std::move(request)));
  if (!response.is_success()) return core::Error(fmt::format("API error: {}", response.body));
  // With exceptions turned off, malformed JSON gives a discarded value, which the check below
  // turns into an ordinary error.
  const nlohmann::json parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array())
    return core::Error("Failed to parse embeddings response");
  // Vectors are returned in the order of the items in data. A single malformed item or non-numeric
  // component fails the whole call, so no partial list gets out.
  ordered_json out = ordered_json::array();
  for (const auto& item : parsed["data"]) {
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array())
      return core::Error("Failed to parse embeddings response");
    ordered_json vector = ordered_json::array();
    for (const auto& v : item["embedding"]) {
      if (!v.is_number()) return core::Error("Failed to parse embeddings response");
      vector.push_back(v.get<double>());
    }
    out.push_back(std::move(vector));
  }
  return out;
}

// Shared by the progress command and the progress events, so both carry the same fields. A missing
// folder path is sent as null, with the key still present.
ordered_json progress_json(const state::EmbeddingProgress& p) {
  ordered_json j;
  j["total_files"] = p.total_files;
  j["processed_files"] = p.processed_files;
  j["current_file_name"] = p.current_file_name;
  j["is_generating"] = p.is_generating;
  j["percentage"] = p.percentage;
  j["current_folder_path"] = p.current_folder_path ? ordered_json(*p.current_folder_path) : ordered_json();
  return j;
}

// Walks the progress bar through ten steps and ends it, for the window's look.
core::Status simulate_progress(state::EmbeddingProgressState& progress, core::EventSink& events) {
  std::fputs("\xF0\x9F\xA7\xAA Testing embedding progress bar...\n", stdout);
  // Processed files run from 0 to 9, so the percentage climbs from 0.0 to 90.0 in steps of 10,
  // with half a second after each step, about five seconds in all.
  for (int i = 0; i < 10; ++i) {
    state::EmbeddingProgress p;
    p.total_files = 10;
    p.processed_files = i;
    p.current_file_name = fmt::format("test_file_{}.txt", i);
    p.is_generating = true;
    p.percentage = static_cast<double>(i) / 10.0 * 100.0;
    {
      // The lock covers only the assignment. The event is sent from the local copy, so neither
      // emit nor the sleep holds up readers of the shared record.
      std::lock_guard g(progress.mu);
      progress.record = p;
    }
    events.emit("embedding-progress", nlohmann::json(progress_json(p)));
    VELMOR_TRY(core::sleep_for(*progress.clock, std::chrono::milliseconds(500)));
  }
  state::EmbeddingProgress last;
  {
    std::lock_guard g(progress.mu);
    // Only the flag changes: the closing event still says 9 of 10 files and 90.0 percent if
    // nothing else has written the record. Listeners have to take the end from is_generating, not
    // from the percentage.
    progress.record.is_generating = false;
    last = progress.record;
  }
  events.emit("embedding-progress", nlohmann::json(progress_json(last)));
  std::fputs("Test complete\n", stdout);
  return core::ok();
}

}  // namespace

// Binds each command name to a function above. The binders after each lambda follow the order of
// its parameters, and the strings in Arg are the names under which callers pass the values, so
// changing one breaks its callers.
void register_embedding_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "generate_embeddings", CommandMode::Task,
      [](AppStatePtr s, std::vector<std::string> texts) -> CommandResult { return cloud_embeddings(*s, texts); },
      State<state::AppState>{"state"}, Arg<std::vector<std::string>>{"texts"});

  registry.add(
      "get_embeddings_progress", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return progress_json(s->embedding_progress->snapshot()); },
      State<state::AppState>{"state"});

  // The argument is named folderPath on the caller's side, while the result uses folder_path as
  // its key.
  registry.add(
      "get_folder_embedding_info", CommandMode::Task,
      [](AppStatePtr s, std::string folder_path) -> CommandResult { return folder_info(*s->store, folder_path); },
      State<state::AppState>{"state"}, Arg<std::string>{"folderPath"});

  registry.add(
      "get_total_embedding_info", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return total_info(*s->store, *s->config); },
      State<state::AppState>{"state"});

  registry.add(
      "get_embedding_performance_metrics", CommandMode::Task,
      [](AppStatePtr s) -> CommandResult { return performance_metrics(*s->store); }, State<state::AppState>{"state"});

  registry.add(
      "test_embedding_progress", CommandMode::Task,
      [](ipc::AppHandle& app, AppStatePtr s) -> CommandResult {
        // Runs the whole simulation before the command answers; a failed step is returned as the
        // command's error, and success gives JSON null, since the progress itself travels through
        // the events.
        VELMOR_TRY(simulate_progress(*s->embedding_progress, app.events()));
        return ordered_json(nullptr);
      },
      AppParam{}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
