// The OneNote commands and the OneNote pipeline run through the dispatcher,
// against the fake Graph, a real database and the small embedding model.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "embeddings/embedding_generator.h"
#include "ipc/dispatcher.h"
#include "search/hybrid_search.h"
#include "support/fake_graph.h"
#include "sync_v2/onenote/onenote_provider.h"
#include "task_manager/task_manager.h"

#include "mcp_servers/internal/integrations/integrations_server.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <fmt/format.h>

namespace {

namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;

// Yields an RFC 3339 stamp that many 24-hour days before the present instant, so two calls can
// give different stamps. A test that needs equal stamps must keep one result and reuse it.
std::string days_ago(int days) {
  return velmor::core::format_rfc3339(velmor::core::Instant::now() - std::chrono::hours(24) * days);
}

// The one stamp serves as both created and modified time. With web false the links object is left
// out altogether, which is how p3-1 comes to have no web address for onenote_open_page to use.
json page_json(const std::string& id, const std::string& title, const std::string& modified, bool web = true) {
  json p = {{"id", id}, {"title", title}, {"createdDateTime", modified}, {"lastModifiedDateTime", modified}};
  if (web) p["links"] = {{"oneNoteWebUrl", {{"href", "https://onenote.edu.example/" + id}}}};
  return p;
}

// Each test gets a fresh fake Graph holding two notebooks: nb1 with sections s1 and s2, and the
// shared nb2 with s3. A test changes what the fake answers, runs a command through call(), ok() or
// error(), then checks the command's answer, the rows in the database and sometimes the requests
// the fake recorded. Nothing is stored until a test runs a sync, and the commands that embed need
// load_model() first.
class OneNoteCommandsTest : public velmor::testing::PipelineFixture {
 protected:
  // The base fixture goes first because the code below works on the state it provides. The
  // commands read Graph at app_state_->graph_base, so that has to point at the fake before a test
  // calls one of them.
  void SetUp() override {
    PipelineFixture::SetUp();
    velmor::commands::register_pipeline_commands(registry_);
    velmor::commands::register_onenote_commands(registry_);
    app_state_->tasks = std::make_shared<velmor::task_manager::TaskManager>(&app_.recorder);
    app_state_->graph_base = graph_.base();
    pipeline_->providers->add(velmor::pipeline::IntegrationType::OneNote,
                              velmor::sync_v2::onenote::provider_factory());
    // The fake is told which token to accept before sign_in() runs, so that the requests made for
    // the signed-in account are answered.
    graph_.accept_token("graph-token");
    sign_in();

    const std::string recent = days_ago(1);
    graph_.set_collection(graph_path("/me/onenote/notebooks"),
                          {{{"id", "nb1"}, {"displayName", "Trabajo"}, {"createdDateTime", recent},
                            {"lastModifiedDateTime", recent}},
                           {{"id", "nb2"}, {"displayName", "Compartida"}, {"createdDateTime", recent},
                            {"lastModifiedDateTime", recent}, {"isShared", true}}});
    // The bar in "Plan|B" is deliberate data: the name has to come back whole as the section_name
    // of a search hit and the display_name of a section.
    graph_.set_collection(graph_path("/me/onenote/notebooks/nb1/sections"),
                          {section("s1", "Ideas"), section("s2", "Plan|B")});
    graph_.set_collection(graph_path("/me/onenote/notebooks/nb2/sections"), {section("s3", "Comun")});
    // s1: 120 pages over three answers.
    for (int i = 1; i <= 120; ++i) {
      const std::string id = fmt::format("p1-{}", i);
      s1_pages_.push_back(page_json(id, fmt::format("Apunte {}", i), recent));
      set_page(id, fmt::format("<p>Apunte numero {} sobre fotosintesis</p>", i));
    }
    // At 50 pages an answer, the 120 pages arrive as 50, 50 and 20. That is where the expected
    // three list requests for s1 come from.
    graph_.set_collection(graph_path("/me/onenote/sections/s1/pages"), s1_pages_, 50);
    // p2-old is 40 days old, outside the default history of 15 days. The pipeline run leaves it
    // out, while onenote_sync_all stores it.
    graph_.set_collection(graph_path("/me/onenote/sections/s2/pages"),
                          {page_json("p2-1", "Presupuesto", recent), page_json("p2-old", "Antiguo", days_ago(40))});
    set_page("p2-1", "<h1>Presupuesto</h1><p>El presupuesto trimestral del departamento</p>");
    set_page("p2-old", "<p>Una nota antigua</p>");
    graph_.set_collection(graph_path("/me/onenote/sections/s3/pages"), {page_json("p3-1", "Comun", recent, false)});
    // Four images cover the cases of inlining: r1 appears twice and can be fetched, r2 is refused
    // with 403, and r3 has a Graph-like path but sits on another host. The base address is put in
    // at run time because it belongs to this fake.
    set_page("p3-1",
             fmt::format("<html><body><p>Diagrama</p><img src=\"{0}/me/onenote/resources/r1/$value\">"
                         "<img src=\"{0}/me/onenote/resources/r2/$value\"><img src=\"{0}/me/onenote/resources/r1/$value\">"
                         "<img src=\"https://elsewhere.example.org/me/onenote/resources/r3/$value\"></body></html>",
                         graph_.base()));
    FakeHttpResponse png;
    png.content_type = "image/png";
    png.body = "PNGDATA";
    graph_.set_response("GET", graph_path("/me/onenote/resources/r1/$value"), png);
    FakeHttpResponse refused;
    refused.status = 403;
    graph_.set_response("GET", graph_path("/me/onenote/resources/r2/$value"), refused);
  }

