/*
 * Keeps a local copy of OneNote notebooks, sections and pages in step with Microsoft Graph, and
 * answers questions from that copy. A page travels from Graph as HTML, is reduced to text, stored
 * as a row, embedded in chunks and finally copied to the full-text index. A full sync walks
 * everything and runs as a task, while check_for_updates names changed pages for sync_incremental
 * to fetch again. Page rows must exist before embedding, and the full-text index is rebuilt from
 * the chunk table after the chunks change. The remaining functions read the store, or remove what
 * is no longer wanted.
 */
#include "onenote_processor/onenote_service.h"

#include "core/encoding.h"
#include "core/mutex.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "onenote_processor/onenote_text.h"
#include "store/rows/onenote_rows.h"
#include "store/sqlite/store.h"
#include "task_manager/task_manager.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace velmor::onenote_processor {
namespace {

using store::text_at;

using graph_client::GraphClient;
using task_manager::TaskProgress;

// Passed along whenever a page's index rows are deleted. The SQL in rebuild_onenote_fts spells out
// the same text, so the two must change together.
constexpr std::string_view kSource = "OneNotePage";

void info(std::string_view m) { logger::info(kOneNoteModule, m); }
void warn(std::string_view m) { logger::warn(kOneNoteModule, m); }
void debug(std::string_view m) { logger::debug(kOneNoteModule, m); }

// A write the sync goes on without (the next run writes it again), logged.
template <class R>
void warn_if_failed(const R& written, std::string_view what) {
  if (!written.ok()) warn(fmt::format("{}: {}", what, written.error().full_message()));
}

// A null or a text value gives no number. That matters for the last-indexed time, which must come
// out as "none" and not as 0, a real moment in 1970.
std::optional<std::int64_t> int_or_none(const store::Value& v) {
  if (v.storage_class() == store::StorageClass::Integer) return v.integer();
  return std::nullopt;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}
// No filter lets every id through, whereas a filter that is present but empty lets none through.
// Callers must keep the two cases apart.
bool passes(const std::optional<std::vector<std::string>>& filter, const std::string& id) {
  return !filter || contains(*filter, id);
}

// Whole seconds since 1970, taken from the injected clock and not from the system directly, so the
// caller decides what "now" is.
std::int64_t unix_now(core::Clock& clock) { return core::Instant(clock.system_now()).unix_seconds(); }

// A total of 0 answers 0 instead of dividing by zero. With 3 of 8 pages done the result is 37.5.
float percentage(std::uint64_t processed, std::uint64_t total) {
  return total == 0 ? 0.0f : static_cast<float>(static_cast<double>(processed) / static_cast<double>(total) * 100.0);
}

// Only one full sync at a time: the check for a running task and the new
// task are one step.
core::Mutex& task_start_mu() {
  // A local static is built on first use, so it is ready whenever the first sync starts, whatever
  // the order in which other globals are set up.
  static core::Mutex mu;
  return mu;
}

// Recognises a sync by its display name, so the name given to create_task in sync_all must stay
// kSyncTaskName. The answer holds only as long as the caller keeps task_start_mu locked.
std::optional<std::string> running_sync(const task_manager::TaskManager& tasks) {
  for (const auto& t : tasks.get_active_tasks())
    if (t.display_name && *t.display_name == kSyncTaskName) return t.id;
  return std::nullopt;
}

// Deletes one page and its index rows; the row stays when its index rows
// could not be deleted, so nothing is left pointing at a missing page.
bool delete_page(const store::Store& store, const std::string& page_id) {
  auto index = embeddings_v2::delete_content_index_rows(store, page_id, kSource);
  if (!index.ok()) {
    warn(fmt::format("Failed to delete index rows of page {}: {}", page_id, index.error().message()));
    return false;
  }
  // A failed row delete also answers false, so callers count a page once both its index rows and
  // its row are gone.
  return store::onenote::delete_page(store, page_id).ok();
}

// The values are matched by position, so their order must follow the fields of NotebookListing.
// Flags that Graph leaves out are stored as false.
store::onenote::NotebookListing notebook_listing(const graph_client::Notebook& n) {
  return {n.id,         n.display_name,           n.created_date_time, n.last_modified_date_time,
          n.is_default.value_or(false), n.user_role, n.is_shared.value_or(false), n.sections_url,
          n.section_groups_url, n.self};
}

void upsert_notebook_row(const store::Store& store, const graph_client::Notebook& n, std::int64_t last_sync) {
  warn_if_failed(store::onenote::upsert_notebook(store, notebook_listing(n), last_sync),
                 fmt::format("Failed to store notebook {}", n.id));
}

// The section record is not asked for its notebook; the caller passes the id of the notebook it is
// walking.
void upsert_section_row(const store::Store& store, const graph_client::Section& s, const std::string& notebook_id) {
  warn_if_failed(store::onenote::upsert_section(store,
                                                {s.id, s.display_name, s.created_date_time, s.last_modified_date_time,
                                                 s.is_default.value_or(false), s.pages_url, s.self},
                                                notebook_id),
                 fmt::format("Failed to store section {}", s.id));
}

// Both the links object and the web link inside it may be missing, and either case gives no URL.
std::optional<std::string> web_url_of(const graph_client::Page& p) {
  if (p.links && p.links->one_note_web_url) return p.links->one_note_web_url->href;
  return std::nullopt;
}

// Embeds a page whose row holds `text` and records the outcome on the row;
// answers whether every chunk was stored. An empty text clears the page's
// index rows instead.
bool embed_stored_page(const SyncContext& ctx, const std::string& page_id, const std::string& label,
                       const std::string& text, bool full_sync) {
  // Text of nothing but blanks counts as empty: there is nothing to embed, and chunks from earlier
  // content would still be found by a search. The answer is false so that sync_incremental does
  // not count the page as updated.
  if (core::trim(text).empty()) {
    warn_if_failed(embeddings_v2::delete_content_index_rows(*ctx.store, page_id, kSource),
                   fmt::format("Failed to delete index rows of page {}", page_id));
    warn_if_failed(store::onenote::set_page_embedded(*ctx.store, page_id, false),
                   fmt::format("Failed to mark page {} as not embedded", page_id));
    return false;
  }
  debug(fmt::format("Starting embedding generation for page: {}", label));
  // The callback answers the number of chunks made. The row is marked as embedded after it
  // succeeds; on failure this function leaves the mark as it was.
  auto chunks = ctx.embed(page_id, text);
  if (chunks.ok()) {
    debug(fmt::format("Generated {} embeddings for page {}", *chunks, label));
    warn_if_failed(store::onenote::set_page_embedded(*ctx.store, page_id, true),
                   fmt::format("Failed to mark page {} as embedded", page_id));
    return true;
  }
  // A timeout is logged as an error and other failures as warnings, but both just answer false, so
  // one bad page does not end the sync. The 120s is wording; no limit is set in this function.
  if (chunks.error().is(core::ErrorKind::Timeout)) {
    logger::error(kOneNoteModule,
                  full_sync ? fmt::format("Timeout generating embeddings for {} (exceeded 120s) - skipping this page",
                                          label)
                            : fmt::format("Timeout generating embeddings for {} - skipping", label));
  } else {
    warn(fmt::format("Failed to generate embeddings for {}: {}", label, chunks.error().message()));
  }
  return false;
}

// Parses an RFC 3339 text, once more with "Z" for a zone-less one.
std::optional<core::Instant> parse_lenient(const std::string& text) {
  if (auto t = core::parse_rfc3339(text); t.ok()) return *t;
  // RFC 3339 requires an offset, so "2024-05-01T10:00:00" fails at first and is then read as 10:00
  // UTC. A text that already ends in "Z" is not tried again, as a second "Z" could not help.
  if (!text.ends_with("Z"))
    if (auto t = core::parse_rfc3339(text + "Z"); t.ok()) return *t;
  return std::nullopt;
}

}  // namespace

