/*
 * Walks a user's OneNote notebooks through Microsoft Graph, decides which pages are new, changed,
 * unchanged or gone against the pages already stored, and fetches the chosen pages as text.
 * discover goes from notebooks to sections, section groups and pages, and writes notebook and
 * section rows to the store on the way. It hands on each page as an item whose ref_text packs the
 * notebook and section, which download unpacks again. The two share listed_, the page lists by
 * section, so download normally needs no second listing for titles and links. A failed section or
 * page is recorded and the run goes on, while cancellation or a failed notebook list ends it.
 */
#include "sync_v2/onenote/onenote_provider.h"

#include "indexer_v2/onenote/onenote_storage.h"
#include "config/app_config.h"
#include "logger/logger.h"
#include "pipeline/failure_words.h"
#include "onenote_processor/onenote_text.h"
#include "pipeline/synced_items.h"
#include "store/rows/onenote_rows.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <map>
#include <set>

namespace velmor::sync_v2::onenote {
namespace {

using pipeline::ChangeKind;
using pipeline::DiscoveredItem;

core::Error cancelled() { return core::Error("cancelled", core::ErrorKind::Cancelled); }

// Section groups nest; a chain deeper than this is not followed.
constexpr int kMaxGroupDepth = 32;

// A Graph failure as the run's error; a cancelled request as "cancelled".
core::Error provider_error(const core::Error& e, const core::CancellationToken& cancel) {
  // The token is checked as well as the error's kind, so a request that failed in some other way
  // after the user cancelled is still reported as cancelled, not as a provider error.
  if (cancel.is_cancelled() || e.is(core::ErrorKind::Cancelled)) return cancelled();
  return e.outermost().prefixed("provider error");
}

// Unreadable or empty text gives no value instead of an error, and each caller picks its own
// fallback: the current time for stored rows, or no time at all when pages are compared.
std::optional<core::Instant> parse_time(std::string_view text) {
  auto t = core::parse_rfc3339(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

// The section name goes last because it is free text and may hold a bar itself. split_page_key
// relies on this order and on the three bars before the name, so the two must change together.
std::string page_key(std::string_view notebook_id, std::string_view section_id, std::string_view section_name) {
  return fmt::format("OneNote|{}|{}|{}", notebook_id, section_id, section_name);
}

// Cuts at the first three bars only and takes the rest as the name: "OneNote|n1|s1|A|B" gives
// notebook "n1", section "s1" and name "A|B". A key with fewer than three bars gives the fallback
// id as both notebook and section, with an empty name.
PageKey split_page_key(std::string_view key, std::string_view fallback_id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const std::size_t bar = key.find('|', start);
    if (bar == std::string_view::npos) break;
    parts.push_back(key.substr(start, bar - start));
    start = bar + 1;
  }
  if (parts.size() < 3) return {std::string(fallback_id), std::string(fallback_id), ""};
  return {std::string(parts[1]), std::string(parts[2]), std::string(key.substr(start))};
}

// An absent cutoff means pages of any age are taken. The clock is kept by address, so it must
// outlive the provider.
OneNoteProvider::OneNoteProvider(graph_client::GraphClient client, std::shared_ptr<store::Store> store,
                                 std::optional<core::Instant> cutoff, bool include_shared, core::Clock& clock)
    : client_(std::move(client)), store_(std::move(store)), cutoff_(cutoff), include_shared_(include_shared),
      clock_(&clock) {}

// Works on a copy, so the run's cancellation token is never left attached to the client_ that
// later runs start from.
graph_client::GraphClient OneNoteProvider::client_for(const core::CancellationToken& cancel) const {
  graph_client::GraphClient client = client_;
  client.with_cancellation(cancel);
  return client;
}

core::Instant OneNoteProvider::now() const { return core::Instant(clock_->system_now()); }

// The saved sync state is not used: each run lists everything again and compares it with the
// stored pages. Errors from loading those records or listing the notebooks end the run; failures
// further down only add to skipped and failures.
core::Result<pipeline::DiscoveryResult> OneNoteProvider::discover(const pipeline::SyncState&,
                                                                  const core::CancellationToken& cancel) {
  auto result = pipeline::DiscoveryResult::start(std::string(pipeline::short_name(integration())));
  VELMOR_ASSIGN_OR_RETURN(auto stored_pages, indexer_v2::onenote::load_onenote_page_records(*store_));
  // The map holds plain pointers into stored_pages, which must stay alive and unchanged until the
  // deletion pass at the end.
  std::map<std::string, const pipeline::OneNotePageItem*> stored;
  for (const auto& p : stored_pages) stored[p->page_id] = p.get();

  const graph_client::GraphClient client = client_for(cancel);
  // Drops the lists of an earlier run, so download cannot take titles or links from them.
  listed_.clear();
  auto notebooks = client.list_notebooks();
  if (!notebooks.ok()) return provider_error(notebooks.error(), cancel);
  logger::info(kLogModule, fmt::format("Discovered {} notebooks", notebooks->size()));

  // A time that cannot be read becomes the current time, so the row always gets a valid timestamp.
  auto time_text = [this](std::string_view graph_time) {
    return core::format_rfc3339(parse_time(graph_time).value_or(now()));
  };
  // A failed lookup is treated like a missing row: the item goes on without a local id.
  auto rowid_of = [this](const std::string& page_id) -> std::optional<std::int64_t> {
    auto id = store::onenote::page_rowid(*store_, page_id);
    if (!id.ok()) return std::nullopt;
    return *id;
  };

  // What this round saw, so that a page gone from a section read in full
  // leaves the copy too: the copy follows the service.
  std::set<std::string> listed_notebooks;
  // A notebook or section enters these sets only after its listing succeeded in full. The deletion
  // pass trusts them, so adding one too early would delete stored pages that merely could not be
  // listed.
  std::set<std::string> complete_notebooks;
  std::set<std::string> complete_sections;
  std::set<std::string> seen_pages;

  for (const auto& notebook : *notebooks) {
    if (cancel.is_cancelled()) return cancelled();
    listed_notebooks.insert(notebook.id);
    if (notebook.is_shared.value_or(false) && !include_shared_) {
      logger::info(kLogModule,
                   fmt::format("Skipping shared notebook '{}' (include_shared=false)", notebook.display_name));
      // The notebook is already in listed_notebooks but never becomes complete, so pages stored
      // from it earlier are kept, not counted as gone.
      continue;
    }
    indexer_v2::onenote::NotebookUpsert row{notebook.id,
                                            notebook.display_name,
                                            time_text(notebook.created_date_time),
                                            time_text(notebook.last_modified_date_time),
                                            notebook.is_default.value_or(false),
                                            notebook.is_shared.value_or(false),
                                            notebook.self,
                                            now().unix_seconds()};
    // A failed write is only logged, since the pages can be discovered without the row; download
    // then shows the notebook's id in place of its name.
    if (auto st = indexer_v2::onenote::upsert_onenote_notebook(*store_, row); !st.ok())
      logger::warn(kLogModule,
                   fmt::format("Failed to upsert notebook '{}': {}", notebook.display_name, st.error().message()));
    // The tail of the failure names below, as in "Sección … del bloc de notas …".
    const std::string notebook_name = "del bloc de notas " + pipeline::quoted_name(notebook.display_name);

    auto sections = client.list_notebook_sections(notebook.id);
    if (!sections.ok()) {
      if (cancel.is_cancelled() || sections.error().is(core::ErrorKind::Cancelled)) return cancelled();
      logger::warn(kLogModule, fmt::format("Failed to get sections for notebook '{}': {}", notebook.display_name,
                                           sections.error().message()));
      result.skipped.push_back(fmt::format("Notebook:{}: {}", notebook.display_name, sections.error().message()));
      result.failures.push_back(
          pipeline::named_failure("Bloc de notas " + pipeline::quoted_name(notebook.display_name), sections.error()));
      // Leaving here skips the completeness mark at the end of the loop, so the stored pages of
      // this notebook stay.
      continue;
    }
    bool notebook_complete = true;
    // The sections kept in section groups, at any depth.
    std::vector<graph_client::Section> all_sections = std::move(*sections);
    // Groups are walked with an explicit stack of group and depth instead of recursion. The ids
    // already seen keep a group that is returned twice from being read twice, or from looping.
    std::set<std::string> groups_seen;
    std::vector<std::pair<graph_client::SectionGroup, int>> groups;
    auto top_groups = client.list_notebook_section_groups(notebook.id);
    if (!top_groups.ok()) {
      if (cancel.is_cancelled() || top_groups.error().is(core::ErrorKind::Cancelled)) return cancelled();
      logger::warn(kLogModule, fmt::format("Failed to get section groups for notebook '{}': {}",
                                           notebook.display_name, top_groups.error().message()));
      result.skipped.push_back(fmt::format("Notebook:{}: {}", notebook.display_name, top_groups.error().message()));
      result.failures.push_back(pipeline::named_failure(
          "Grupos de secciones " + notebook_name, top_groups.error()));
      // The sections directly in the notebook are still read. Only the right to delete by notebook
      // is lost, because pages inside the unread groups would look gone.
      notebook_complete = false;
    } else {
      for (auto& g : *top_groups) groups.emplace_back(std::move(g), 0);
    }
    while (!groups.empty()) {
      if (cancel.is_cancelled()) return cancelled();
      // The group is moved out before pop_back, which destroys the stack entry it came from.
      const graph_client::SectionGroup group = std::move(groups.back().first);
      const int depth = groups.back().second;
      groups.pop_back();
      // Top groups have depth 0, so groups at depth 32 are still read and those at 33 are dropped.
      if (!groups_seen.insert(group.id).second || depth > kMaxGroupDepth) continue;
      auto failed_group = [&](const core::Error& e) {
        logger::warn(kLogModule,
                     fmt::format("Failed to read section group '{}': {}", group.display_name, e.message()));
        result.skipped.push_back(fmt::format("SectionGroup:{}: {}", group.display_name, e.message()));
        result.failures.push_back(pipeline::named_failure(
            "Grupo de secciones " + pipeline::quoted_name(group.display_name) + " " + notebook_name, e));
        notebook_complete = false;
      };
      auto inner_sections = client.list_section_group_sections(group.id);
      if (!inner_sections.ok()) {
        if (cancel.is_cancelled() || inner_sections.error().is(core::ErrorKind::Cancelled)) return cancelled();
        failed_group(inner_sections.error());
        continue;
      }
      // These sections are added before the inner groups are asked for, so they are read even when
      // that second request fails.
      for (auto& sec : *inner_sections) all_sections.push_back(std::move(sec));
      auto inner_groups = client.list_section_group_groups(group.id);
      if (!inner_groups.ok()) {
        if (cancel.is_cancelled() || inner_groups.error().is(core::ErrorKind::Cancelled)) return cancelled();
        failed_group(inner_groups.error());
        continue;
      }
      for (auto& g : *inner_groups) groups.emplace_back(std::move(g), depth + 1);
    }

    for (const auto& section : all_sections) {
      if (cancel.is_cancelled()) return cancelled();
      indexer_v2::onenote::SectionUpsert srow{section.id, notebook.id, section.display_name,
                                              time_text(section.created_date_time),
                                              time_text(section.last_modified_date_time), section.self};
      if (auto st = indexer_v2::onenote::upsert_onenote_section(*store_, srow); !st.ok())
        logger::warn(kLogModule,
                     fmt::format("Failed to upsert section '{}': {}", section.display_name, st.error().message()));

      logger::info(kLogModule, fmt::format("Discovering pages from section: {} ({})", section.display_name, section.id));
      auto pages = client.list_section_pages(section.id);
      if (!pages.ok()) {
        if (cancel.is_cancelled() || pages.error().is(core::ErrorKind::Cancelled)) return cancelled();
        logger::warn(kLogModule, fmt::format("Failed to discover pages from section '{}': {}", section.display_name,
                                             pages.error().message()));
        // A section that could not be read (a damaged answer included) failed: its pages are not synced.
        result.skipped.push_back(fmt::format("Section:{}: {}", section.display_name, pages.error().message()));
        result.failures.push_back(pipeline::named_failure(
            "Sección " + pipeline::quoted_name(section.display_name) + " " + notebook_name, pages.error()));
        notebook_complete = false;
        continue;
      }
      // An empty section that was read without error counts as complete too, which is how its last
      // deleted page leaves the store.
      complete_sections.insert(section.id);
      // Kept for download, which looks up page titles and web links here by section id.
      const auto& section_pages = listed_[section.id] = std::move(*pages);
      for (const auto& page : section_pages) {
        if (cancel.is_cancelled()) return cancelled();
        // Must come before the cutoff test: a page older than the window is skipped but still
        // exists, and without this mark the deletion pass would remove its stored copy.
        seen_pages.insert(page.id);
        const std::optional<core::Instant> modified = parse_time(page.last_modified_date_time);
        // A page without a readable time passes, as does one exactly at the cutoff. A page dropped
        // here is counted nowhere, not even as unchanged.
        if (cutoff_ && modified && *modified < *cutoff_) continue;
        DiscoveredItem item;
        item.key = page.id;
        item.label_text = section.id;
        item.ref_text = page_key(notebook.id, section.id, section.display_name);
        // Left absent when the time is unreadable; download then uses the current time.
        if (modified) item.remote_modified_at = core::format_rfc3339(*modified);
        auto found = stored.find(page.id);
        if (found == stored.end()) {
          item.change = ChangeKind::New;
          result.new_items.push_back(std::move(item));
        } else if ((modified && *modified > found->second->common.modified_at) ||
                   found->second->section_id != section.id) {
          // Changed, or moved to another section (a move need not change the page's time).
          item.change = ChangeKind::Modified;
          // The stored row's id, read when the update is reported.
          item.local_id = rowid_of(page.id);
          result.modified_items.push_back(std::move(item));
        } else {
          result.unchanged_count += 1;
        }
      }
    }
    // Reached with the flag still true only if the section list, each group request and each
    // section's page list succeeded.
    if (notebook_complete) complete_notebooks.insert(notebook.id);
  }

  // A stored page no listing returned is gone when what held it was read in
  // full: its section, its notebook, or the notebook list itself.
  for (const auto& [page_id, page] : stored) {
    if (seen_pages.contains(page_id)) continue;
    // Say a stored page was in section s1. If s1 was read and lacks the page, it is gone. If s1
    // itself has vanished, the complete notebook proves it. If s1 failed to load, neither set
    // holds and the notebook is still listed, so the page stays. The last test is why a failed
    // notebook list must end the run: an empty listed_notebooks would mark every unseen page as
    // gone.
    const bool gone = complete_sections.contains(page->section_id) || complete_notebooks.contains(page->notebook_id) ||
                      !listed_notebooks.contains(page->notebook_id);
    if (!gone) continue;
    DiscoveredItem item;
    item.key = page_id;
    item.local_id = rowid_of(page_id);
    item.label_text = page->section_id;
    item.ref_text = page_key(page->notebook_id, page->section_id, page->section_name);
    item.change = ChangeKind::Deleted;
    result.deleted_items.push_back(std::move(item));
  }
  return result;
}

// Returns only the pages whose content was fetched, so the result may be shorter than the input.
// Cancelling returns an error and drops the pages fetched so far.
core::Result<std::vector<std::unique_ptr<pipeline::SyncItem>>> OneNoteProvider::download(
    const std::vector<pipeline::DiscoveredItem>& items, pipeline::PipelineProgress& progress,
    const core::CancellationToken& cancel) {
  const std::size_t n = items.size();
  progress.total = n;
  const graph_client::GraphClient client = client_for(cancel);
  std::vector<std::unique_ptr<pipeline::SyncItem>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const DiscoveredItem& item = items[i];
    if (cancel.is_cancelled()) return cancelled();
    progress.set_message(fmt::format("Descargando pagina {}/{}", i + 1, n));
    // label_text is the section id that discover set, so a malformed key still leads to the right
    // section.
    const PageKey key = split_page_key(item.ref_text, item.label_text);
    std::string notebook_name = key.notebook_id;
    // The id stands in when the lookup fails or finds no name.
    if (auto name = indexer_v2::onenote::get_onenote_notebook_name(*store_, key.notebook_id); name.ok() && *name)
      notebook_name = **name;

    auto html = client.get_page_content(item.key);
    if (!html.ok()) {
      if (cancel.is_cancelled()) return cancelled();
      logger::warn(kLogModule, fmt::format("Failed to fetch page content {}: {}", item.key, html.error().message()));
      // The failure message names the page by its listed title, or by its id when the title is
      // unknown or empty.
      std::string title;
      if (auto listed = listed_.find(key.section_id); listed != listed_.end())
        for (const auto& p : listed->second)
          if (p.id == item.key) title = p.title;
      progress.add_failure(pipeline::named_failure(
          fmt::format("Página {} de la sección {}", pipeline::quoted_name(title.empty() ? item.key : title),
                      pipeline::quoted_name(key.section_name)),
          html.error()));
      // A failed page also advances the count, so progress still reaches the total.
      progress.current = i + 1;
      continue;
    }
    auto page = std::make_unique<pipeline::OneNotePageItem>();
    page->page_id = item.key;
    page->notebook_id = key.notebook_id;
    page->notebook_name = notebook_name;
    page->section_id = key.section_id;
    page->section_name = key.section_name;
    // The item carries the page's text, not its HTML.
    page->html = onenote_processor::onenote_html_to_text(*html);
    // Made from the converted text, so it must follow the assignment to page->html.
    page->content_preview = onenote_processor::preview_of_text(page->html);
    pipeline::ItemHeader& h = page->common;
    h.key = item.key;
    h.parent = key.section_id;
    // A notebook "Work" with a section "Ideas" gives "Work:Ideas".
    h.qualified_parent = fmt::format("{}:{}", notebook_name, key.section_name);
    const std::optional<core::Instant> modified =
        item.remote_modified_at ? parse_time(*item.remote_modified_at) : std::nullopt;
    h.modified_at = modified.value_or(now());
    // The discovered item carries no creation time, so the modification time serves for both.
    h.created_at = h.modified_at;

    // The title and web address come from the section's list, read once a run.
    auto listed = listed_.find(key.section_id);
    // Happens when this provider's last discovery did not list the section. A successful list is
    // kept for later pages of the same section; a failed one is not, so the next page asks again.
    if (listed == listed_.end()) {
      auto pages = client.list_section_pages(key.section_id);
      if (!pages.ok()) {
        if (cancel.is_cancelled()) return cancelled();
        logger::warn(kLogModule,
                     fmt::format("Failed to fetch page title for {}: {}", item.key, pages.error().message()));
      } else {
        listed = listed_.emplace(key.section_id, std::move(*pages)).first;
      }
    }
    // Title and link are extras: if no list or no matching entry is found, the page still goes out
    // without them.
    if (listed != listed_.end()) {
      for (const auto& p : listed->second) {
        if (p.id != item.key) continue;
        page->page_title = p.title;
        if (p.links && p.links->one_note_web_url) page->web_url = p.links->one_note_web_url->href;
        break;
      }
    }
    out.push_back(std::move(page));
    progress.current = i + 1;
  }
  return out;
}

// The returned function reads the settings when it is called, so each run gets the sharing choice
// and history window of that moment. The token source is preferred over the single access token,
// and the first check guarantees that one of them exists before it is dereferenced.
pipeline::ProviderFactory provider_factory() {
  return [](const pipeline::ProviderContext& context) -> core::Result<std::shared_ptr<pipeline::SyncProvider>> {
    if (!context.graph_tokens && !context.access_token)
      return core::Error("OneNote integration requires Microsoft authentication");
    const auto& settings = context.config.integrations.onenote_sync;
    // Each request asks the token source, so a long run reads on with a refreshed token.
    auto client = context.graph_tokens
                      ? graph_client::GraphClient::with_token_provider(context.graph_tokens, context.graph_base)
                      : graph_client::GraphClient::from_token(*context.access_token, context.graph_base);
    return std::shared_ptr<pipeline::SyncProvider>(std::make_shared<OneNoteProvider>(
        std::move(client), context.store, pipeline::sync_window_start(settings.history_days, context.now),
        settings.include_shared));
  };
}

}  // namespace velmor::sync_v2::onenote