  json section(const std::string& id, const std::string& name) {
    const std::string recent = days_ago(1);
    return {{"id", id}, {"displayName", name}, {"createdDateTime", recent}, {"lastModifiedDateTime", recent}};
  }
  // The path is given as separate segments, so the id stands as one segment. This answers for the
  // page's HTML; the page's metadata is a different path, which the incremental test sets with
  // set_json.
  void set_page(const std::string& id, const std::string& html) {
    FakeHttpResponse r;
    r.content_type = "text/html";
    r.body = html;
    graph_.set_response("GET", {"me", "onenote", "pages", id, "content"}, r);
  }
  // The generator config takes the embedding manager that app_state_ holds at this moment, so
  // load_model() has to come before this call, as it does in both tests that use it.
  void use_hybrid_search() {
    velmor::embeddings::EmbeddingConfig config;
    config.manager = app_state_->embeddings;
    app_state_->hybrid_search = std::make_shared<velmor::search::HybridSearch>(
        *store_, std::make_shared<velmor::embeddings::LocalEmbeddingGenerator>(config), nullptr);
  }

  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }
  // A refused command is recorded as a failure but the test goes on, and the caller then gets the
  // error value instead of a result. Dumping and parsing again gives a plain json value that can
  // be compared with literals.
  json ok(const std::string& name, json args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return json::parse(a.value.dump());
  }
  // Gives the bare text when the error is a string, so tests can compare it without quotes; an
  // error of another shape comes back as its JSON dump.
  std::string error(const std::string& name, json args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // How many times a section's page list was asked for (each page of it counted).
  std::size_t page_list_requests(const std::string& section) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. It needs the whole path to be equal, so
    // requests for the content of single pages are not counted.
    for (const auto& r : graph_.requests()) n += r.segments == graph_path("/me/onenote/sections/" + section + "/pages");
    return n;
  }
  // A page can be split into several chunks, each with its own row, so DISTINCT is what turns rows
  // into pages.
  std::int64_t embedded_pages() {
    return count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'OneNotePage'");
  }
  // Keeps the order in which the command returns its hits, so a comparison with a longer list
  // would check ranking as well.
  std::vector<std::string> fts_ids(const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& hit : ok("onenote_fts_search", {{"query", query}})) ids.push_back(hit["page_id"]);
    return ids;
  }

  FakeGraph graph_;
  std::vector<json> s1_pages_;
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Built from registry_ and pool_, so it must stay declared after them: members are constructed
  // in order of declaration and destroyed in reverse.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