// Chunks and embeds the text of one stored page and answers the number of chunks. The page must
// have its row already, because the job needs the rowid.
core::Result<std::size_t> embed_onenote_page(const store::Store& store, embeddings::EmbeddingProcessor& processor,
                                             const std::string& page_id, const std::string& text) {
  auto rowid = store::onenote::page_rowid(store, page_id);
  if (!rowid.ok()) return rowid.error().outermost().prefixed("Failed to get page rowid");
  debug(fmt::format("Starting chunking for page {} (local_id={}, {} chars)", page_id, *rowid, text.size()));
  embeddings::EmbeddingJob job;
  // The job names the page twice: content_id is Graph's text id, which the index deletions use,
  // and local_id is the integer rowid of the row.
  job.content_id = page_id;
  job.name = page_id;
  job.text = text;
  job.local_id = *rowid;
  job.source_type = embeddings_v2::SourceType::OneNotePage;
  // The job gets a token that is never cancelled, so once started, a page is not stopped halfway
  // by way of this call.
  VELMOR_ASSIGN_OR_RETURN(auto result, processor.process_embedding_job(job, core::CancellationToken::none()));
  // Milliseconds become seconds with two decimals, so 1534 is logged as 1.53s.
  info(fmt::format("Page {} complete: {} embeddings generated in {:.2f}s", page_id, result.chunks,
                   static_cast<double>(result.total_ms) / 1000.0));
  return result.chunks;
}

// Empties the OneNote part of the full-text index and fills it again from unified_embeddings, in
// one transaction. Other connections therefore see the old index or the new one, but not the gap
// between delete and insert. Rows of other source types are left alone.
core::Result<std::int64_t> rebuild_onenote_fts(const store::Store& store) {
  // Immediate mode takes SQLite's write lock at the start, so a competing writer shows up here and
  // not midway through the rebuild.
  auto tx = store.begin(store::TransactionMode::Immediate);
  if (!tx.ok()) return tx.error().outermost().prefixed("Failed to clear FTS index");
  if (auto r = tx->execute("DELETE FROM unified_chunks_fts WHERE source_type = 'OneNotePage'"); !r.ok())
    return r.error().outermost().prefixed("Failed to clear FTS index");
  // Each full-text row carries its chunk's id, as the keyword search joins on it.
  if (auto r = tx->execute(
          "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title)\n"
          "SELECT id, chunk_text, content_id, source_type, section_title FROM unified_embeddings\n"
          "WHERE source_type = 'OneNotePage'");
      !r.ok())
    return r.error().outermost().prefixed("Failed to populate FTS index");
  // Counted before the commit, so the number describes this rebuild and not what another writer
  // may add afterwards.
  auto count =
      tx->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_chunks_fts WHERE source_type = 'OneNotePage'");
  if (!count.ok()) return count.error().outermost().prefixed("Failed to count FTS entries");
  if (auto st = tx->commit(); !st.ok()) return st.error().outermost().prefixed("Failed to populate FTS index");
  info(fmt::format("FTS index rebuilt with {} entries", *count));
  return *count;
}

