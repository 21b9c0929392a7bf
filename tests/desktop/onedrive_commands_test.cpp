// The OneDrive pipeline run and the OneDrive commands through the
// dispatcher, against the fake Graph's drive, a real database and the small
// embedding model.

#include "commands/commands.h"
#include "config/config_json.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "ipc/dispatcher.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/sync_types.h"
#include "store/sqlite/store.h"
#include "support/fake_graph.h"
#include "support/fake_llm_servers.h"
#include "sync_v2/onedrive/onedrive_provider.h"
#include "text_extractors_v2/picture_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;

// The parent path is what places the item in the drive: "/drive/root:/Docs" with name a.txt is
// stored as /Docs/a.txt. The work-drive helper below replaces this parent reference with one that
// has no path.
json drive_file(const std::string& id, const std::string& name, const std::string& parent_id,
                const std::string& parent_path, const std::string& modified, std::int64_t size = 100) {
  return {{"id", id},
          {"name", name},
          {"size", size},
          {"lastModifiedDateTime", modified},
          {"webUrl", "https://drive.edu.example/" + id},
          {"file", {{"mimeType", "text/plain"}}},
          {"parentReference", {{"id", parent_id}, {"path", parent_path}}}};
}
// The parent id is fixed to root-id even where the path says otherwise, so tests built on this
// helper rely on the path for a nested folder. The child count of 2 is what the folder listing has
// to report.
json drive_folder(const std::string& id, const std::string& name, const std::string& parent_path) {
  return {{"id", id}, {"name", name}, {"folder", {{"childCount", 2}}},
          {"parentReference", {{"id", "root-id"}, {"path", parent_path}}}};
}
// There is no parent reference and no file facet here, so a removal has only the id to go by when
// it decides which row to drop.
json deleted(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"deleted", {{"state", "deleted"}}}};
}