TEST_F(OneNoteCommandsTest, PipelineRunStoresAndEmbedsEveryRecentPageOfUnsharedNotebooks) {
  load_model();
  // Drops whatever was requested during set-up, so the counts below belong to this run alone.
  graph_.clear_requests();
  json run = ok("pipeline_start", {{"integration", "onenote"}});
  // Each section's list is read once a run: s1's three answers, s2's one.
  EXPECT_EQ(page_list_requests("s1"), 3u);
  EXPECT_EQ(page_list_requests("s2"), 1u);
  // 120 + 1 pages: the shared notebook and the 40-day-old page stay out.
  EXPECT_EQ(run["items_synced"], 121) << run.dump();
  EXPECT_EQ(run["items_embedded"], 121);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages"), 121);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE has_embeddings = 1"), 121);
  EXPECT_EQ(embedded_pages(), 121);
  // nb2 is left out as a whole: not even its notebook row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_notebooks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE id = 'p2-old'"), 0);
  auto rows = store_->fetch_rows(
      "SELECT title, content, web_url, section_id, notebook_id FROM onenote_pages WHERE id = 'p2-1'", {});
  // Must be an ASSERT, as the lines below read the first row and there would be none to read after
  // a failed or empty query.
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ(rows->front().value(0).text(), "Presupuesto");
  // The stored content is plain text: the tags are gone and the heading and the paragraph are
  // separated by a line break.
  EXPECT_EQ(rows->front().value(1).text(), "Presupuesto\nEl presupuesto trimestral del departamento");
  EXPECT_EQ(rows->front().value(2).text(), "https://onenote.edu.example/p2-1");
  EXPECT_EQ(rows->front().value(3).text(), "s2");

  // Nothing changed on Graph: the second run stores nothing.
  json again = ok("pipeline_start", {{"integration", "onenote"}});
  EXPECT_EQ(again["items_synced"], 0) << again.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages"), 121);
}