// Runs the full sync as a visible task: lists what the filters allow, counts the pages, then
// fetches, stores and embeds them one by one, and last removes local pages that are gone from
// Graph. Answers the number of pages whose content was fetched. Failures in a single notebook,
// section or page are logged and passed over.
core::Result<std::uint32_t> sync_all(const SyncContext& ctx, const PageFilters& filters) {
  logger::write_log_entry(logger::kInfo, kOneNoteModule, "Starting OneNote sync with RAG embedding generation",
                          nlohmann::json{{"notebook_filter_count", filters.notebook_ids ? filters.notebook_ids->size() : 0},
                                         {"section_filter_count", filters.section_ids ? filters.section_ids->size() : 0}});
  // Checked before a task is registered, so this failure leaves no task behind that would need
  // closing.
  if (!ctx.embed) {
    logger::error(kOneNoteModule, "Embeddings manager not available");
    return core::Error("Embeddings system not initialized");
  }
  task_manager::TaskManager& tasks = *ctx.tasks;
  std::string task_id;
  {
    // The lock covers the check and the creation together. Without it, two callers could both find
    // no running sync and both start one.
    std::lock_guard g(task_start_mu());
    if (auto running = running_sync(tasks)) {
      warn(fmt::format("OneNote sync already in progress (task: {}), skipping", *running));
      return core::Error("Ya hay una sincronización de OneNote en progreso");
    }
    task_id = tasks.create_task(task_manager::TaskType::GenerateEmbeddings, std::string(kSyncTaskName), true);
  }
  info("Registered task: " + task_id);

  // From here on the task exists, so each way out must put it in a final state. One left active
  // would be found by running_sync and make later syncs refuse to start.
  auto connected = ctx.connect();
  if (!connected.ok()) {
    tasks.fail_task(task_id, "Authentication failed: " + connected.error().message());
    return connected.error().outermost();
  }
  GraphClient client = std::move(connected).value();
  // Ties the client to the task's cancel token. A cancelled task can thus show up as a failed
  // Graph call, which is why the loops below ask is_cancelled before they treat a failure as an
  // ordinary one.
  client.with_cancellation(tasks.cancel_token(task_id));

  auto listed = client.list_notebooks();
  if (!listed.ok()) {
    const std::string text = "Failed to fetch notebooks: " + listed.error().message();
    logger::error(kOneNoteModule, text);
    tasks.fail_task(task_id, text);
    return core::Error(text);
  }
  std::vector<graph_client::Notebook> notebooks;
  // The notebook filter is applied once, here; both passes below then walk the reduced list.
  for (auto& n : *listed)
    if (passes(filters.notebook_ids, n.id)) notebooks.push_back(std::move(n));
  info(fmt::format("Found {} notebooks to sync (after filtering)", notebooks.size()));

  // The counting pass, for the progress total; its failures are skipped.
  info("Counting total pages for progress tracking...");
  // The lists it reads serve the sync below, so each is read once a run.
  std::uint64_t total = 0;
  std::map<std::string, std::vector<graph_client::Section>> counted_sections;
  std::map<std::string, std::vector<graph_client::Page>> counted_pages;
  for (const auto& n : notebooks) {
    auto sections = client.list_all_notebook_sections(n.id);
    // No entry is left in the map for this notebook, which makes the sync loop ask Graph for its
    // sections again.
    if (!sections.ok()) continue;
    for (const auto& s : *sections) {
      // Leaves unselected sections out of the total, as the sync loop skips them too; otherwise
      // the progress could not reach 100.
      if (!passes(filters.section_ids, s.id)) continue;
      if (auto pages = client.list_section_pages(s.id); pages.ok()) {
        total += pages->size();
        counted_pages[s.id] = std::move(*pages);
      }
    }
    // Moved only after the inner loop, which still reads the sections through references.
    counted_sections[n.id] = std::move(*sections);
  }
  info(fmt::format("Total pages to process: {}", total));

  std::uint32_t synced = 0;
  std::uint64_t processed = 0;
  // Ids of the pages Graph listed in this run, whether or not their content could be read.
  std::set<std::string> seen;
  // Sections whose page list was read to the end in this run.
  std::set<std::string> listed_sections;
  // Sets the task's final state and builds the error in one step. Callers must return its result
  // at once, since it does not stop the loop itself.
  auto cancelled = [&]() -> core::Error {
    info("Sync cancelled by user");
    tasks.update_status(task_id, task_manager::TaskStatus::Cancelled);
    return core::Error("Sync cancelled", core::ErrorKind::Cancelled);
  };
  // Reads processed and total by reference, so a message shows the counts as they stand at the
  // call.
  auto progress = [&](std::string message) {
    tasks.update_progress(task_id, TaskProgress{processed, total, percentage(processed, total), std::move(message)});
  };

  for (const auto& notebook : notebooks) {
    // Cancellation is looked at before each notebook, section and page, so what was stored up to
    // then stays, and the clean-up and index rebuild at the end are skipped.
    if (tasks.is_cancelled(task_id)) return cancelled();
    progress(fmt::format("Sincronizando: {}", notebook.display_name));
    info("Processing notebook: " + notebook.display_name);
    upsert_notebook_row(*ctx.store, notebook, unix_now(*ctx.clock));
    auto counted_list = counted_sections.find(notebook.id);
    // The counted list is moved out, which avoids a copy but leaves the map entry empty, so it
    // serves one visit. A notebook without an entry failed in the counting pass and gets a second
    // try.
    auto sections = counted_list != counted_sections.end()
                        ? core::Result<std::vector<graph_client::Section>>(std::move(counted_list->second))
                        : client.list_all_notebook_sections(notebook.id);
    if (!sections.ok()) {
      if (tasks.is_cancelled(task_id)) return cancelled();
      warn(fmt::format("Failed to fetch sections for {}: {}", notebook.display_name, sections.error().message()));
      continue;
    }
    debug(fmt::format("Found {} sections in {}", sections->size(), notebook.display_name));
    for (const auto& section : *sections) {
      if (!passes(filters.section_ids, section.id)) {
        debug(fmt::format("Skipping section {} (not selected)", section.display_name));
        continue;
      }
      if (tasks.is_cancelled(task_id)) return cancelled();
      progress(fmt::format("{} / {}", section.display_name, notebook.display_name));
      upsert_section_row(*ctx.store, section, notebook.id);
      auto counted_section = counted_pages.find(section.id);
      // Same handover as for the sections: a page list from the counting pass is used up here, and
      // a missing one is fetched again.
      auto pages = counted_section != counted_pages.end()
                       ? core::Result<std::vector<graph_client::Page>>(std::move(counted_section->second))
                       : client.list_section_pages(section.id);
      if (!pages.ok()) {
        if (tasks.is_cancelled(task_id)) return cancelled();
        warn(fmt::format("Failed to fetch pages for section {}: {}", section.display_name, pages.error().message()));
        continue;
      }
      // Recorded even when the list is empty. That is how a section whose last page was deleted in
      // OneNote gets its old local pages removed below.
      listed_sections.insert(section.id);
      debug(fmt::format("Found {} pages in section {}", pages->size(), section.display_name));
      for (const auto& page : *pages) {
        // Marked as seen before the content is fetched: a page whose content fails to load still
        // exists and must not be taken for a deleted one.
        seen.insert(page.id);
        if (tasks.is_cancelled(task_id)) return cancelled();
        // Counted before the download, so pages that fail still move the progress on. The third of
        // eight pages reads "(3/8)" either way.
        processed += 1;
        progress(fmt::format("Indexando: {} ({}/{})", page.title, processed, total));

        auto html = client.get_page_content(page.id);
        if (!html.ok()) {
          if (tasks.is_cancelled(task_id)) return cancelled();
          warn(fmt::format("Failed to get content for page {}: {}", page.title, html.error().message()));
          continue;
        }
        const std::string text = onenote_html_to_text(*html);
        const std::string preview = preview_of_text(text);
        // The row must be written before the embedding step, which records its outcome on that
        // row. Text, preview and raw HTML are all kept; page_for_display works from the HTML.
        warn_if_failed(store::onenote::upsert_page(*ctx.store,
                                                   {page.id, section.id, notebook.id, page.title, text, preview, *html,
                                                    page.created_date_time, page.last_modified_date_time, page.level,
                                                    page.content_url, page.self, web_url_of(page)},
                                                   unix_now(*ctx.clock)),
                       fmt::format("Failed to store page {}", page.id));
        // The answer is not used: a page that was fetched counts as synced even if it has no text
        // or its embedding failed.
        embed_stored_page(ctx, page.id, page.title, text, true);
        synced += 1;
      }
    }
  }

  // Only pages of sections listed in full are compared: a failed list
  // deletes nothing.
  std::uint32_t deleted = 0;
  // With no page seen and no section listed there is nothing to compare against, so the local rows
  // are not even read.
  if (!seen.empty() || !listed_sections.empty()) {
    auto rows = store::onenote::page_sections(*ctx.store);
    if (rows.ok()) {
      for (const auto& row : *rows) {
        const std::string id = text_at(row.value(0)).value_or("");
        const std::string section = text_at(row.value(1)).value_or("");
        // Say section A was listed with p1 and p2, while the list of section B failed. Local p3 in
        // A is deleted, p1 is kept because it was seen, and p9 in B is kept because B is unknown.
        // A page moved from A to another listed section was seen there and stays.
        if (seen.count(id) || !listed_sections.count(section)) continue;
        if (delete_page(*ctx.store, id)) deleted += 1;
      }
    }
    if (deleted > 0) info(fmt::format("Cleaned up {} deleted pages", deleted));
  }

  info("Rebuilding FTS index for word search...");
  // A failed rebuild is only a warning; the pages and their embeddings are already stored, and the
  // task still ends as completed.
  if (auto rebuilt = rebuild_onenote_fts(*ctx.store); !rebuilt.ok())
    warn("Failed to rebuild FTS index: " + rebuilt.error().message());
  tasks.update_status(task_id, task_manager::TaskStatus::Completed);
  info(fmt::format("Sync complete - {} pages synced and indexed", synced));
  return synced;
}