// Joins the real commands, dispatcher and store to a fake Graph server. Tests script what the
// drive answers, run a command by name, and then check both the answer and the rows it left in the
// database.
class OneDriveCommandsTest : public velmor::testing::PipelineFixture {
 protected:
  // The base set-up has to come first, since the steps below use the store, the app state and the
  // pipeline it provides. Commands are registered here, after the dispatcher was built on the
  // still empty registry.
  void SetUp() override {
    PipelineFixture::SetUp();
    ASSERT_TRUE(velmor::pipeline::ensure_item_tables(*store_).ok());
    // Points the data directory into the test's own folder, so temporary downloads and the image
    // model are looked up under data/Velmor there and not in the user's home.
    const auto data = dir_.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    velmor::commands::register_pipeline_commands(registry_);
    velmor::commands::register_onedrive_sync_commands(registry_);
    velmor::commands::register_onedrive_file_url_command(registry_);
    // Sends Graph calls to the fake server. A test can therefore count the requests of a run
    // exactly.
    app_state_->graph_base = graph_.base();
    pipeline_->providers->add(velmor::pipeline::IntegrationType::OneDrive,
                              velmor::sync_v2::onedrive::provider_factory());
    graph_.accept_token("graph-token");
    sign_in();
    // The fourth value is the folder's switch and the last its filters. Docs is the only folder
    // picked unless a test writes its own list.
    app_state_->config->write([](velmor::config::AppConfig& c) {
      c.integrations.onedrive_sync.synced_folders = {{"fold-docs", "/Docs", "Docs", true, {}}};
    });
    // Content is served even for c and n, which the tests expect to stay out. If one were picked
    // by mistake, its download would succeed and show up as an extra row, not hide behind a failed
    // download.
    for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
             {"a", "Informe anual de la biblioteca"}, {"b", "Horario del laboratorio"},
             {"c", "Fuera de la carpeta"}, {"d", "Calendario de examenes"}, {"n", "cuaderno"}}) {
      FakeHttpResponse r;
      r.content_type = "application/octet-stream";
      r.body = text;
      graph_.set_response("GET", {"me", "drive", "items", id, "content"}, r);
    }
  }

  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }
  // Parsing the dump again gives a plain json value, whose object keys are sorted. A test that
  // cares about the order of keys must use call() and read its value directly.
  json ok(const std::string& name, json args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return json::parse(a.value.dump());
  }
  // A string answer is returned bare, without the quotes a dump would add, so callers can compare
  // it with the exact message.
  std::string error(const std::string& name, json args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // Reads the state from the database, not from memory. An integration whose state row was removed
  // gives an empty optional, as the folder change test shows.
  std::optional<std::string> stored_delta() {
    return velmor::pipeline::load_state(*store_, velmor::pipeline::IntegrationType::OneDrive).delta_token;
  }
  // The condition is pasted into the statement unescaped, so pass only literal SQL. Without one it
  // counts the whole table.
  std::int64_t rows(const std::string& where = "1=1") {
    return count("SELECT COUNT(*) FROM onedrive_files WHERE " + where);
  }

  FakeGraph graph_;
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Declared after the registry and the pool because it is built from them; members are destroyed
  // in reverse order, so both outlive it.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// Four runs follow one stored link: a first listing, a round with a failed download, its repeat,
// and an expired link. Each run starts from what the one before it left, so they cannot be
// reordered.
TEST_F(OneDriveCommandsTest, DeltaRoundsKeepTheLinkOnlyWhenEveryDownloadSucceeded) {
  load_model();
  const std::string t1 = "2026-01-10T10:00:00Z", t2 = "2026-01-11T10:00:00Z";
  // Of the first five entries only a and b are synced. The file c sits in /Docs-old, which shares
  // its first letters with /Docs but is another folder, and the .one file is left out although it
  // lies directly in Docs.
  graph_.set_delta(graph_path("/me/drive/root/delta"),
                   {{drive_folder("fold-docs", "Docs", "/drive/root:"),
                     drive_file("a", "a.txt", "fold-docs", "/drive/root:/Docs", t1),
                     drive_file("b", "b.txt", "fold-sub", "/drive/root:/Docs/Sub", t1),
                     drive_file("c", "c.txt", "fold-old", "/drive/root:/Docs-old", t1),
                     drive_file("n", "notas.one", "fold-docs", "/drive/root:/Docs", t1)},
                    {drive_file("a", "a.txt", "fold-docs", "/drive/root:/Docs", t2), deleted("b", "b.txt"),
                     drive_file("d", "d.txt", "fold-docs", "/drive/root:/Docs", t2)}},
                   2);

  json first = ok("pipeline_start", {{"integration", "onedrive"}});
  EXPECT_EQ(first["items_synced"], 2) << first.dump();
  EXPECT_EQ(first["items_embedded"], 2);
  EXPECT_EQ(rows(), 2);
  // b's parent folder was never picked itself; it counts because its path lies under /Docs. The
  // stored path is the parent's path without the "/drive/root:" part, plus the name.
  EXPECT_EQ(rows("remote_id = 'b' AND remote_path = '/Docs/Sub/b.txt' AND parent_folder_id = 'fold-sub'"), 1);
  // DISTINCT makes this a count of files, however many embedding rows each one has.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'OneDriveFile'"), 2);
  const auto link1 = stored_delta();
  ASSERT_TRUE(link1.has_value());
  // The link of the first round, kept in link1 as the value the failing run must not move past.
  EXPECT_NE(link1->find("token=d1"), std::string::npos) << *link1;
  // Downloads pass through this folder, and a finished run must leave none behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "data" / "Velmor" / "onedrive_temp"));

  // The second round edits a, deletes b and adds d, whose download fails.
  graph_.fail_path("GET", {"me", "drive", "items", "d", "content"}, FakeGraph::server_error());
  json second = ok("pipeline_start", {{"integration", "onedrive"}});
  EXPECT_EQ(second["items_synced"], 1) << second.dump();
  EXPECT_EQ(second["items_deleted"], 1);
  EXPECT_EQ(second["items_failed"], 1);
  EXPECT_EQ(rows("remote_id = 'b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'b'"), 0);
  EXPECT_EQ(rows("remote_id = 'a' AND modified_at LIKE '2026-01-11%'"), 1);
  // A delta link lists only what changed since it was issued. Moving on now would lose d until
  // somebody edited it again, so one failed download holds the link back for the whole round.
  EXPECT_EQ(stored_delta(), link1);

  // The kept link lists the round again: d comes now, a is unchanged.
  json third = ok("pipeline_start", {{"integration", "onedrive"}});
  // The repeated round costs one sync only: a already has the listed modification time, and b's
  // row is gone, so its deletion finds nothing to remove.
  EXPECT_EQ(third["items_synced"], 1) << third.dump();
  EXPECT_EQ(rows("remote_id = 'd' AND text_excerpt = 'Calendario de examenes'"), 1);
  EXPECT_NE(stored_delta(), link1);

  // An expired link lists the whole drive again in the same run.
  graph_.expire_delta_links();
  graph_.clear_requests();
  ok("pipeline_start", {{"integration", "onedrive"}});
  std::vector<std::string> delta_tokens;
  // A request without a token is recorded as an empty string, which marks a listing from the
  // start.
  for (const auto& r : graph_.requests())
    if (r.segments == graph_path("/me/drive/root/delta")) delta_tokens.push_back(r.query.count("token") ? r.query.at("token") : "");
  // At least two and not exactly two, as the full listing may take further requests. The assertion
  // also guards the two index reads below.
  ASSERT_GE(delta_tokens.size(), 2u);
  EXPECT_TRUE(delta_tokens[0].starts_with("d")) << "the stored link is asked first: " << delta_tokens[0];
  EXPECT_EQ(delta_tokens[1], "") << "then the drive is listed from the start";
  EXPECT_TRUE(stored_delta().has_value());
}

// The whole parent reference is replaced, not extended, so the path is gone. The file's place can
// only be found by following parent ids.
json business_file(const std::string& id, const std::string& name, const std::string& parent_id,
                   const std::string& modified = "2026-01-10T10:00:00Z") {
  json f = drive_file(id, name, parent_id, "", modified);
  f["parentReference"] = {{"id", parent_id}, {"driveId", "b!unidad"}, {"driveType", "business"}};
  return f;
}
// Without a parent id this builds the drive's root, which is where a climb through the parents
// ends.
json business_folder(const std::string& id, const std::string& name, const std::optional<std::string>& parent_id) {
  json f = {{"id", id}, {"name", name}, {"folder", {{"childCount", 1}}}};
  f["parentReference"] = {{"driveId", "b!unidad"}, {"driveType", "business"}};
  if (parent_id) f["parentReference"]["id"] = *parent_id;
  else f["root"] = json::object();
  return f;
}

// No item here carries a path, so both the choice of files and the stored paths must come from the
// chain of ids. For c that chain is fold-deep, fold-sub, fold-docs, giving /Docs/Sub/Deep/c.txt.
TEST_F(OneDriveCommandsTest, AWorkDriveSyncsThePickedFoldersWholeSubtreeAndDeletesByIdAlone) {
  load_model();
  FakeHttpResponse e;
  e.content_type = "application/octet-stream";
  e.body = "Acta de la reunion";
  // The fixture serves no content for e, so without this its download in the second round would
  // fail.
  graph_.set_response("GET", {"me", "drive", "items", "e", "content"}, e);
  // Folders the second round does not list are looked up by id.
  graph_.set_json({"me", "drive", "items", "fold-sub"}, business_folder("fold-sub", "Sub", "fold-docs"));
  graph_.set_json({"me", "drive", "items", "fold-docs"}, business_folder("fold-docs", "Docs", "root-id"));
  graph_.set_json({"me", "drive", "items", "root-id"}, business_folder("root-id", "root", std::nullopt));
  // The first round syncs a, b and c. The file d is left out because its folder, fold-otros, hangs
  // from the root beside Docs and not below it.
  graph_.set_delta(graph_path("/me/drive/root/delta"),
                   {{business_folder("root-id", "root", std::nullopt),
                     // A child may come before its folder.
                     business_file("c", "c.txt", "fold-deep"),
                     business_folder("fold-docs", "Docs", "root-id"),
                     business_folder("fold-sub", "Sub", "fold-docs"),
                     business_folder("fold-deep", "Deep", "fold-sub"),
                     business_folder("fold-otros", "Otros", "root-id"),
                     business_file("a", "a.txt", "fold-docs"),
                     business_file("b", "b.txt", "fold-sub"),
                     business_file("d", "d.txt", "fold-otros")},
                    {business_file("e", "e.txt", "fold-sub"),
                     // Deleted items carry their id, the facet and at most the parent.
                     {{"id", "b"}, {"deleted", json::object()}, {"parentReference", {{"id", "fold-sub"}}}},
                     {{"id", "never-stored"}, {"deleted", json::object()}}}},
                   3);

  json first = ok("pipeline_start", {{"integration", "onedrive"}});
  EXPECT_EQ(first["items_synced"], 3) << first.dump();
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(rows("remote_id = 'a' AND remote_path = '/Docs/a.txt' AND parent_folder_id = 'fold-docs'"), 1);
  EXPECT_EQ(rows("remote_id = 'b' AND remote_path = '/Docs/Sub/b.txt'"), 1);
  EXPECT_EQ(rows("remote_id = 'c' AND remote_path = '/Docs/Sub/Deep/c.txt' AND parent_folder_id = 'fold-deep'"), 1);

  json second = ok("pipeline_start", {{"integration", "onedrive"}});
  EXPECT_EQ(second["items_synced"], 1) << second.dump();
  // Two deletions were listed but one is counted: an id that was never stored is passed over
  // without an error.
  EXPECT_EQ(second["items_deleted"], 1);
  EXPECT_EQ(rows("remote_id = 'b'"), 0);
  EXPECT_EQ(rows("remote_id = 'e' AND remote_path = '/Docs/Sub/e.txt'"), 1);
  // The total is three again: a and c stay from the first round, b went and e came.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'b'"), 0);
}

// A run that syncs nothing must still save the link it received. Otherwise every later run would
// offer the expired link again and list the whole drive once more.
TEST_F(OneDriveCommandsTest, AFullListingWithoutChangesKeepsItsNewLink) {
  load_model();
  graph_.set_delta(graph_path("/me/drive/root/delta"),
                   {{drive_file("a", "a.txt", "fold-docs", "/drive/root:/Docs", "2026-01-10T10:00:00Z")}});
  ok("pipeline_start", {{"integration", "onedrive"}});
  ASSERT_TRUE(stored_delta().has_value());
  graph_.expire_delta_links();
  // The listing after the expiry holds only the stored file, unchanged.
  json relisted = ok("pipeline_start", {{"integration", "onedrive"}});
  // Zero synced shows that the file was recognised as already stored, even though it came from a
  // full listing.
  EXPECT_EQ(relisted["items_synced"], 0) << relisted.dump();
  ASSERT_TRUE(stored_delta().has_value());

  // Clears the record so that the count below covers the last run alone.
  graph_.clear_requests();
  ok("pipeline_start", {{"integration", "onedrive"}});
  const auto requests = graph_.requests();
  // A single request also rules out a repeated download of the unchanged file.
  ASSERT_EQ(requests.size(), 1u) << "the kept link is read once, with no new listing";
  EXPECT_EQ(requests[0].query.count("token"), 1u);
}

TEST_F(OneDriveCommandsTest, AFolderSwitchedOffInsideASyncedOneKeepsItsFilesOut) {
  load_model();
  // Replaces the fixture's list: Docs stays on, while Sub, which lies inside it, is switched off.
  // The entry for the inner folder has to win over the outer one.
  app_state_->config->write([](velmor::config::AppConfig& c) {
    c.integrations.onedrive_sync.synced_folders = {{"fold-docs", "/Docs", "Docs", true, {}},
                                                   {"fold-sub", "/Docs/Sub", "Sub", false, {}}};
  });
  const std::string t = "2026-01-10T10:00:00Z";
  // Neither fold-deep nor fold-subway appears in the configuration, so for c and d the decision
  // rests on their paths. A plain prefix test on /Docs/Sub would wrongly drop d as well.
  graph_.set_delta(graph_path("/me/drive/root/delta"),
                   {{drive_file("a", "a.txt", "fold-docs", "/drive/root:/Docs", t),
                     drive_file("b", "b.txt", "fold-sub", "/drive/root:/Docs/Sub", t),
                     drive_file("c", "c.txt", "fold-deep", "/drive/root:/Docs/Sub/Deep", t),
                     drive_file("d", "d.txt", "fold-subway", "/drive/root:/Docs/Subway", t)}});
  json run = ok("pipeline_start", {{"integration", "onedrive"}});
  EXPECT_EQ(run["items_synced"], 2) << run.dump();
  // The switched-off folder and what lies under it stay out; a sibling whose
  // name merely starts the same way does not.
  EXPECT_EQ(rows("remote_id IN ('a', 'd')"), 2);
  EXPECT_EQ(rows(), 2);
}

// The read commands need no pipeline run, so the rows are written directly. The second row leaves
// its nullable columns empty to show how each command treats them.
TEST_F(OneDriveCommandsTest, FilesLinksThumbnailsAndFolders) {
  EXPECT_EQ(ok("onedrive_get_files", json::object()), json::array());
  ASSERT_TRUE(store_
                  ->execute("INSERT INTO onedrive_files (remote_id, name, remote_path, size_bytes, parent_folder_id, "
                            "web_url, modified_at, text_excerpt, excerpt_method, has_embeddings) VALUES "
                            "('a', 'a.txt', '/Docs/a.txt', 10, 'fold-docs', 'https://drive.edu.example/a', "
                            "'2026-01-10T10:00:00+00:00', 'Informe', 'text', 1),"
                            "('b', 'b.txt', '/Docs/Sub/b.txt', NULL, 'fold-sub', NULL, '2026-01-11T10:00:00+00:00', "
                            "NULL, NULL, 0)")
                  .ok());
  const json files = ok("onedrive_get_files", json::object());
  ASSERT_EQ(files.size(), 2u);
  // The newest modification comes first: b is from the 11th and a from the 10th, although a was
  // inserted first.
  EXPECT_EQ(files[0]["remote_id"], "b");
  // An unknown size stays null and is not turned into 0, which would read as an empty file.
  EXPECT_EQ(files[0]["size_bytes"], nullptr);
  EXPECT_EQ(files[1]["has_embeddings"], true);
  // Key order is part of the answer, and ok() would sort it away, so this takes the value straight
  // from call().
  std::vector<std::string> keys;
  const auto ordered = call("onedrive_get_files", json::object()).value;
  for (const auto& [k, v] : ordered[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rowid", "remote_id", "name", "remote_path", "size_bytes", "mime_type",
                                            "web_url", "parent_folder_id", "modified_at", "text_excerpt",
                                            "excerpt_method", "has_embeddings"}));

  EXPECT_EQ(ok("get_onedrive_file_url", {{"remotePath", "/Docs/a.txt"}}), "https://drive.edu.example/a");
  // No row has the path /Otra/a.txt. The address of /Docs/a.txt is returned because the file name
  // matches.
  EXPECT_EQ(ok("get_onedrive_file_url", {{"remotePath", "/Otra/a.txt"}}), "https://drive.edu.example/a");
  // The row for b exists but its address is NULL, which gives the same kind of error as having
  // nothing to return.
  EXPECT_EQ(error("get_onedrive_file_url", {{"remotePath", "/Docs/Sub/b.txt"}}),
            "No web URL found for OneDrive path: /Docs/Sub/b.txt");

  FakeHttpResponse thumb;
  thumb.content_type = "image/png";
  thumb.body = "PNG";
  graph_.set_response("GET", {"me", "drive", "items", "a", "thumbnails", "0", "large", "content"}, thumb);
  // UE5H is the base64 form of the three bytes "PNG". The prefix says image/jpeg although the
  // server answered image/png, so the type in the result does not follow the response.
  EXPECT_EQ(ok("onedrive_get_thumbnail", {{"itemId", "a"}}), "data:image/jpeg;base64,UE5H");
  // An id cannot reach another Graph resource.
  graph_.clear_requests();
  // As a path segment, ".." would climb out of the items collection. The empty request list shows
  // that the id is refused before anything is sent.
  EXPECT_NE(error("onedrive_get_thumbnail", {{"itemId", ".."}}).find("Failed to get thumbnail"), std::string::npos);
  EXPECT_TRUE(graph_.requests().empty());

  // One child per answer: the browser reads every page.
  graph_.set_collection(graph_path("/me/drive/root/children"),
                        {drive_folder("fold-docs", "Docs", "/drive/root:"),
                         drive_file("x", "x.txt", "root-id", "/drive/root:", "2026-01-10T10:00:00Z"),
                         drive_folder("fold-fotos", "Fotos", "/drive/root:")},
                        1);
  graph_.set_collection(graph_path("/me/drive/items/fold-docs/children"),
                        {drive_folder("fold-sub", "Sub", "/drive/root:/Docs")});
  // The file x between the two folders is dropped, and Fotos is found only if reading goes on past
  // the first pages. Paths come without the "/drive/root:" prefix.
  EXPECT_EQ(ok("list_onedrive_folders", json::object()),
            json::parse(R"([{"id":"fold-docs","name":"Docs","path":"/Docs","child_count":2},
                            {"id":"fold-fotos","name":"Fotos","path":"/Fotos","child_count":2}])"));
  EXPECT_EQ(ok("list_onedrive_folders", {{"parentId", "fold-docs"}})[0]["path"], "/Docs/Sub");
  tokens_->invalidate();
  // Finding the text at position 0 makes this a prefix check, leaving the reason after the colon
  // open.
  EXPECT_EQ(error("list_onedrive_folders", json::object()).rfind("Failed to get access token: ", 0), 0u);
}