TEST_F(OneNoteCommandsTest, FullSyncEmbedsSearchesAndCleansUpOnlyListedSections) {
  load_model();
  use_hybrid_search();
  graph_.clear_requests();
  // 120 pages of s1, 2 of s2 and 1 of s3 make 123. Unlike the pipeline, this command takes the
  // shared notebook and the 40-day-old page too.
  EXPECT_EQ(ok("onenote_sync_all", json::object()), 123);
  // The counting pass's lists serve the sync: each is read once.
  EXPECT_EQ(page_list_requests("s1"), 3u);
  EXPECT_EQ(page_list_requests("s3"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE has_embeddings = 1"), 123);
  EXPECT_EQ(embedded_pages(), 123);
  // The text index holds one row per embedded chunk; a difference here would mean that the two
  // searches cover different text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts WHERE source_type = 'OneNotePage'"),
            count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'OneNotePage'"));
  const auto task = app_state_->tasks->get_all_tasks().back();
  EXPECT_EQ(task.display_name, "Indexando OneNote");
  EXPECT_EQ(task.status, velmor::task_manager::TaskStatus::Completed);

  const json hits = ok("onenote_fts_search", {{"query", "presupuesto trimestral"}});
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["page_id"], "p2-1");
  EXPECT_EQ(hits[0]["section_name"], "Plan|B");
  EXPECT_EQ(hits[0]["notebook_name"], "Trabajo");
  // Both words of the query occur in the page, which gives the full score of 1.0 and lists both as
  // matched.
  EXPECT_EQ(hits[0]["score"], 1.0);
  EXPECT_EQ(hits[0]["matched_keywords"], json({"presupuesto", "trimestral"}));
  // A query made up of nothing but such small words is answered with an empty list, not with an
  // error.
  EXPECT_EQ(ok("onenote_fts_search", {{"query", "de la en"}}), json::array());
  // The word is in all 120 pages of s1, but the answer stops at 100 hits.
  EXPECT_EQ(ok("onenote_fts_search", {{"query", "fotosintesis"}}).size(), 100u);

  const json semantic = ok("onenote_rag_search", {{"query", "presupuesto trimestral del departamento"}});
  ASSERT_FALSE(semantic.empty());
  EXPECT_LE(semantic.size(), 20u);
  bool found = false;
  // The page may stand anywhere among the hits: this checks that it is found, not how it is
  // ranked.
  for (const auto& h : semantic) found = found || h["page_id"] == "p2-1";
  EXPECT_TRUE(found) << semantic.dump();

  // p1-5 is gone from OneNote; the list of s2 fails in both passes.
  s1_pages_.erase(s1_pages_.begin() + 4);
  graph_.set_collection(graph_path("/me/onenote/sections/s1/pages"), s1_pages_, 50);
  // The failure is set for two requests because the counting pass and the sync pass each ask for
  // the list. With one failure the second request would succeed and s2 would be synced after all.
  graph_.fail_path("GET", graph_path("/me/onenote/sections/s2/pages"), FakeGraph::server_error(), 2);
  // 119 remaining pages of s1 and the one of s3. The failed s2 adds nothing, yet the command as a
  // whole still succeeds.
  EXPECT_EQ(ok("onenote_sync_all", json::object()), 120);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE id = 'p1-5'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'p1-5'"), 0);
  // A list that could not be read must not be taken for an empty one, or a passing server error
  // would wipe the section's stored pages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE section_id = 's2'"), 2);
  EXPECT_EQ(fts_ids("presupuesto"), std::vector<std::string>{"p2-1"});

  // The explicit clean-up asks each stored section; a failed list keeps its pages.
  graph_.set_collection(graph_path("/me/onenote/sections/s2/pages"), {page_json("p2-1", "Presupuesto", days_ago(1))});
  graph_.fail_path("GET", graph_path("/me/onenote/sections/s3/pages"), FakeGraph::server_error());
  // s2 now lists p2-1 alone, so p2-old is the one page removed. p3-1 stays although its section
  // gave no list.
  EXPECT_EQ(ok("onenote_cleanup_deleted_pages", json::object()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE id = 'p2-old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE id = 'p3-1'"), 1);
  // An empty list of sections means none are checked, whereas leaving the argument out checks the
  // stored ones.
  EXPECT_EQ(ok("onenote_cleanup_deleted_pages", {{"sectionIds", json::array()}}), 0);
  // The rebuild reports how many chunks it indexed, not how many pages.
  EXPECT_EQ(ok("onenote_rebuild_fts_index", json::object()),
            count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'OneNotePage'"));
}

// What is checked is that a page's old chunks survive until its new ones are ready. If they were
// deleted before embedding began, a cancelled run would leave the page missing from search.
TEST_F(OneNoteCommandsTest, CancelledFullSyncLeavesThePreviousPagesSearchable) {
  load_model();
  EXPECT_EQ(ok("onenote_sync_all", {{"notebookIds", {"nb1"}}, {"sectionIds", {"s2"}}}), 2);
  const std::int64_t chunks = count("SELECT COUNT(*) FROM unified_embeddings");
  // The next run is cancelled while its first page is being embedded.
  auto tasks = app_state_->tasks;
  // The hook runs inside the model's work and cancels whatever task is active then. It holds its
  // own copy of the shared pointer, so the task manager lives as long as the hook. The pages have
  // not changed since the first run, so the hook fires because a full sync embeds them again.
  model_->set_hook([tasks] {
    for (const auto& t : tasks->get_active_tasks()) tasks->cancel_task(t.id);
  });
  EXPECT_EQ(error("onenote_sync_all", {{"notebookIds", {"nb1"}}, {"sectionIds", {"s2"}}}), "Sync cancelled");
  // Without this, later work of the model would go on cancelling tasks.
  model_->set_hook({});
  // get_all_tasks has no order for tasks made in the same instant: look for the cancelled one.
  const auto all = app_state_->tasks->get_all_tasks();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& t) { return t.status == velmor::task_manager::TaskStatus::Cancelled; }),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings"), chunks);
  EXPECT_EQ(fts_ids("presupuesto"), std::vector<std::string>{"p2-1"});

  // notebookIds [] keeps no notebook: nothing is walked, nothing removed.
  EXPECT_EQ(ok("onenote_sync_all", {{"notebookIds", json::array()}}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages"), 2);

  // A run already under way is refused.
  app_state_->tasks->create_task(velmor::task_manager::TaskType::GenerateEmbeddings, "Indexando OneNote", true);
  EXPECT_EQ(error("onenote_sync_all", json::object()), "Ya hay una sincronización de OneNote en progreso");
}

// Section s4 can be reached only by going down two levels: nb1, group g1, group g2, then s4. g1
// has no sections of its own, so a walk that stopped at the first level, or at a group without
// sections, would return 0 instead of 1.
TEST_F(OneNoteCommandsTest, FullSyncReadsTheSectionsOfSectionGroups) {
  load_model();
  graph_.set_collection(graph_path("/me/onenote/notebooks/nb1/sectionGroups"), {{{"id", "g1"}, {"displayName", "Cursos"}}});
  graph_.set_collection(graph_path("/me/onenote/sectionGroups/g1/sectionGroups"),
                        {{{"id", "g2"}, {"displayName", "Anteriores"}}});
  graph_.set_collection(graph_path("/me/onenote/sectionGroups/g1/sections"), {});
  graph_.set_collection(graph_path("/me/onenote/sectionGroups/g2/sections"), {section("s4", "Laboratorio")});
  graph_.set_collection(graph_path("/me/onenote/sections/s4/pages"), {page_json("p4-1", "Informe", days_ago(1))});
  set_page("p4-1", "<p>Informe del laboratorio de quimica</p>");
  EXPECT_EQ(ok("onenote_sync_all", {{"sectionIds", {"s4"}}}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE id = 'p4-1' AND section_id = 's4'"), 1);
}

TEST_F(OneNoteCommandsTest, UpdateCheckAndIncrementalSync) {
  graph_.clear_requests();
  // With no pages stored, the check reports that a first sync is needed and returns at once; the
  // empty request list below proves that Graph was not asked.
  EXPECT_EQ(ok("onenote_check_for_updates", json::object()),
            json({{"has_updates", true},
                  {"last_sync_timestamp", nullptr},
                  {"needs_initial_sync", true},
                  {"notebooks_with_updates", json::array()},
                  {"pages_with_updates", json::array()},
                  {"total_local_pages", 0}}));
  EXPECT_TRUE(graph_.requests().empty());
  // These two calls have to come before load_model(). A full sync is refused without the model,
  // while an incremental one with no page ids has nothing to embed and returns 0.
  EXPECT_EQ(error("onenote_sync_all", json::object()), "Embeddings system not initialized");
  EXPECT_EQ(ok("onenote_sync_incremental", {{"pageIdsToUpdate", json::array()}}), 0);

  load_model();
  ASSERT_EQ(ok("onenote_sync_all", {{"sectionIds", {"s2", "s3"}}}), 3);
  // One second apart is unchanged, two seconds apart is modified; a new page is reported.
  const std::string stored = days_ago(1);
  ASSERT_TRUE(store_->execute("UPDATE onenote_pages SET last_modified_date_time = ?", {stored}).ok());
  auto shifted = [&](int seconds) {
    return velmor::core::format_rfc3339(*velmor::core::parse_rfc3339(stored) + std::chrono::seconds(seconds));
  };
  // p2-1 is 1 second later than its stored time and counts as unchanged; p2-old is 2 seconds later
  // and is reported, along with its notebook nb1.
  graph_.set_collection(graph_path("/me/onenote/sections/s2/pages"),
                        {page_json("p2-1", "Presupuesto", shifted(1)), page_json("p2-old", "Antiguo", shifted(2))});
  graph_.set_collection(graph_path("/me/onenote/sections/s3/pages"), {page_json("p3-1", "Comun", stored)});
  // Takes s1 out of nb1. None of its 120 pages are stored, so they would otherwise show up as new
  // ones.
  graph_.set_collection(graph_path("/me/onenote/notebooks/nb1/sections"), {section("s2", "Plan|B")});
  graph_.set_collection(graph_path("/me/onenote/sections/s9/pages"), {});
  json check = ok("onenote_check_for_updates", json::object());
  EXPECT_EQ(check["needs_initial_sync"], false);
  EXPECT_EQ(check["pages_with_updates"], json({"p2-old"}));
  EXPECT_EQ(check["notebooks_with_updates"], json({"nb1"}));
  EXPECT_EQ(check["has_updates"], true);
  EXPECT_EQ(check["total_local_pages"], 3);

  // The incremental sync is given page ids, not sections, so the page's own metadata has to be
  // available at its own path as well as its content.
  graph_.set_json({"me", "onenote", "pages", "p2-old"}, page_json("p2-old", "Antiguo", shifted(2)));
  set_page("p2-old", "<p>Una nota renovada con calendario</p>");
  // "nadie" does not exist on the fake: it is left out of the count and does not stop p2-old from
  // being updated.
  EXPECT_EQ(ok("onenote_sync_incremental", {{"pageIdsToUpdate", {"p2-old", "nadie"}}}), 1);
  EXPECT_EQ(fts_ids("calendario"), std::vector<std::string>{"p2-old"});
  // A word that stood only in the old text no longer finds the page, so the old chunks were
  // replaced and not merely added to.
  EXPECT_EQ(fts_ids("antigua"), std::vector<std::string>{});
  // The section filter wins over the notebook filter.
  EXPECT_EQ(ok("onenote_sync_incremental",
               {{"pageIdsToUpdate", {"p2-old"}}, {"notebookIds", {"nb1"}}, {"sectionIds", {"s3"}}}),
            0);
}

TEST_F(OneNoteCommandsTest, BrowseSettingsAndLookups) {
  load_model();
  ASSERT_EQ(ok("onenote_sync_all", {{"sectionIds", {"s2", "s3"}}}), 3);

  const std::string page = ok("onenote_get_page_content", {{"pageId", "p3-1"}});
  EXPECT_NE(page.find("<p>Diagrama</p>"), std::string::npos) << page;
  // r1 occurs twice in the page, and finding no trace of its address shows that both places were
  // replaced. The data address below holds "PNGDATA" in base64.
  EXPECT_EQ(page.find("resources/r1"), std::string::npos) << page;
  EXPECT_NE(page.find("src=\"data:image/png;base64,UE5HREFUQQ==\""), std::string::npos);
  // The refused image and the one outside Graph stay as they were.
  EXPECT_NE(page.find(graph_.base() + "/me/onenote/resources/r2/$value"), std::string::npos);
  EXPECT_NE(page.find("https://elsewhere.example.org/me/onenote/resources/r3/$value"), std::string::npos);
  // Position 0 means that the page's HTML comes back with nothing put in front of it.
  EXPECT_EQ(ok("onenote_get_page_content", {{"pageId", "p2-1"}}).get<std::string>().find("<h1>Presupuesto</h1>"), 0u);

  struct Bad {
    const char* command;
    json args;
    std::string error;
  };
  // p3-1 is stored but has no web address, and it gives the same message as a page that does not
  // exist.
  const Bad bad[] = {
      {"onenote_get_page_content", {{"pageId", "nadie"}}, "Page not found"},
      {"onenote_open_page", {{"pageId", "p3-1"}}, "Page not found or no web URL available"},
      {"onenote_open_page", {{"pageId", "nadie"}}, "Page not found or no web URL available"},
      {"onenote_get_page_id", {{"noteId", 999}}, "Note not found with note_id: 999"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.command);
    EXPECT_EQ(error(b.command, b.args), b.error);
  }
  // A text where a number belongs makes the command fail, and the message names the argument at
  // fault.
  const std::string malformed = error("onenote_update_sync_config", {{"config", {{"history_days", "x"}}}});
  EXPECT_NE(malformed.find("config"), std::string::npos) << malformed;

  // A note id is the rowid of the page's row, which makes it a number local to this database.
  const std::int64_t note = count("SELECT rowid FROM onenote_pages WHERE id = 'p2-1'");
  EXPECT_EQ(ok("onenote_get_page_id", {{"noteId", note}}), "p2-1");
  // The answer has one entry for each id asked, in the same order; an unknown id is marked invalid
  // with a null title and is not dropped.
  EXPECT_EQ(ok("onenote_validate_citations", {{"pageIds", {"p2-1", "nadie"}}}),
            json::parse(R"([{"page_id":"p2-1","valid":true,"title":"Presupuesto"},
                            {"page_id":"nadie","valid":false,"title":null}])"));

  EXPECT_EQ(ok("onenote_list_notebooks", json::object()).size(), 2u);
  EXPECT_EQ(ok("onenote_get_sections", {{"notebookId", "nb1"}})[0]["display_name"], "Plan|B");
  EXPECT_EQ(ok("onenote_get_all_pages", json::object()).size(), 3u);
  EXPECT_EQ(ok("onenote_get_all_pages", {{"notebookIds", {"nb2"}}}).size(), 1u);
  // Both filters must hold here: s3 belongs to nb2, so together with nb1 nothing is left.
  EXPECT_EQ(ok("onenote_get_all_pages", {{"notebookIds", {"nb1"}}, {"sectionIds", {"s3"}}}).size(), 0u);

  // Enabling only nb1 removes nb2's pages and index rows but keeps its notebook row.
  ASSERT_TRUE(call("onenote_update_sync_config", {{"config", {{"enabled_notebook_ids", {"nb1"}}}}}).ok);
  const json settings = ok("onenote_get_sync_config", json::object());
  // Just one field was sent, and the others read back with these values.
  EXPECT_EQ(settings, json::parse(R"({"history_days":15,"sync_interval_minutes":0,"include_shared":false,
      "include_images":true,"include_attachments":false,"enabled_notebook_ids":["nb1"]})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM onenote_pages WHERE notebook_id = 'nb2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'p3-1'"), 0);
  const json stats = ok("onenote_get_stats", json::object());
  EXPECT_EQ(stats["total_notebooks"], 2);
  EXPECT_EQ(stats["total_pages"], 2);
  EXPECT_EQ(stats["pages_with_embeddings"], 2);
  EXPECT_TRUE(stats["last_sync"].is_number());
  // A null notebook filter now takes the enabled notebooks; [] takes all.
  EXPECT_EQ(ok("onenote_get_all_pages", {{"notebookIds", nullptr}}).size(), 2u);
  EXPECT_EQ(ok("onenote_get_all_pages", {{"notebookIds", json::array()}}).size(), 2u);

  const json fetched = ok("onenote_fetch_notebooks", json::object());
  ASSERT_EQ(fetched.size(), 2u);
  // The dates are taken from the answer itself, so this checks the id, the name and the exact set
  // of keys, not the dates. nb2 is returned although it is not enabled.
  EXPECT_EQ(fetched[1], json({{"id", "nb2"}, {"display_name", "Compartida"},
                              {"created_date_time", fetched[1]["created_date_time"]},
                              {"last_modified_date_time", fetched[1]["last_modified_date_time"]}}));
}

// The note tools answer from what a pipeline run stored and embedded.
TEST_F(OneNoteCommandsTest, TheNoteToolsAnswerFromAPipelineRun) {
  load_model();
  use_hybrid_search();
  ok("pipeline_start", {{"integration", "onenote"}});
  auto tools_state = std::make_shared<velmor::mcp_servers::integrations::IntegrationsServer>();
  // The tools must share the store and the search service that the pipeline run filled, or they
  // would find nothing.
  tools_state->store = store_;
  tools_state->hybrid_search = app_state_->hybrid_search;
  auto tools = velmor::mcp_servers::integrations::make_integrations_server(tools_state);
  auto tool = [&](const std::string& name, const json& args) {
    return json::parse(tools->call_tool(name, args, velmor::core::CancellationToken::none()));
  };
  json found = tool("search_notes", {{"query", "presupuesto trimestral del departamento"}, {"limit", 3}});
  ASSERT_FALSE(found.contains("error")) << found.dump();
  EXPECT_EQ(found["type"], "onenote_pages");
  // An ASSERT, because the lines below read the first page of the list.
  ASSERT_GE(found["count"].get<int>(), 1);
  EXPECT_LE(found["count"].get<int>(), 3);
  EXPECT_EQ(found["pages"][0]["id"], "p2-1");
  EXPECT_EQ(found["pages"][0]["created_at"], "");
  json note = tool("get_note_content", {{"page_id", "p2-1"}});
  ASSERT_FALSE(note.contains("error")) << note.dump();
  // rfind with position 0 tries the start of the text and nowhere else, so 0 means "begins with".
  // For a note id of 7 the text has to begin with "[NOTE:7|Presupuesto]" and a line break.
  EXPECT_EQ(note["content_text"].get<std::string>().rfind(
                "[NOTE:" + std::to_string(found["pages"][0]["note_id"].get<std::int64_t>()) + "|Presupuesto]\n", 0),
            0u)
      << note["content_text"];
  EXPECT_EQ(note["web_url"], "https://onenote.edu.example/p2-1");
  // Filters apply to the service's hits.
  EXPECT_EQ(tool("search_notes", {{"query", "presupuesto"}, {"notebook", "ningun cuaderno"}})["count"], 0);
}

}  // namespace