// Refreshes the given pages without registering a task or reporting progress. It works only on
// pages that already have a row, and answers how many were embedded again.
core::Result<std::uint32_t> sync_incremental(const SyncContext& ctx, const std::vector<std::string>& page_ids,
                                             const PageFilters& filters) {
  if (page_ids.empty()) {
    info("No pages to update in incremental sync");
    return 0u;
  }
  info(fmt::format("Starting incremental sync (silent) for {} pages (notebook filter: {}, section filter: {})",
                   page_ids.size(), filters.notebook_ids ? filters.notebook_ids->size() : 0,
                   filters.section_ids ? filters.section_ids->size() : 0));
  if (!ctx.embed) {
    logger::error(kOneNoteModule, "Embeddings manager not available");
    return core::Error("Embeddings system not initialized");
  }
  auto connected = ctx.connect();
  if (!connected.ok()) return connected.error().outermost();
  // Refers into connected, which therefore has to live as long as the loop.
  const GraphClient& client = *connected;

  std::uint32_t updated = 0;
  for (const auto& page_id : page_ids) {
    // The stored row tells which section and notebook the page belongs to, and the filters need
    // both. A failed query is treated like a missing row.
    auto rows = store::onenote::page_place(*ctx.store, page_id);
    if (!rows.ok() || rows->empty()) {
      warn(fmt::format("Skipping page {} - not found in database (needs full sync)", page_id));
      continue;
    }
    const std::string section = text_at(rows->front().value(0)).value_or("");
    const std::string notebook = text_at(rows->front().value(1)).value_or("");
    // A section filter takes precedence, and the notebook filter is not looked at when there is
    // one. With sections {s1} and notebooks {n2}, a page in s1 of notebook n1 is still refreshed.
    if (filters.section_ids) {
      if (!contains(*filters.section_ids, section)) {
        debug(fmt::format("Skipping page {} - section {} not RAG-enabled", page_id, section));
        continue;
      }
    } else if (filters.notebook_ids && !contains(*filters.notebook_ids, notebook)) {
      debug(fmt::format("Skipping page {} - notebook {} not RAG-enabled", page_id, notebook));
      continue;
    }
    // The old index rows stay until the new ones replace them.
    auto meta = client.get_page(page_id);
    if (!meta.ok()) {
      warn(fmt::format("Failed to get metadata for page {}: {}", page_id, meta.error().message()));
      continue;
    }
    auto html = client.get_page_content(page_id);
    if (!html.ok()) {
      warn(fmt::format("Failed to get content for page {}: {}", page_id, html.error().message()));
      continue;
    }
    const std::string text = onenote_html_to_text(*html);
    // Stores the remote modification time along with the text. check_for_updates compares against
    // that time, so without it the page would be reported as changed again.
    warn_if_failed(store::onenote::update_page_content(*ctx.store, page_id, text, preview_of_text(text), *html,
                                                       unix_now(*ctx.clock), meta->last_modified_date_time),
        fmt::format("Failed to store page {}", page_id));
    // An emptied page goes through embed_stored_page to have its index rows cleared, but it is not
    // counted as updated.
    if (core::trim(text).empty()) {
      embed_stored_page(ctx, page_id, page_id, text, false);
      continue;
    }
    if (embed_stored_page(ctx, page_id, page_id, text, false)) updated += 1;
  }
  info("Rebuilding FTS index after incremental sync...");
  // Runs even when updated is 0, because a page that became empty has lost its chunks and must
  // leave the full-text index as well.
  if (auto rebuilt = rebuild_onenote_fts(*ctx.store); !rebuilt.ok())
    warn("Failed to rebuild FTS index: " + rebuilt.error().message());
  info(fmt::format("Incremental sync complete (silent) - {} pages updated", updated));
  return updated;
}