// What decides is the set of folder ids: new filters on the same folder keep everything, while
// another folder removes the old one's files and restarts the listing.
TEST_F(OneDriveCommandsTest, ChangedFolderSetRemovesItsFilesAndTheDeltaToken) {
  ASSERT_TRUE(store_
                  ->execute("INSERT INTO onedrive_files (remote_id, name, remote_path, parent_folder_id, modified_at) "
                            "VALUES ('a', 'a.txt', '/Docs/a.txt', 'fold-docs', '2026-01-10T10:00:00+00:00'),"
                            "('b', 'b.txt', '/Docs/Sub/b.txt', 'fold-sub', '2026-01-10T10:00:00+00:00'),"
                            "('c', 'c.txt', '/Docs-old/c.txt', 'fold-old', '2026-01-10T10:00:00+00:00')")
                  .ok());
  auto state = velmor::pipeline::SyncState::initial(velmor::pipeline::IntegrationType::OneDrive);
  // A recognisable token, so that keeping it and dropping it can be told apart below.
  state.delta_token = "link";
  ASSERT_TRUE(velmor::pipeline::save_state(*store_, state).ok());

  // A folder entry without an id does not read; nothing changes.
  const std::string bad = error("onedrive_update_sync_config",
                                {{"config", {{"synced_folders", {{{"path", "/Docs"}, {"name", "Docs"}}}}}}});
  EXPECT_NE(bad.find("config"), std::string::npos) << bad;

  // Same ids, other filters: data and token stay.
  ASSERT_TRUE(call("onedrive_update_sync_config",
                   {{"config",
                     {{"synced_folders",
                       {{{"id", "fold-docs"}, {"path", "/Docs"}, {"name", "Docs"},
                         {"filters", {{"allowed_extensions", {"*.PDF"}}}}}}}}}})
                  .ok);
  // All three stored .txt files remain although the new filter admits only PDF: saving filters
  // does not clean up what was synced earlier.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(stored_delta(), "link");
  // The extension comes back as it was typed, star and capitals included. Any normalising is left
  // to the comparison.
  EXPECT_EQ(ok("onedrive_get_sync_config", json::object())["synced_folders"][0]["filters"]["allowed_extensions"],
            json({"*.PDF"}));

  // Docs replaced by Docs-old: Docs' files, its sub-folder's included, go.
  ASSERT_TRUE(call("onedrive_update_sync_config",
                   {{"config", {{"synced_folders", {{{"id", "fold-old"}, {"path", "/Docs-old"}, {"name", "Old"}}}}}}})
                  .ok);
  // b is stored under fold-sub, which was never an entry of its own, so it has to be matched
  // through its path below /Docs. The same match must spare /Docs-old/c.txt.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(rows("remote_id = 'c'"), 1);
  // The old link would list only later changes, so files already lying in the newly picked folder
  // would never appear. Without a token the next run lists the drive from the start.
  EXPECT_FALSE(stored_delta().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_metadata WHERE integration = 'onedrive'"), 0);
}

// Each run's image gets the description of the configured mode, as local
// image files do: the MobileNet document only with its model installed, the
// cloud caption through the run's client, and the basic document where the
// cloud mode has no client (still recorded under the mode's name).
TEST_F(OneDriveCommandsTest, ImagesAreDescribedInTheConfiguredMode) {
  using Mode = velmor::config::ImageCaptioningProvider;
  load_model();
  velmor::testing::FakeOpenAiServer vision;
  vision.respond(velmor::testing::FakeOpenAiServer::completion("## Descripción General\nUn plano del campus."));
  const auto png = dir_.path() / "plano.png";
  // A real, tiny picture is needed, since the downloaded bytes go through image description and
  // not plain text extraction.
  velmor::testing::write_png(png, 4, 3);
  std::ostringstream png_bytes;
  png_bytes << std::ifstream(png, std::ios::binary).rdbuf();
  const auto model_file = dir_.path() / "data" / "Velmor" / "models" / "mobilenet_v3_small.onnx";

  struct Case {
    const char* name;
    Mode mode;
    bool model_installed;
    bool cloud_entry;
    const char* method;
    const char* document;  // the method its marker names
  };
  // The last two columns differ on purpose. The method is what the row records, and the document
  // is what was really produced. They part in the final case, where the cloud mode keeps its name
  // over a basic document, while MobileNet without its model is recorded as basic.
  const Case cases[] = {
      {"basic", Mode::None, false, false, "vision_basic", "Basic"},
      {"basic ignores the model", Mode::None, true, false, "vision_basic", "Basic"},
      {"mobilenet without its model", Mode::Mobilenet, false, false, "vision_basic", "Basic"},
      {"mobilenet", Mode::Mobilenet, true, false, "vision_mobilenet", "MobileNet"},
      {"cloud", Mode::Gpt4oVision, false, true, "vision_gpt4o", "GPT4oVision"},
      {"cloud without a client", Mode::Gpt4oVision, false, false, "vision_gpt4o", "Basic"},
  };
  // One new image per run, each in the next delta round.
  std::vector<std::vector<json>> rounds;
  // Case i is served by round i. That holds only while every run succeeds, because a failed
  // download keeps the link and would list the same round again for the next case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "img" + std::to_string(i);
    json file = drive_file(id, id + ".png", "fold-docs", "/drive/root:/Docs", "2026-01-10T10:00:00Z");
    // The helper marks every file as text/plain, which would contradict the .png name.
    file["file"]["mimeType"] = "image/png";
    rounds.push_back({file});
    FakeHttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = png_bytes.str();
    graph_.set_response("GET", {"me", "drive", "items", id, "content"}, r);
  }
  graph_.set_delta(graph_path("/me/drive/root/delta"), rounds);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Cases share one data directory, so a model left by the case before would change this one.
    // Removing a file that is not there is no error.
    std::filesystem::remove(model_file);
    if (c.model_installed) {
      std::filesystem::create_directories(model_file.parent_path());
      std::ofstream(model_file).close();
      // Growing an empty file fills it with zeros, so this is no working model. The case still
      // expects the MobileNet document, so the outcome must not depend on the model's contents.
      std::filesystem::resize_file(model_file, 10 * 1024 * 1024);
    }
    app_state_->config->write([&](velmor::config::AppConfig& cfg) {
      cfg.rag.image_captioning_provider = c.mode;
      velmor::testing::choose_cloud_vision_model(cfg, vision.url());
      // The cloud model is set up first in each case and then deselected where none is wanted,
      // which leaves the cloud mode on with no client to caption the image.
      if (!c.cloud_entry) cfg.ai_models.active_selection.model_entry_id.clear();
    });
    // The server's record grows over all cases, so each one compares against the count before its
    // own run. Only the case with a selected cloud model may add a request.
    const std::size_t captions = vision.requests().size();

    json run = ok("pipeline_start", {{"integration", "onedrive"}});
    EXPECT_EQ(run["items_synced"], 1) << run.dump();
    const std::string id = "img" + std::to_string(i);
    auto stored = store_->fetch_rows("SELECT excerpt_method, text_excerpt FROM onedrive_files WHERE remote_id = ?",
                                     {id});
    ASSERT_TRUE(stored.ok()) << stored.error().full_message();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().value(0).text(), c.method);
    const std::string excerpt = stored->front().value(1).text();
    // The stored text names its producer in a method attribute, which tells a real caption from a
    // basic document recorded under the same method.
    EXPECT_NE(excerpt.find("method=\"" + std::string(c.document) + "\""), std::string::npos) << excerpt;
    EXPECT_EQ(vision.requests().size() - captions, c.cloud_entry ? 1u : 0u);
  }
}