// Compares Graph's modification times with the stored ones and names the pages that are new or
// changed; it writes nothing. Failed local queries are errors, while a failed sign-in or notebook
// list gives a normal answer without updates. Pages deleted in OneNote are not reported here;
// cleanup_deleted_pages finds those.
core::Result<nlohmann::ordered_json> check_for_updates(const store::Store& store, const GraphConnector& connect) {
  info("Checking for OneNote updates (page-level comparison)...");
  auto total = store::onenote::count_pages(store);
  if (!total.ok()) return total.error().outermost().prefixed("Failed to count pages");
  auto last_rows = store::onenote::last_indexed(store);
  if (!last_rows.ok()) return last_rows.error().outermost().prefixed("Failed to get last sync");
  // No row and a value that is not an integer both mean that no time is known, which the answer
  // shows as null.
  const std::optional<std::int64_t> last = last_rows->empty() ? std::nullopt : int_or_none(last_rows->front().value(0));

  // Builds every successful answer, so the keys are the same on each path. has_updates is also
  // true for a first sync, where the page list is empty.
  auto status = [&](bool initial, const std::vector<std::string>& notebooks, const std::vector<std::string>& pages) {
    nlohmann::ordered_json j;
    j["needs_initial_sync"] = initial;
    j["notebooks_with_updates"] = notebooks;
    j["pages_with_updates"] = pages;
    j["last_sync_timestamp"] = last ? nlohmann::ordered_json(*last) : nlohmann::ordered_json(nullptr);
    j["total_local_pages"] = *total;
    j["has_updates"] = initial || !pages.empty();
    return j;
  };
  // Decided before connecting, so an empty store gets its answer without a sign-in.
  if (*total == 0) {
    info("No local data, initial sync needed");
    return status(true, {}, {});
  }
  auto connected = connect();
  if (!connected.ok()) {
    warn("Could not get access token for update check: " + connected.error().message());
    return status(false, {}, {});
  }
  auto local_rows = store::onenote::page_modified_times(store);
  if (!local_rows.ok()) return local_rows.error().outermost().prefixed("Failed to fetch local pages");
  std::map<std::string, std::optional<std::string>> local;
  // A page can be in the map with no time, which is different from not being in it. The loop below
  // reports both cases, but logs just the missing one as new.
  for (const auto& row : *local_rows) local[text_at(row.value(0)).value_or("")] = text_at(row.value(1));

  auto notebooks = connected->list_notebooks();
  if (!notebooks.ok()) {
    warn("Could not fetch remote notebooks: " + notebooks.error().message());
    return status(false, {}, {});
  }
  std::vector<std::string> with_updates;
  std::vector<std::string> pages_updated;
  for (const auto& notebook : *notebooks) {
    auto sections = connected->list_all_notebook_sections(notebook.id);
    if (!sections.ok()) {
      debug(fmt::format("Could not fetch sections for {}: {}", notebook.display_name, sections.error().message()));
      continue;
    }
    for (const auto& section : *sections) {
      auto pages = connected->list_section_pages(section.id);
      if (!pages.ok()) {
        debug(fmt::format("Could not fetch pages for section {}: {}", section.display_name, pages.error().message()));
        continue;
      }
      for (const auto& page : *pages) {
        bool report = false;
        auto found = local.find(page.id);
        if (found == local.end()) {
          debug("New page detected: " + page.title);
          report = true;
        } else if (!found->second) {
          // Without a stored time there is nothing to compare, so the page is reported and fetched
          // again.
          report = true;
        } else {
          const auto stored = parse_lenient(*found->second);
          const auto remote = parse_lenient(page.last_modified_date_time);
          if (stored && remote) {
            // Takes the distance in either direction, so a remote time earlier than the stored one
            // counts as a change too. Times 1.5 seconds apart are treated as equal; exactly 2
            // seconds apart is reported.
            const auto diff = *stored > *remote ? stored->since(*remote) : remote->since(*stored);
            report = diff >= std::chrono::seconds(2);
          } else {
            debug(fmt::format("Timestamp parse failed, using string comparison: local={}, remote={}", *found->second,
                              page.last_modified_date_time));
            // If either text cannot be parsed, any difference in spelling counts as a change. This
            // may fetch a page once too often, but it does not hide an edit.
            report = *found->second != page.last_modified_date_time;
          }
        }
        if (found != local.end() && report)
          debug(fmt::format("Modified page detected: {} (local: {}, remote: {})", page.title,
                            core::debug_optional(found->second), page.last_modified_date_time));
        if (!report) continue;
        pages_updated.push_back(page.id);
        // Adds a notebook once, at its first changed page, so the list follows the order in which
        // Graph returned the notebooks.
        if (!contains(with_updates, notebook.id)) with_updates.push_back(notebook.id);
      }
    }
  }
  info(fmt::format("Update check complete: {} pages with updates in {} notebooks", pages_updated.size(),
                   with_updates.size()));
  return status(false, with_updates, pages_updated);
}

// Removes local pages that Graph no longer lists in their section, optionally for the given
// sections only, and answers how many were removed. Page content is not downloaded.
core::Result<std::uint32_t> cleanup_deleted_pages(const store::Store& store, const GraphConnector& connect,
                                                  const std::optional<std::vector<std::string>>& section_ids,
                                                  core::Clock&) {
  info("Checking for deleted pages to clean up...");
  auto connected = connect();
  if (!connected.ok()) return connected.error().outermost();
  auto rows = store::onenote::page_sections(store, section_ids);
  // A failed query ends the same way as an empty result: nothing to check, and 0 deleted.
  if (!rows.ok() || rows->empty()) {
    info("No local pages to check");
    return 0u;
  }
  // Grouping by section means one page list per section is requested from Graph, however many
  // pages the section holds locally.
  std::map<std::string, std::vector<std::string>> by_section;
  for (const auto& row : *rows)
    by_section[text_at(row.value(1)).value_or("")].push_back(text_at(row.value(0)).value_or(""));
  std::uint32_t deleted = 0;
  for (const auto& [section, pages] : by_section) {
    auto listed = connected->list_section_pages(section);
    // A failed list must not be read as an empty one, or all local pages of the section would be
    // deleted.
    if (!listed.ok()) {
      warn(fmt::format("Could not fetch pages for section {}: {}", section, listed.error().message()));
      continue;
    }
    std::set<std::string> remote;
    for (const auto& p : *listed) remote.insert(p.id);
    for (const auto& id : pages) {
      if (remote.count(id)) continue;
      info(fmt::format("Page {} no longer exists remotely - cleaning up", id));
      if (delete_page(store, id)) deleted += 1;
    }
  }
  // The index is rebuilt when something was deleted; otherwise the chunk table was not changed
  // here and the work would bring nothing.
  if (deleted > 0)
    if (auto rebuilt = rebuild_onenote_fts(store); !rebuilt.ok())
      warn("Failed to rebuild FTS index: " + rebuilt.error().message());
  info(fmt::format("Cleanup complete - {} pages deleted", deleted));
  return deleted;
}

// Fetches the notebooks from Graph, stores them and answers the fetched list. A row that cannot be
// written is only logged, so a notebook can appear in the answer without being stored. now_seconds
// goes into the rows as their sync time.
core::Result<nlohmann::ordered_json> fetch_notebooks(const store::Store& store, const GraphClient& client,
                                                     std::int64_t now_seconds) {
  info("Fetching notebooks from Microsoft Graph API");
  auto notebooks = client.list_notebooks();
  if (!notebooks.ok()) {
    logger::error(kOneNoteModule, "Failed to fetch notebooks from Graph API: " + notebooks.error().message());
    return notebooks.error().outermost().prefixed("Failed to fetch notebooks");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& n : *notebooks) {
    upsert_notebook_row(store, n, now_seconds);
    out.push_back({{"id", n.id},
                   {"display_name", n.display_name},
                   {"created_date_time", n.created_date_time},
                   {"last_modified_date_time", n.last_modified_date_time}});
  }
  info(fmt::format("Fetched and upserted {} notebooks", notebooks->size()));
  return out;
}

// Reads stored rows only, so it works without a sign-in and shows what the last fetch or sync
// left. The objects have the same keys as those of fetch_notebooks.
core::Result<nlohmann::ordered_json> list_notebooks(const store::Store& store) {
  info("Listing OneNote notebooks for sidebar");
  auto rows = store::onenote::notebook_rows(store);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to fetch notebooks: " + rows.error().message());
    return rows.error().outermost().prefixed("Database error");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& n : *rows)
    out.push_back({{"id", n.id},
                   {"display_name", n.display_name},
                   {"created_date_time", n.created_date_time},
                   {"last_modified_date_time", n.last_modified_date_time}});
  info(fmt::format("Retrieved {} notebooks", rows->size()));
  return out;
}

// Answers from the store alone; a notebook for which no section rows are found gives an empty
// array, not an error.
core::Result<nlohmann::ordered_json> list_sections(const store::Store& store, const std::string& notebook_id) {
  info("Getting sections for notebook: " + notebook_id);
  auto rows = store::onenote::section_rows(store, notebook_id);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to fetch sections: " + rows.error().message());
    return rows.error().outermost().prefixed("Database error");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *rows)
    out.push_back({{"id", s.id},
                   {"notebook_id", s.notebook_id},
                   {"display_name", s.display_name},
                   {"created_date_time", s.created_date_time},
                   {"last_modified_date_time", s.last_modified_date_time}});
  info(fmt::format("Retrieved {} sections for notebook {}", rows->size(), notebook_id));
  return out;
}