TEST(OneDriveFilters, ExtensionSizeAndPatternCases) {
  using velmor::config::FolderFilterConfig;
  // The path is that of the parent folder, without the file's name; the pattern cases depend on
  // how the two are joined.
  auto item = [](std::string name, std::int64_t size, std::string path = "/drive/root:/Docs") {
    velmor::graph_client::DriveItem i;
    i.name = std::move(name);
    i.size = size;
    i.parent_reference = velmor::graph_client::DriveItemParentReference{std::string("p"), std::move(path), {}, {}};
    return i;
  };
  FolderFilterConfig pdf_only;
  // Written with a star and in capitals so that admitting report.pdf proves both are ignored in
  // the comparison.
  pdf_only.allowed_extensions = std::vector<std::string>{"*.PDF"};
  FolderFilterConfig empty_allowed;
  // A list that is present but empty, unlike one that was never set. It must not be read as
  // "nothing is allowed".
  empty_allowed.allowed_extensions = std::vector<std::string>{};
  FolderFilterConfig no_txt;
  no_txt.excluded_extensions = {".txt"};
  FolderFilterConfig small;
  // One megabyte is 1048576 bytes here, so a file of 1048577 is over the limit even when the
  // global one is 0.
  small.max_file_size_mb = 1;
  FolderFilterConfig drafts;
  // The slashes on both sides limit the pattern to a whole folder name. It matches because the
  // file's path is /Docs/Borradores/a.md, where the slash before the name closes the pattern.
  drafts.excluded_patterns = {"/Borradores/"};
  struct Case {
    const char* name;
    FolderFilterConfig filters;
    velmor::graph_client::DriveItem item;
    std::uint64_t global;
    bool pass;
  };
  // The fourth column is the global limit in bytes. A file of exactly that size passes, one byte
  // more does not, and 0 means no limit, so even 1 << 40 bytes is admitted.
  const Case cases[] = {
      {"allowed pdf", pdf_only, item("report.pdf", 1), 0, true},
      {"allowed rejects txt", pdf_only, item("notes.txt", 1), 0, false},
      {"allowed rejects no extension", pdf_only, item("README", 1), 0, false},
      {"empty allowed admits all", empty_allowed, item("notes.txt", 1), 0, true},
      {"excluded extension", no_txt, item("Notes.TXT", 1), 0, false},
      {"excluded keeps others", no_txt, item("a.md", 1), 0, true},
      {"size equal to the global limit", {}, item("a.md", 1048576), 1048576, true},
      {"one byte over the global limit", {}, item("a.md", 1048577), 1048576, false},
      {"folder limit overrides the global one", small, item("a.md", 1048577), 0, false},
      {"global 0 keeps every size", {}, item("a.md", 1LL << 40), 0, true},
      {"excluded pattern on the path", drafts, item("a.md", 1, "/drive/root:/Docs/Borradores"), 0, false},
      {"pattern elsewhere", drafts, item("a.md", 1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmor::sync_v2::onedrive::passes_filters(c.filters, c.item, c.global), c.pass);
  }
  // The id in front keeps files of the same name from different folders apart, and the colon and
  // question mark each become an underscore.
  EXPECT_EQ(velmor::sync_v2::onedrive::temp_file_name("01A", "a:b?.docx"), "01A_a_b_.docx");
  EXPECT_EQ(velmor::sync_v2::onedrive::item_path(std::string("/drive/root:/Docs/2024"), "a.pdf"), "/Docs/2024/a.pdf");
  // At the root nothing is left after the colon, and the result must still have a single leading
  // slash. A missing parent path is treated the same way below.
  EXPECT_EQ(velmor::sync_v2::onedrive::item_path(std::string("/drive/root:"), "a.pdf"), "/a.pdf");
  EXPECT_EQ(velmor::sync_v2::onedrive::item_path(std::nullopt, "a.pdf"), "/a.pdf");
}

}  // namespace