core::Result<nlohmann::ordered_json> list_pages(const store::Store& store, const std::vector<std::string>& notebook_ids,
                                                const std::optional<std::vector<std::string>>& section_ids) {
  // Used for the log line only; page_list_rows receives the lists themselves. Two notebook ids and
  // an empty section list count as 1 condition, since a list counts once whatever its length.
  const int conditions = (notebook_ids.empty() ? 0 : 1) + (section_ids && !section_ids->empty() ? 1 : 0);
  debug(fmt::format("Executing query with {} WHERE conditions", conditions));
  auto rows = store::onenote::page_list_rows(store, notebook_ids, section_ids);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to fetch pages: " + rows.error().message());
    return rows.error().outermost().prefixed("Database error");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : *rows) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["title"] = p.title;
    j["notebook_id"] = p.notebook_id;
    j["notebook_name"] = p.notebook_name;
    j["section_id"] = p.section_id;
    j["section_name"] = p.section_name;
    // Missing values become JSON null instead of dropping the key, so a reader finds the same keys
    // on each page. The index time and web URL below follow the same rule.
    j["content_preview"] = p.content_preview ? nlohmann::ordered_json(*p.content_preview) : nullptr;
    j["created_date_time"] = p.created_date_time;
    j["last_modified_date_time"] = p.last_modified_date_time;
    j["rag_indexed_at"] = p.rag_indexed_at ? nlohmann::ordered_json(*p.rag_indexed_at) : nullptr;
    j["has_embeddings"] = p.has_embeddings;
    j["web_url"] = p.web_url ? nlohmann::ordered_json(*p.web_url) : nullptr;
    out.push_back(std::move(j));
  }
  info(fmt::format("Retrieved {} indexed pages", rows->size()));
  return out;
}

// Gathers the counts for display. It has no error to return: a count that fails is shown as 0, and
// a missing or failed last-indexed time as null.
nlohmann::ordered_json stats(const store::Store& store) {
  debug("Fetching OneNote statistics");
  const auto count = [](const core::Result<std::int64_t>& n) -> std::int64_t { return n.ok() ? *n : 0; };
  nlohmann::ordered_json j;
  j["total_notebooks"] = count(store::onenote::count_notebooks(store));
  j["total_sections"] = count(store::onenote::count_sections(store));
  j["total_pages"] = count(store::onenote::count_pages(store));
  j["pages_with_embeddings"] = count(store::onenote::count_indexed_pages(store));
  auto last = store::onenote::last_indexed(store);
  std::optional<std::int64_t> last_sync;
  if (last.ok() && !last->empty()) last_sync = int_or_none(last->front().value(0));
  j["last_sync"] = last_sync ? nlohmann::ordered_json(*last_sync) : nlohmann::ordered_json(nullptr);
  logger::write_log_entry(logger::kDebug, kOneNoteModule, "Statistics retrieved", nlohmann::json(j));
  return j;
}

// Replaces Graph resource images in a page with data URIs, so that the HTML can show them without
// a Graph sign-in of its own. Whatever fails, the caller still gets usable HTML back: the whole
// input if connecting fails, or the old link for a single image that cannot be loaded.
std::string inline_resource_images(const std::string& html, const std::string& graph_base,
                                   const GraphConnector& connect) {
  // The service root without its version: images are named under v1.0 or beta.
  std::string root = graph_base;
  // Cuts a trailing version off the base, so "host/v1.0" becomes "host" and the pattern can accept
  // links under either version.
  for (std::string_view version : {"/v1.0", "/beta"})
    if (root.ends_with(version)) root.resize(root.size() - version.size());
  // The root is placed between \Q and \E, which make the regex take it literally. A root holding
  // "\E" would end the quoting early and have its remainder read as pattern, so such a root is
  // turned away.
  if (root.empty() || root.find("\\E") != std::string::npos) return html;
  static core::Mutex mu;
  static std::map<std::string, std::unique_ptr<core::Regex>> compiled;
  const core::Regex* pattern = nullptr;
  {
    std::lock_guard g(mu);
    // One compiled pattern is kept per root. The lock covers both the map and the compiling; the
    // pointer taken from it stays valid after the unlock, since the map owns the regex through a
    // unique_ptr and entries are not removed.
    auto& slot = compiled[root];
    if (!slot)
      slot = std::make_unique<core::Regex>(
          "src=\"(\\Q" + root + "\\E/(?:v1\\.0|beta)/(?:me|users\\('[^']*'\\))/onenote/resources/[^\"]+/\\$value)\"");
    pattern = slot.get();
  }
  // Searching comes before connecting, so a page without such images costs no sign-in.
  const auto matches = pattern->find_all(html);
  if (matches.empty()) {
    debug("No OneNote resource URLs found in content");
    return html;
  }
  auto connected = connect();
  if (!connected.ok()) {
    warn("Auth failed, returning content without images: " + connected.error().message());
    return html;
  }
  std::string out = html;
  std::size_t count = 0;
  for (const auto& m : matches) {
    // Group 0 here is the captured URL without the src attribute around it, which is why old_attr
    // puts that text back.
    const std::string url(m.groups.at(0).value_or(""));
    debug("Downloading image: " + url);
    auto image = connected->download_hosted_content(url);
    if (!image.ok()) {
      warn("Failed to download image: " + image.error().message());
      continue;
    }
    const std::string old_attr = fmt::format("src=\"{}\"", url);
    const std::string new_attr =
        fmt::format("src=\"data:{};base64,{}\"", image->content_type, core::base64_encode(image->bytes));
    // Replaces every use of this URL in the page. The search goes on behind the inserted text, so
    // the long base64 data is not scanned again.
    for (std::size_t at = out.find(old_attr); at != std::string::npos; at = out.find(old_attr, at + new_attr.size()))
      out.replace(at, old_attr.size(), new_attr);
    count += 1;
    debug(fmt::format("Replaced image with base64 ({} bytes)", image->bytes.size()));
  }
  info(fmt::format("Processed {} images in page content", count));
  return out;
}

// Gives the content to show for a stored page: the cleaned HTML with its images inlined, or else
// the row's second column as it is. A connection is needed only if the HTML contains Graph images.
core::Result<std::string> page_for_display(const store::Store& store, const std::string& page_id,
                                           const std::string& graph_base, const GraphConnector& connect) {
  debug("Getting full content for page: " + page_id);
  auto rows = store::onenote::page_html(store, page_id);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to query page content: " + rows.error().message());
    return rows.error().outermost().prefixed("Database error");
  }
  if (rows->empty()) {
    logger::error(kOneNoteModule, "Page not found: " + page_id);
    return core::Error("Page not found");
  }
  const auto html = text_at(rows->front().value(0));
  // HTML that is missing or blank, or that the cleaning leaves empty, falls through to the stored
  // content below.
  if (html && !core::trim(*html).empty()) {
    const std::string cleaned = onenote_clean_html_for_display(*html);
    if (!cleaned.empty()) return inline_resource_images(cleaned, graph_base, connect);
  }
  if (auto content = text_at(rows->front().value(1))) return *content;
  logger::error(kOneNoteModule, "No content found for page " + page_id);
  return core::Error("Page content not found");
}

// Lists the stored notebooks that are not in the enabled list, in the order the store gives them.
std::vector<std::string> disabled_notebooks(const store::Store& store, const std::vector<std::string>& enabled) {
  std::vector<std::string> out;
  // An empty enabled list names no notebook as disabled, and neither does a failed read.
  // Otherwise, handing the result to remove_notebook_data would clear the data of all notebooks.
  if (enabled.empty()) return out;
  auto rows = store::onenote::notebook_keys(store);
  if (!rows.ok()) return out;
  for (const auto& row : *rows) {
    const std::string id = text_at(row.value(0)).value_or("");
    if (!contains(enabled, id)) out.push_back(id);
  }
  return out;
}

void remove_notebook_data(const store::Store& store, const std::vector<std::string>& notebook_ids) {
  for (const auto& notebook : notebook_ids) {
    // The page ids must be collected first: they are the keys of the index rows, and they can no
    // longer be looked up once the page rows are deleted.
    auto rows = store::onenote::notebook_page_keys(store, notebook);
    std::vector<std::string> pages;
    if (rows.ok())
      for (const auto& row : *rows) pages.push_back(text_at(row.value(0)).value_or(""));
    if (!pages.empty()) embeddings_v2::clear_content_embeddings(store, pages, kSource);
    // Pages go before their sections. The notebook's own row is not deleted here, so it can still
    // be listed and enabled again.
    warn_if_failed(store::onenote::delete_notebook_pages(store, notebook),
                   fmt::format("Failed to delete pages of notebook {}", notebook));
    warn_if_failed(store::onenote::delete_notebook_sections(store, notebook),
                   fmt::format("Failed to delete sections of notebook {}", notebook));
    info("Deleted pages, sections, and embeddings for disabled notebook " + notebook);
  }
}

// Answers the stored web link of a page, without asking Graph.
core::Result<std::string> page_web_url(const store::Store& store, const std::string& page_id) {
  auto rows = store::onenote::page_link(store, page_id);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to query page: " + rows.error().message());
    return rows.error().outermost().context("Database error");
  }
  // Points into rows, which must outlive it. No row and a value that is not text, such as null,
  // lead to the same error.
  const store::Value* url = rows->empty() ? nullptr : &rows->front().value(0);
  if (!url || url->storage_class() != store::StorageClass::Text) {
    logger::error(kOneNoteModule, "No web URL found for page " + page_id);
    return core::Error("Page not found or no web URL available");
  }
  return url->text();
}

// Checks cited page ids against the store, giving one entry per id in the order given, repeated
// ids included. An unknown id is a normal result with valid set to false; a failed query ends the
// whole check with an error, so a database fault is not mistaken for a false citation.
core::Result<nlohmann::ordered_json> validate_citations(const store::Store& store,
                                                        const std::vector<std::string>& page_ids) {
  logger::info(kOneNoteModule, fmt::format("Validating {} note citations", page_ids.size()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::size_t valid = 0;
  for (const auto& id : page_ids) {
    auto rows = store::onenote::page_title(store, id);
    if (!rows.ok()) {
      logger::error(kOneNoteModule, fmt::format("Failed to validate page_id {}: {}", id, rows.error().message()));
      return rows.error().outermost().context("Database error");
    }
    nlohmann::ordered_json v;
    v["page_id"] = id;
    if (rows->empty()) {
      logger::warn(kOneNoteModule, "Invalid/hallucinated citation detected: " + id);
      v["valid"] = false;
      v["title"] = nullptr;
    } else {
      const store::Value& title = rows->front().value(0);
      v["valid"] = true;
      // A page without a title is still a valid citation; only its title is null.
      v["title"] = title.storage_class() == store::StorageClass::Text ? nlohmann::ordered_json(title.text()) : nullptr;
      valid += 1;
    }
    out.push_back(std::move(v));
  }
  // The invalid ones are what is left over: 5 cited ids with 3 found are logged as 3 valid and 2
  // invalid.
  logger::info(kOneNoteModule, fmt::format("Citation validation complete: {} valid, {} invalid/hallucinated",
                                           valid, page_ids.size() - valid));
  return out;
}

// Translates the integer note_id into the page's text id, wrapped as a JSON string.
core::Result<nlohmann::ordered_json> page_id_of(const store::Store& store, std::int64_t note_id) {
  logger::debug(kOneNoteModule, fmt::format("Looking up page_id for note_id: {}", note_id));
  auto rows = store::onenote::page_key(store, note_id);
  if (!rows.ok()) {
    logger::error(kOneNoteModule, "Failed to query page_id: " + rows.error().message());
    return rows.error().outermost().context("Database error");
  }
  // A row whose id is not text is handled like a missing row, because text() below needs a text
  // value.
  if (rows->empty() || rows->front().value(0).storage_class() != store::StorageClass::Text) {
    logger::error(kOneNoteModule, fmt::format("Note not found with note_id: {}", note_id));
    return core::Error(fmt::format("Note not found with note_id: {}", note_id));
  }
  return nlohmann::ordered_json(rows->front().value(0).text());
}

}  // namespace velmor::onenote_processor
