// The mail source end to end over a real database and a fake Graph: the
// pipeline's mail runs, the mail view's sync through the dispatcher, the
// on-demand embeddings and local searches with the small model, and the
// Graph listings and searches.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "core/time.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "embeddings/embedding_generator.h"
#include "ipc/dispatcher.h"
#include "pipeline_runner/pipeline_runner.h"
#include "search/hybrid_search.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"
#include "sync_v2/email/provider.h"
#include "task_manager/task_manager.h"

#include "mcp_servers/internal/integrations/integrations_server.h"
#include "setup/sync_trigger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;
using velmor::testing::GraphRequest;

// Ages are counted back from now in steps of 24 hours, so a mail stays inside or outside a history
// window whenever the test runs. Without fractions the texts have one width and compare in date
// order, which the mailbox's $orderby sort relies on.
std::string days_ago(int days) {
  return velmor::core::format_rfc3339(velmor::core::Instant::now() - std::chrono::hours(24 * days),
                                      velmor::core::FractionDigits::None, true);
}

// A mailbox served the way Graph pages it: folders (one page of $top),
// each folder's messages by $top and $skip with @odata.count, and every
// message whole.
class FakeMailbox {
 public:
  // The handlers registered here and in the methods below keep a pointer to this mailbox, so it
  // has to stay at its address for as long as graph_ serves requests.
  explicit FakeMailbox(FakeGraph& graph) : graph_(graph) {
    graph_.set_json(graph_path("/me"), {{"mail", "usuaria.uno@edu.example"}, {"displayName", "Usuaria Uno"}});
    graph_.set_handler("GET", graph_path("/me/mailFolders"), [this](const GraphRequest& r) {
      std::lock_guard g(mu_);
      // Folders past $top are left out without a next link. With 65 folders and a $top of 50 the
      // caller gets the first 50 and no sign of the other 15.
      const std::size_t top = r.query.count("$top") ? std::stoul(r.query.at("$top")) : 10;
      json value = json::array();
      for (std::size_t i = 0; i < folders_.size() && i < top; ++i)
        value.push_back(velmor::testing::select_fields(folders_[i], r));
      return FakeHttpResponse::json(200, json{{"value", value}}.dump());
    });
  }

  void add_folder(const std::string& id, const std::string& name, bool hidden = false) {
    std::lock_guard g(mu_);
    folders_.push_back({{"id", id}, {"displayName", name}, {"totalItemCount", 0}, {"unreadItemCount", 0},
                        {"isHidden", hidden}});
    // The handler reads messages_ when a request arrives, not when the folder is added, so mail
    // added, moved or removed later shows in the next listing.
    graph_.set_handler("GET", {"me", "mailFolders", id, "messages"}, [this, id](const GraphRequest& r) {
      std::lock_guard g(mu_);
      // Works on a copy, so the sort leaves the stored order alone. The sort is stable: mails with
      // the same date keep the order in which they were added.
      std::vector<std::string> list = messages_[id];
      // Newest first when asked, as Graph orders by receivedDateTime desc.
      if (r.query.count("$orderby"))
        std::stable_sort(list.begin(), list.end(), [this](const std::string& a, const std::string& b) {
          return full_.at(a)["receivedDateTime"].get<std::string>() > full_.at(b)["receivedDateTime"].get<std::string>();
        });
      // Both parameters are required of the caller: at() throws for a listing request that leaves
      // one out.
      const std::size_t top = std::stoul(r.query.at("$top")), skip = std::stoul(r.query.at("$skip"));
      // The service may serve fewer than $top; its next link says where to go on.
      const std::size_t served = server_page_ ? std::min(top, server_page_) : top;
      json value = json::array();
      // A $skip at or past the end gives an empty page rather than an error.
      for (std::size_t i = skip; i < list.size() && i < skip + served; ++i)
        value.push_back(velmor::testing::select_fields(full_.at(list[i]), r));
      json body = {{"@odata.count", list.size()}, {"value", value}};
      // The link is sent only while a server page size is set and mail is left. With 70 mails, a
      // server page of 20 and a $top of 50, the links carry $skip 20, 40 and 60; the page at 60
      // holds ten mails and has no link. Without a server page the caller has to go on by $skip
      // and @odata.count.
      if (server_page_ && skip + served < list.size())
        body["@odata.nextLink"] = graph_.url({"me", "mailFolders", id, "messages"}) +
                                  fmt::format("?%24top={}&%24skip={}&%24count=true", top, skip + served);
      return FakeHttpResponse::json(200, body.dump());
    });
  }

  // Newest first, as Graph orders them.
  void add_message(const std::string& folder, const std::string& id, const std::string& subject,
                   const std::string& received, const std::string& body,
                   const std::string& web_link = "https://correo.edu.example/m") {
    std::lock_guard g(mu_);
    // One recipient has only an address and the other also a name, so both written forms are
    // covered. The preview is cut after 40 bytes, not 40 letters: a body whose cut falls inside an
    // accented letter would make dump() throw when the preview is served.
    json m = {{"id", id},
              {"subject", subject},
              {"from", {{"emailAddress", {{"name", "Usuaria Dos"}, {"address", "usuaria.dos@edu.example"}}}}},
              {"toRecipients",
               json::array({{{"emailAddress", {{"address", "usuaria.uno@edu.example"}}}},
                            {{"emailAddress", {{"name", "Usuario Tres"}, {"address", "usuario.tres@example.org"}}}}})},
              {"receivedDateTime", received},
              {"bodyPreview", body.substr(0, 40)},
              {"body", {{"contentType", "html"}, {"content", "<p>" + body + "</p>"}}},
              {"isRead", false},
              {"webLink", web_link}};
    full_[id] = m;
    // Kept in the order of the calls; date order is made per request when $orderby asks for it.
    messages_[folder].push_back(id);
    serve_message(id);
  }

  // Read or unread on the service, as another client marks it.
  void set_read(const std::string& id, bool read) {
    // The id has to exist, as at() throws otherwise. Only the flag changes, so a sync can notice
    // it from nothing but isRead.
    std::lock_guard g(mu_);
    full_.at(id)["isRead"] = read;
  }

  // A draft edited on the service: a new subject and body (and preview).
  void edit(const std::string& id, const std::string& subject, const std::string& body) {
    // receivedDateTime stays as it was, so a sync that looked only at dates would take the mail
    // for unchanged.
    std::lock_guard g(mu_);
    json& m = full_.at(id);
    m["subject"] = subject;
    m["bodyPreview"] = body.substr(0, 40);
    m["body"] = {{"contentType", "html"}, {"content", "<p>" + body + "</p>"}};
  }

  // Moved to another folder: Graph gives the moved message a new id (ids
  // are not kept across folders unless immutable ids are asked for), and
  // the old id answers 404. Answers the new id.
  std::string move(const std::string& id, const std::string& to) {
    // Moving "m-4" to "f-archive" gives "m-4-en-f-archive".
    const std::string moved = id + "-en-" + to;
    {
      std::lock_guard g(mu_);
      // The caller does not name the folder the mail leaves, so the id is taken out of whichever
      // list holds it.
      for (auto& [folder, list] : messages_) list.erase(std::remove(list.begin(), list.end(), id), list.end());
      // Copied before the erase below, which ends the life of the original entry.
      json m = full_.at(id);
      m["id"] = moved;
      full_.erase(id);
      full_[moved] = std::move(m);
      messages_[to].push_back(moved);
    }
    // The new id needs a handler of its own. The handler of the old id stays registered and
    // answers 404, because full_ no longer has that id.
    serve_message(moved);
    return moved;
  }

  // The service's mail of these folders as "id|folder|read|subject", sorted.
  std::vector<std::string> state(const std::set<std::string>& folders) {
    // A read mail of the inbox comes out as "m-2|f-inbox|1|Excursion al museo".
    // EmailMirrorTest::stored() builds the same text from the database and sorts it the same way,
    // so the two lists can be compared directly.
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& [folder, list] : messages_) {
      if (!folders.count(folder)) continue;
      for (const auto& id : list) {
        const json& m = full_.at(id);
        out.push_back(fmt::format("{}|{}|{}|{}", id, folder, m["isRead"].get<bool>() ? 1 : 0,
                                  m["subject"].get<std::string>()));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Pages of at most `n` messages, each linked to the next; 0: $top.
  void set_server_page(std::size_t n) {
    std::lock_guard g(mu_);
    server_page_ = n;
  }

  // The folder has to be the one that holds the mail. With another folder the id would stay listed
  // without an entry in full_, and the next listing of its real folder would throw.
  void remove_message(const std::string& folder, const std::string& id) {
    std::lock_guard g(mu_);
    auto& list = messages_[folder];
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    full_.erase(id);
  }

 private:
  // Whether the mail exists is decided per request, so a mail removed or moved after this call
  // turns into a 404 with no change to the handler.
  void serve_message(const std::string& id) {
    graph_.set_handler("GET", {"me", "messages", id}, [this, id](const GraphRequest& r) {
      std::lock_guard g(mu_);
      if (!full_.count(id)) return FakeHttpResponse::json(404, R"({"error":{"code":"ErrorItemNotFound"}})");
      return FakeHttpResponse::json(200, velmor::testing::select_fields(full_.at(id), r).dump());
    });
  }

  FakeGraph& graph_;
  // Taken by the handlers and by the public methods, so a test may change the mailbox while
  // requests are being served. serve_message() does not take it itself, which is why add_message()
  // can call it with the lock held.
  std::mutex mu_;
  std::vector<json> folders_;
  // Folder id to the ids of its mail. An id listed here needs an entry in full_, or the folder's
  // listing throws.
  std::map<std::string, std::vector<std::string>> messages_;
  std::map<std::string, json> full_;
  std::size_t server_page_ = 0;
};

// Puts the fake Graph behind the pipeline fixture. run_mail() goes in through the pipeline and
// call() through the command dispatcher; both end in the same database, so a test can drive either
// way and check the result with SQL.
class EmailTest : public velmor::testing::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    velmor::commands::register_email_commands(registry_);
    graph_.accept_token("graph-token");
    // Sends the application's Graph requests to the fake server instead of the public service.
    app_state_->graph_base = graph_.base();
    // The task manager reports to the recorder, which is where the progress test later reads the
    // task events.
    app_state_->tasks = std::make_shared<velmor::task_manager::TaskManager>(&app_.recorder);
    pipeline_->providers->add(velmor::pipeline::IntegrationType::Email, velmor::sync_v2::email::make_email_provider);
    sign_in();
  }

  // Inbox, Elementos enviados, Borradores, Archivo, a hidden folder with an
  // inbox's name and 60 other top-level folders.
  void fill_mailbox() {
    mailbox_.add_folder("f-inbox", "Inbox");
    mailbox_.add_folder("f-sent", "Elementos enviados");
    mailbox_.add_folder("f-drafts", "Borradores");
    mailbox_.add_folder("f-archive", "Archivo");
    // Hidden, but with the Spanish name of an inbox: a sync that recognised folders by name alone
    // would read it.
    mailbox_.add_folder("f-hidden", "Bandeja de entrada", true);
    // Makes 65 folders in all, so a page of 50 holds the five named ones and "Carpeta 0" to
    // "Carpeta 44".
    for (int i = 0; i < 60; ++i) mailbox_.add_folder("f-extra-" + std::to_string(i), "Carpeta " + std::to_string(i));
    mailbox_.add_message("f-inbox", "m-1", "Horario de tutorías", days_ago(1),
                         "Las tutorías de matemáticas pasan al jueves por la tarde en el aula doce.");
    mailbox_.add_message("f-inbox", "m-2", "Excursión al museo", days_ago(3),
                         "La excursión al museo de ciencias sale a las nueve desde la puerta principal.");
    // At 400 days old it lies outside the history windows that the syncs of these tests use, while
    // a plain folder listing still counts it.
    mailbox_.add_message("f-inbox", "m-old", "Antiguo", days_ago(400), "Un correo de hace más de un año.");
    mailbox_.add_message("f-sent", "m-3", "Acta del claustro", days_ago(2),
                         "Adjunto el acta del claustro con los acuerdos sobre el calendario de exámenes.");
    mailbox_.add_message("f-drafts", "m-4", "Borrador", days_ago(1), "Un borrador sin terminar de la circular.");
    mailbox_.add_message("f-archive", "m-5", "Archivado", days_ago(1), "Un correo archivado del curso pasado.");
    mailbox_.add_message("f-hidden", "m-6", "Oculto", days_ago(1), "Un correo de una carpeta oculta.");
  }

  velmor::pipeline_runner::RunOutcome run_mail() {
    return velmor::pipeline_runner::run_pipeline(app_, velmor::pipeline::IntegrationType::Email,
                                                 velmor::pipeline_runner::TriggerSource::PipelineCommands);
  }

  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }

  // The first column of each row as text, with "NULL" for a null. A query that fails is reported
  // as a test failure and gives an empty list, so the caller's comparison still runs.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = store_->fetch_rows(sql, {});
    EXPECT_TRUE(rows.ok()) << sql;
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.value(0).is_null() ? "NULL" : r.value(0).text());
    return out;
  }

  // The order of these members matters: the mailbox registers its handlers on graph_ while it is
  // built, and the dispatcher is built from registry_ and pool_, so each has to come after what it
  // uses.
  FakeGraph graph_;
  FakeMailbox mailbox_{graph_};
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 3}};
  ipc::CommandRegistry registry_;
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

using Strings = std::vector<std::string>;

TEST_F(EmailTest, PipelineRunsStoreEnabledFoldersDeleteVanishedMailAndKeepAFailedFolder) {
  // Loaded before the run, so the same run that stores the mail also embeds it; the counts of
  // embedded mail below depend on that.
  load_model();
  fill_mailbox();
  auto first = run_mail();
  ASSERT_TRUE(first.ok())
      << first.error().message();
  // Inbox and sent are on by default; the old mail is outside the window,
  // and the hidden folder is never read whatever its name.
  EXPECT_EQ(column("SELECT message_id FROM emails ORDER BY message_id"), (Strings{"m-1", "m-2", "m-3"}));
  // The pipeline records only the two folders it reads, not the drafts, the archive or the 60
  // others.
  EXPECT_EQ(column("SELECT id FROM email_folders ORDER BY id"), (Strings{"f-inbox", "f-sent"}));
  EXPECT_EQ(column("SELECT to_recipients FROM emails WHERE message_id = 'm-1'"),
            (Strings{"usuaria.uno@edu.example; Usuario Tres <usuario.tres@example.org>"}));
  // The embedded text is made of labelled parts with blank lines between them, and the body has
  // lost its HTML tags. Recipients are joined with ", " here, while the to_recipients column joins
  // them with "; ".
  EXPECT_EQ(column("SELECT embedding_content FROM emails WHERE message_id = 'm-3'"),
            (Strings{"Asunto: Acta del claustro\n\nDe: Usuaria Dos\n\nPara: usuaria.uno@edu.example, Usuario Tres "
                     "<usuario.tres@example.org>\n\nCarpeta: Elementos enviados\n\nAdjunto el acta del claustro con "
                     "los acuerdos sobre el calendario de exámenes."}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'Email'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE has_embeddings = 1"), 3);

  // m-2 vanishes from the inbox; the sent folder's pages fail, so its mail
  // stays even though m-3 is gone there too.
  mailbox_.remove_message("f-inbox", "m-2");
  mailbox_.remove_message("f-sent", "m-3");
  graph_.fail_path("GET", {"me", "mailFolders", "f-sent", "messages"}, FakeGraph::server_error(), 10);
  auto second = run_mail();
  // One folder that fails does not fail the run as a whole.
  ASSERT_TRUE(second.ok());
  // Only m-2 counts: the inbox was listed in full without it. The failed listing of the sent
  // folder proves nothing about m-3.
  EXPECT_EQ(second.value().items_deleted, 1u);
  EXPECT_EQ(column("SELECT message_id FROM emails ORDER BY message_id"), (Strings{"m-1", "m-3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'm-2'"), 0);
}

TEST_F(EmailTest, ServerSidePagesAreFollowedAndADeletionRoundRemovesExactlyTheDeletedMail) {
  load_model();
  mailbox_.add_folder("f-inbox", "Inbox");
  // Fewer than a client is likely to ask for in one page, so the sync has to go on from the served
  // count. One that stepped by its own $top would skip mail and then take the skipped mail for
  // deleted.
  mailbox_.set_server_page(20);
  Strings all;
  for (int i = 0; i < 70; ++i) {
    // Two digits keep the text order of the SQL query equal to the order of creation.
    const std::string id = fmt::format("m-{:02}", i);
    all.push_back(id);
    mailbox_.add_message("f-inbox", id, "Aviso " + id, days_ago(1), "Aviso número " + id + " del departamento.");
  }
  auto first = run_mail();
  ASSERT_TRUE(first.ok())
      << first.error().message();
  EXPECT_EQ(column("SELECT message_id FROM emails ORDER BY message_id"), all);

  Strings kept;
  for (const auto& id : all)
    if (id != "m-05" && id != "m-33" && id != "m-61") kept.push_back(id);
  // Counted in order of creation, these lie in the first, second and fourth group of 20, so the
  // round needs the later pages as well as the first one.
  for (const char* id : {"m-05", "m-33", "m-61"}) mailbox_.remove_message("f-inbox", id);
  auto second = run_mail();
  ASSERT_TRUE(second.ok());
  // Exactly three: a page lost on the way would raise the count, and a stale listing would lower
  // it.
  EXPECT_EQ(second.value().items_deleted, 3u);
  EXPECT_EQ(column("SELECT message_id FROM emails ORDER BY message_id"), kept);
}

TEST_F(EmailTest, AFolderPastTheDiscoveryCapKeepsItsUnseenMail) {
  load_model();
  mailbox_.add_folder("f-inbox", "Inbox");
  // The folder is known before the run, as it would be after an earlier sync that stored its mail.
  ASSERT_TRUE(store_->execute("INSERT OR IGNORE INTO email_folders (id, display_name) VALUES ('f-inbox', 'Inbox')").ok());
  // More mail than discovery reads, all stored already; one stored mail lies
  // past the cap, where discovery never looks.
  const std::size_t total = velmor::sync_v2::email::kMaxFolderMessages + 30;
  // Each mail goes both to the service and into the database, marked as embedded already, so the
  // run has nothing to fetch for want of a copy and the test turns on deletions alone.
  for (std::size_t i = 0; i < total; ++i) {
    const std::string id = fmt::format("m-{:03}", i);
    mailbox_.add_message("f-inbox", id, "Aviso", days_ago(1), "Aviso del departamento.");
    ASSERT_TRUE(store_
                    ->execute("INSERT INTO emails (message_id, subject, received_datetime, folder_id, has_embeddings) "
                              "VALUES (?, 'Aviso', ?, 'f-inbox', 1)",
                              {id, days_ago(1)})
                    .ok());
  }
  // Really gone from the service, yet expected to stay: when a listing stops at the cap, a mail
  // that was not seen may be deleted or may just lie further on.
  mailbox_.remove_message("f-inbox", "m-010");
  auto run = run_mail();
  ASSERT_TRUE(run.ok())
      << run.error().message();
  EXPECT_EQ(run.value().items_deleted, 0u);
  // The full number, so both m-010 and the mail past the cap are still stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails"), static_cast<std::int64_t>(total));
}

TEST_F(EmailTest, PipelineRunWithoutSignInFailsAndWritesNothing) {
  // The mailbox is filled and the model loaded all the same, which leaves the lost sign-in as the
  // reason for the failure.
  tokens_->invalidate();
  fill_mailbox();
  load_model();
  auto run = run_mail();
  ASSERT_TRUE(!run.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails"), 0);
}

// A disk that fills up: every write of the database fails for lack of
// space. The run says so, not that the schema could not be migrated.
TEST_F(EmailTest, AMailSyncOnAFullDiskSaysAWriteFailedForLackOfSpace) {
  load_model();
  fill_mailbox();
  // A table the run's set-up step makes, so that step writes.
  ASSERT_TRUE(store_->execute("DROP TABLE onedrive_files").ok());
  // No free page left inside the file either.
  ASSERT_TRUE(store_->execute("VACUUM").ok());
  velmor::store::StoreOptions full;
  // The hook runs for connections of the second store, since SQLite keeps max_page_count per
  // connection and not in the file. SQLite does not lower the limit below the present size, so 1
  // means that the file cannot grow; existing pages can still be read.
  full.after_connect = [](velmor::store::Database& db) -> velmor::core::Status {
    VELMOR_TRY(velmor::store::configure_connection(db));
    // No page beyond those the file has: SQLite's full disk.
    return db.execute("PRAGMA max_page_count = 1").ok() ? velmor::core::ok()
                                                         : velmor::core::Status(velmor::core::Error("pragma"));
  };
  // Opens the same file that store_ uses, so the run meets the schema prepared above but through
  // limited connections.
  auto opened = velmor::store::Store::open(dir_.path() / "velmor.db", std::move(full));
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  // The run takes its store from the application state, so exchanging it here is enough to put the
  // whole run on the full disk.
  app_state_->store = std::make_shared<velmor::store::Store>(std::move(opened).value());

  auto run = run_mail();
  ASSERT_TRUE(!run.ok());
  const std::string message = run.error().message();
  EXPECT_EQ(message.find("Schema migration failed"), std::string::npos) << message;
  EXPECT_NE(message.find("Failed to write velmor.db: "), std::string::npos) << message;
  EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message;
  // Puts the store without the limit back, as the limited one belongs to this test alone.
  app_state_->store = store_;
}

TEST_F(EmailTest, SyncAllReportsProgressRefusesASecondRunAndKeepsUserSwitches) {
  fill_mailbox();
  // Settings → Email chooses the folders: inbox and sent by default, and archive here.
  ASSERT_TRUE(call("email_update_sync_config", {{"config", {{"history_days", 30}, {"include_archive", true}}}}).ok);
  // The mailbox read waits until the second call has been refused.
  std::promise<void> release;
  // A shared future, because the handler may be called more than once and each call waits on its
  // own copy. After the release the wait returns at once.
  auto released = release.get_future().share();
  graph_.set_handler("GET", graph_path("/me"), [released](const GraphRequest&) {
    released.wait();
    return FakeHttpResponse::json(200, R"({"mail":"usuaria.uno@edu.example","displayName":"Usuaria Uno"})");
  });
  // On another thread, because this call stays blocked in the handler above until the release.
  auto first = std::async(std::launch::async, [&] { return call("email_sync_all", json::object()); });
  // Waits up to 200 times 5 ms, one second, for the first sync to register its task. Without the
  // wait the second call could arrive first and be the one that is accepted.
  for (int i = 0; i < 200 && app_state_->tasks->get_active_tasks().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = call("email_sync_all", json::object());
  EXPECT_FALSE(second.ok);
  // A refused command answers ok as false and carries its message in value.
  EXPECT_EQ(second.value, "Ya hay una sincronización de correos en progreso");
  // Has to come before first.get(), which would otherwise wait for a sync that is itself waiting.
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done.ok) << done.value.dump();
  // Inbox, sent and archive are chosen; 2 + 1 + 1 mails inside 30 days.
  EXPECT_EQ(done.value, 4);

  std::vector<double> percentages;
  std::string last_status;
  json last_progress;
  // The last status and progress are overwritten by each task event, so after the loop they hold
  // what the final event said. Percentages are collected only from running events that carry a
  // progress object.
  for (const auto& e : app_.recorder.events()) {
    if (e.name != "task-status-update") continue;
    last_status = e.payload["status"].get<std::string>();
    last_progress = e.payload["progress"];
    if (last_status == "running" && e.payload["progress"].is_object()) percentages.push_back(e.payload["progress"]["percentage"].get<double>());
  }
  // These steps belong to a sync of three folders. From 10 on they follow thirds of 80 cut to
  // whole numbers: 10, 36.6 to 36, 63.3 to 63. Choosing another folder in the configuration above
  // changes the list.
  EXPECT_EQ(percentages, (std::vector<double>{0, 10, 10, 36, 63, 100}));
  EXPECT_EQ(last_status, "completed");
  // What the bell shows of the finished sync: what it did, not "Sincronizando ...".
  ASSERT_TRUE(last_progress.is_object()) << last_progress.dump();
  EXPECT_EQ(last_progress["message"], "4 correos sincronizados");
  // The one status row has its running mark cleared and a time set, so a later sync is not
  // refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_sync_status WHERE is_syncing = 0 AND last_sync IS NOT NULL"), 1);
  // Stored as the mail store stores it, with the read flag as served.
  EXPECT_EQ(column("SELECT to_recipients FROM emails WHERE message_id = 'm-1'"),
            (Strings{"usuaria.uno@edu.example; Usuario Tres <usuario.tres@example.org>"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE is_read = 0"), 4);

  // The list parses the stored recipients; limits are capped, unknown folders empty.
  auto list = call("email_get_local_emails", {{"folderId", "f-inbox"}, {"limit", 500}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 2u);
  // Newest first: m-1 is one day old and m-2 three.
  EXPECT_EQ(list.value[0]["message_id"], "m-1");
  EXPECT_EQ(list.value[0]["to_recipients"],
            json::array({"usuaria.uno@edu.example", "Usuario Tres <usuario.tres@example.org>"}));
  EXPECT_EQ(call("email_get_local_emails", {{"folderId", "no-such-folder"}}).value, json::array());
  // A limit that is not a whole number is refused, not rounded.
  EXPECT_FALSE(call("email_get_local_emails", {{"limit", 1.5}}).ok);

  // A folder the user switched off stays off on the next full sync.
  ASSERT_TRUE(call("email_set_folder_sync", {{"folderId", "f-drafts"}, {"syncEnabled", false}, {"includeInRag", true}}).ok);
  // Also shows that the running mark was released, as this second full sync is accepted.
  ASSERT_TRUE(call("email_sync_all", json::object()).ok);
  EXPECT_EQ(column("SELECT CAST(sync_enabled AS TEXT) FROM email_folders WHERE id = 'f-drafts'"), (Strings{"0"}));
}

TEST_F(EmailTest, SettingsAndStatusKeepTheirTwoWindowsApart) {
  auto low = call("email_update_sync_config", {{"config", {{"history_days", 6}}}});
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.value, "Minimum history days is 7");
  // The refused value of 6 left nothing behind: the window is still the default of 15 days.
  EXPECT_EQ(call("email_get_sync_config", json::object()).value["history_days"], 15);
  ASSERT_TRUE(call("email_update_sync_config", {{"config", {{"history_days", 60}, {"include_archive", true}}}}).ok);
  auto config = call("email_get_sync_config", json::object());
  EXPECT_EQ(config.value["history_days"], 60);
  EXPECT_EQ(config.value["include_archive"], true);
  ASSERT_TRUE(call("email_set_history_days", {{"days", 45}}).ok);
  auto status = call("email_get_sync_status_local", json::object());
  ASSERT_TRUE(status.ok) << status.value.dump();
  // The dump is parsed again into a plain json object, whose comparison does not depend on the
  // order of keys. The whole object is compared, so a field added to the status has to be added
  // here. The 45 comes from email_set_history_days, not the 60 saved with the configuration.
  EXPECT_EQ(json::parse(status.value.dump()),
            (json{{"total_emails", 0}, {"emails_with_embeddings", 0}, {"last_sync", nullptr}, {"is_syncing", false},
                  {"history_days", 45}, {"folders", json::array()}}));
  // Without a sign-in the full status answers the counts and no folders.
  tokens_->invalidate();
  // Signed out, the command still succeeds, so the view can show its local counts.
  auto full = call("email_get_sync_status", json::object());
  ASSERT_TRUE(full.ok) << full.value.dump();
  EXPECT_EQ(full.value["folders"], json::array());
}

TEST_F(EmailTest, EmbeddingsFeedBothSearchesUntilTheFolderLeavesRag) {
  fill_mailbox();
  ASSERT_TRUE(call("email_update_sync_config", {{"config", {{"history_days", 30}, {"include_drafts", true}}}}).ok);
  // Synced before the model is there, the mail waits unindexed for the on-demand embeddings.
  ASSERT_TRUE(call("email_sync_all", json::object()).ok);
  // Loaded only after the sync, so the four stored mails, m-1 to m-4, have no embeddings yet.
  load_model();

  auto single = call("email_generate_single_embeddings", {{"messageId", "m-2"}});
  ASSERT_TRUE(single.ok) << single.value.dump();
  EXPECT_EQ(single.value, 1);
  EXPECT_EQ(call("email_has_embeddings", {{"messageId", "m-2"}}).value, true);
  EXPECT_EQ(call("email_has_embeddings", {{"messageId", "m-none"}}).value, false);
  // The shared writer adds the vector rows at once, for the hybrid search.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings WHERE embedding_id IN (SELECT id FROM "
                  "unified_embeddings WHERE content_id = 'm-2')"),
            1);

  auto folder = call("email_generate_folder_embeddings", {{"folderId", "f-inbox"}});
  ASSERT_TRUE(folder.ok) << folder.value.dump();
  EXPECT_EQ(folder.value, 1);  // m-1; m-2 already has its rows
  auto all = call("email_generate_all_embeddings", json::object());
  ASSERT_TRUE(all.ok);
  // Of the four mails m-1 and m-2 are done by now, which leaves m-3 in sent and m-4 in drafts.
  EXPECT_EQ(all.value, 2);  // sent and drafts

  // With a limit of 1 the excursion mail has to be the best match, not merely one of several.
  auto by_meaning = call("email_rag_search", {{"query", "excursión al museo de ciencias"}, {"limit", 1}});
  ASSERT_TRUE(by_meaning.ok) << by_meaning.value.dump();
  ASSERT_EQ(by_meaning.value.size(), 1u);
  EXPECT_EQ(by_meaning.value[0]["message_id"], "m-2");
  EXPECT_TRUE(by_meaning.value[0]["matched_keywords"].is_null());
  // The quotes are part of the typed words. They must not break the full-text query, and the
  // answer gives the keywords back with the quotes still on.
  auto by_words = call("email_fts_search", {{"query", "museo \"ciencias\""}});
  ASSERT_TRUE(by_words.ok) << by_words.value.dump();
  ASSERT_FALSE(by_words.value.empty());
  EXPECT_EQ(by_words.value[0]["message_id"], "m-2");
  EXPECT_EQ(by_words.value[0]["matched_keywords"], json::array({"museo", "\"ciencias\""}));
  EXPECT_GT(by_words.value[0]["score"].get<double>(), 0.0);
  auto blank = call("email_fts_search", {{"query", "   "}});
  EXPECT_FALSE(blank.ok);
  // rfind with position 0 equal to 0 means that the text starts with this prefix.
  EXPECT_EQ(blank.value.get<std::string>().rfind("FTS search failed: ", 0), 0u);

  // The hybrid search over the mail: the mails its vector stage brought.
  velmor::embeddings::EmbeddingConfig embedding_config;
  // Uses the application's own embedding manager, so queries are embedded with the same model as
  // the stored mail.
  embedding_config.manager = app_state_->embeddings;
  const velmor::search::HybridSearch hybrid(
      *store_, std::make_shared<velmor::embeddings::LocalEmbeddingGenerator>(embedding_config), nullptr);
  // Drops the hits found by keywords alone, so a mail in the result shows that its vector rows are
  // in use. A failed search is reported and gives an empty set.
  const auto by_vectors = [&](const std::string& query) {
    std::set<std::string> ids;
    auto outcome = hybrid.search(query, std::vector{velmor::search::SourceType::Email}, 10);
    EXPECT_TRUE(outcome.ok()) << outcome.error().full_message();
    if (!outcome.ok()) return ids;
    for (const auto& hit : outcome->results) {
      EXPECT_EQ(hit.source_type, velmor::search::SourceType::Email);
      if (hit.match_kind != velmor::search::MatchKind::Keyword) ids.insert(hit.content_id);
    }
    return ids;
  };
  EXPECT_TRUE(by_vectors("excursión al museo de ciencias").count("m-2"));

  // RAG off for the inbox: its rows leave the three tables with the flags.
  ASSERT_TRUE(call("email_set_folder_sync", {{"folderId", "f-inbox"}, {"syncEnabled", true}, {"includeInRag", false}}).ok);
  // Only includeInRag was switched off and syncEnabled stayed on, so the mails themselves remain
  // in the emails table while their search rows go.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id IN ('m-1', 'm-2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id IN ('m-1', 'm-2')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder_id = 'f-inbox' AND include_in_rag = 1"), 0);
  for (const auto& hit : call("email_rag_search", {{"query", "excursión al museo de ciencias"}}).value)
    EXPECT_NE(hit["folder_id"], "f-inbox");
  EXPECT_EQ(call("email_fts_search", {{"query", "museo"}}).value, json::array());
  // The same query found m-2 through its vectors before the switch, so its absence now comes from
  // the removed rows.
  const auto left = by_vectors("excursión al museo de ciencias");
  EXPECT_FALSE(left.count("m-1") || left.count("m-2"));
  // The sent mail keeps its rows and is still found.
  EXPECT_TRUE(by_vectors("el acta del claustro con los acuerdos sobre el calendario de exámenes").count("m-3"));
  // Deletes answer the rows a mail had; regeneration puts back what RAG allows.
  EXPECT_EQ(call("email_delete_single_embeddings", {{"messageId", "m-none"}}).value, 0);
  // Here the answer is 1 because m-3, the one sent mail, had a single row; a mail that does not
  // exist answers 0, not an error.
  EXPECT_EQ(call("email_delete_folder_embeddings", {{"folderId", "f-sent"}}).value, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id = 'm-3'"), 0);
  // m-3 was just deleted and m-4 still had its row. Both are built again, and the inbox stays out
  // because its RAG flag is off.
  EXPECT_EQ(call("email_regenerate_all_embeddings", json::object()).value, 2);  // sent and drafts, not the inbox
  EXPECT_EQ(call("email_generate_single_embeddings", {{"messageId", "m-none"}}).value, "Email not found");
  // The deletes and the rebuild leave the full-text rows in step with the chunks.
  EXPECT_EQ(call("email_rebuild_fts", json::object()).value,
            count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Email'"));
}

TEST_F(EmailTest, GraphSearchParamsBecomeTheirRequests) {
  // Answers like a service holding 120 results: no total together with $search, and a next link on
  // each page except the one at $skip 100. The link's text is not a usable address; only its
  // presence matters here.
  graph_.set_handler("GET", graph_path("/me/messages"), [](const GraphRequest& r) {
    json body = {{"value", json::array({{{"id", "s-1"}, {"subject", "Resultado"}}})}};
    if (!r.query.count("$search")) body["@odata.count"] = 120;
    if (r.query.count("$skip") == 0 || r.query.at("$skip") != "100") body["@odata.nextLink"] = "next";
    return FakeHttpResponse::json(200, body.dump());
  });
  struct Case {
    json args;
    // Compared in full, so a parameter too many fails as well. The cases that start at 0 expect no
    // $skip in the request.
    std::map<std::string, std::string> query;  // the request's parameters besides $select
    // The starting skip plus the page size while there is a next link: 0 + 50 = 50, then 50 + 50 =
    // 100. It is null for the page at 100, which has no link.
    json next_skip;
  };
  const json no_flags = {{"unread_only", false}, {"has_attachments", false}};
  // Both flags have to be present in params, so each case starts from them; the refused input
  // further down leaves unread_only out.
  const auto params = [&](json extra) {
    json p = no_flags;
    p.update(extra);
    return p;
  };
  // Words alone become a quoted $search. Words with a filter become the $filter alone, and a
  // maxResults of 100 is held to 50. Date bounds cover whole days: 15:30 on 1 May starts at
  // midnight, and "2024-05-31" ends before 1 June. Several senders are joined with "or". A lone
  // "*" between blanks counts as no words.
  const std::vector<Case> cases = {
      {{{"params", params({{"query", "claustro"}})}, {"skip", 0}},
       {{"$search", "\"claustro\""}, {"$top", "50"}},
       50},
      {{{"params", params({{"query", "claustro"}, {"unread_only", true}})}, {"skip", 50}, {"maxResults", 100}},
       {{"$filter", "isRead eq false"}, {"$top", "50"}, {"$skip", "50"}, {"$count", "true"},
        {"$orderby", "receivedDateTime desc"}},
       100},
      {{{"params", params({{"received_after", "2024-05-01T15:30:00Z"}, {"received_before", "2024-05-31"}})},
        {"skip", 0},
        {"maxResults", 10}},
       {{"$filter", "receivedDateTime ge 2024-05-01T00:00:00Z and receivedDateTime lt 2024-06-01T00:00:00Z"},
        {"$top", "10"},
        {"$count", "true"},
        {"$orderby", "receivedDateTime desc"}},
       10},
      {{{"params", params({{"from", "usuaria.dos@edu.example, usuario.tres@example.org"}})}, {"skip", 100}},
       {{"$filter",
         "(from/emailAddress/address eq 'usuaria.dos@edu.example' or from/emailAddress/address eq "
         "'usuario.tres@example.org')"},
        {"$top", "50"},
        {"$skip", "100"},
        {"$count", "true"},
        {"$orderby", "receivedDateTime desc"}},
       nullptr},
      {{{"params", params({{"query", " * "}})}, {"skip", 0}, {"maxResults", 5}},
       {{"$top", "5"}, {"$count", "true"}, {"$orderby", "receivedDateTime desc"}},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Cleared for each case, so the single request counted below is the one this case made.
    graph_.clear_requests();
    auto a = call("email_search_paginated", c.args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(json::parse(a.value["next_skip"].dump()), c.next_skip);
    EXPECT_EQ(a.value["emails"][0]["message_id"], "s-1");
    // s-1 exists only on the service, so there is no local row that could have embeddings.
    EXPECT_EQ(a.value["emails"][0]["has_embeddings"], false);
    auto requests = graph_.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto query = requests[0].query;
    // The selected fields are left out of the comparison, so the cases need no change when the
    // field list grows.
    query.erase("$select");
    EXPECT_EQ(query, c.query);
    // The header is expected on the requests that filter, count or sort, and not on the ones with
    // $search.
    EXPECT_EQ(requests[0].header("ConsistencyLevel").has_value(), !c.query.count("$search"));
  }

  // Bad input is refused before any request.
  graph_.clear_requests();
  // Refused because params lacks unread_only; the next two are refused for a negative skip and a
  // negative maxResults.
  EXPECT_FALSE(call("email_search_paginated", {{"params", {{"query", "x"}, {"has_attachments", false}}}, {"skip", 0}}).ok);
  auto negative = call("email_search_paginated", {{"params", no_flags}, {"skip", -1}});
  EXPECT_FALSE(negative.ok);
  EXPECT_FALSE(call("email_get_folder_messages", {{"folderId", "f"}, {"maxResults", -5}}).ok);
  EXPECT_TRUE(graph_.requests().empty());

  auto simple = call("email_search", {{"query", "claustro"}});
  ASSERT_TRUE(simple.ok) << simple.value.dump();
  // Null although the fake sent a next link: the simple search offers no further page. It asks for
  // 25 mails where the paginated one asks for 50.
  EXPECT_TRUE(simple.value["next_skip"].is_null());
  EXPECT_EQ(graph_.requests().back().query.at("$top"), "25");
}

TEST_F(EmailTest, BrowsingListsFoldersPagesAndWholeMessages) {
  fill_mailbox();
  auto info = call("email_get_mailbox_info", json::object());
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value["email"], "usuaria.uno@edu.example");
  // 50 folders on the page, the hidden one left out, well-known kinds first.
  ASSERT_EQ(info.value["folders"].size(), 49u);
  EXPECT_EQ(info.value["folders"][0]["name"], "Inbox");
  EXPECT_EQ(info.value["folders"][1]["folder_type"], "sent");
  // Reading the folders again gives the same list in the same order.
  EXPECT_EQ(call("email_refresh_folders", json::object()).value, info.value);

  auto page = call("email_get_folder_messages", {{"folderId", "f-inbox"}, {"maxResults", 2}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  // Three, with the mail of 400 days ago: browsing asks the service directly and no history window
  // applies.
  EXPECT_EQ(page.value["total_count"], 3);
  EXPECT_EQ(page.value["has_more"], true);
  // The two mails shown, counted from a start of 0.
  EXPECT_EQ(page.value["next_skip"], 2);
  EXPECT_EQ(page.value["emails"][0]["is_read"], false);

  auto content = call("email_get_content", {{"messageId", "m-1"}});
  ASSERT_TRUE(content.ok) << content.value.dump();
  EXPECT_EQ(content.value["to_recipients"],
            json::array({"usuaria.uno@edu.example", "Usuario Tres <usuario.tres@example.org>"}));
  EXPECT_EQ(content.value["body_content_type"], "html");
  EXPECT_EQ(call("email_get_web_link", {{"messageId", "m-1"}}).value, "https://correo.edu.example/m");

  auto failing = call("email_get_folder_messages", {{"folderId", "no-such"}});
  EXPECT_FALSE(failing.ok);
  // A failure of the service gets this prefix, while the signed-out answer below must not contain
  // "Error" at all.
  EXPECT_EQ(failing.value.get<std::string>().rfind("Error al cargar mensajes: ", 0), 0u);
  tokens_->invalidate();
  auto signed_out = call("email_get_mailbox_info", json::object());
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.value.get<std::string>().find("Error"), std::string::npos);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(EmailTest, OnlyAnHttpsLinkReachesTheOpener) {
  const fs::path bin = dir_.path() / "bin", record = dir_.path() / "opened.txt";
  // Stands in for the desktop's opener: it appends each argument on its own line to the record, so
  // the file shows exactly which links were passed and in what order.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  // Has to be executable, or the search through PATH would pass over it.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The test's folder comes first so that its xdg-open is the one found; the old PATH stays behind
  // it for other programs.
  velmor::testing::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));

  // Refusals first, the accepted link last: a refused link that reached the
  // opener would have started it a whole command earlier, so its line would
  // be the first one in the record.
  const std::vector<std::pair<std::string, velmor::store::Value>> links = {
      {"http", std::string("http://correo.edu.example/m/2")},
      {"empty", std::string("")},
      {"file", std::string("file:///etc/passwd")},
      {"null", velmor::store::Value()},
      {"https", std::string("https://correo.edu.example/m/1")}};
  // The label of each case is also its message id, which lets the next loop find the row again.
  for (const auto& [id, link] : links)
    ASSERT_TRUE(store_->execute("INSERT INTO emails (message_id, received_datetime, web_link) VALUES (?, ?, ?)",
                                {id, days_ago(1), link})
                    .ok());
  for (const auto& [id, link] : links) {
    SCOPED_TRACE(id);
    // The command takes the table's numeric id, not the message id, so it is looked up first.
    const std::int64_t rowid = count("SELECT id FROM emails WHERE message_id = '" + id + "'");
    auto a = call("email_open_message", {{"numericId", rowid}});
    if (id == "https") {
      EXPECT_TRUE(a.ok) << a.value.dump();
    } else {
      EXPECT_FALSE(a.ok);
      // The http, empty, file and null links all get the same answer.
      EXPECT_EQ(a.value, "Email does not have a web link");
    }
  }
  auto missing = call("email_open_message", {{"numericId", 999}});
  EXPECT_EQ(missing.value, "Email not found");
  std::vector<std::string> opened;
  // The opener runs as a process of its own and may write after the command has answered, so the
  // record is read up to 100 times with 20 ms between, two seconds in all, until it has a line.
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) opened.push_back(l);
  }
  // The whole record is compared: one line, and it is the https link.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://correo.edu.example/m/1"}));
}

// The mail tools answer from what a sync started by the model stored.
TEST_F(EmailTest, TheMailToolsAnswerFromASyncTheModelStarted) {
  load_model();
  fill_mailbox();
  auto tools_state = std::make_shared<velmor::mcp_servers::integrations::IntegrationsServer>();
  // The tools read the same database that the application's sync writes, which is what lets the
  // searches below see the synced mail.
  tools_state->store = store_;
  tools_state->sync = std::make_shared<velmor::mcp_servers::integrations::SyncSlot>();
  // Ties the tool's sync to this application; without it sync_integration would have no sync to
  // start.
  tools_state->sync->install(velmor::setup::make_sync_trigger(app_));
  auto tools = velmor::mcp_servers::integrations::make_integrations_server(tools_state);
  // The tools answer with text, so each answer is parsed before its fields are checked.
  auto tool = [&](const std::string& name, const json& args) {
    return json::parse(tools->call_tool(name, args, velmor::core::CancellationToken::none()));
  };

  json synced = tool("sync_integration", {{"integration", "Email"}});
  ASSERT_FALSE(synced.contains("error")) << synced.dump();
  EXPECT_EQ(synced["integration"], "email");
  // At least m-1, m-2 and m-3, the recent mail of the two folders that are on by default.
  EXPECT_GE(synced["items_synced"].get<int>(), 3);
  EXPECT_GE(synced["items_embedded"].get<int>(), 1);

  json found = tool("search_emails", {{"sender", "usuaria.dos"}});
  ASSERT_FALSE(found.contains("error")) << found.dump();
  ASSERT_GE(found["count"].get<int>(), 3);
  EXPECT_EQ(found["emails"][0]["from"], "Usuaria Dos <usuaria.dos@edu.example>");
  json ids = json::array();
  std::string subject;
  for (const auto& e : found["emails"]) {
    // The search gives the ids as numbers and the content tool is given them as text. The first
    // subject is kept for the citation check below.
    ids.push_back(std::to_string(e["email_id"].get<std::int64_t>()));
    if (ids.size() == 1) subject = e["subject"];
  }
  json content = tool("get_email_content", {{"email_ids", ids}});
  ASSERT_FALSE(content.contains("error")) << content.dump();
  // One call gives the content of at most five mails, however many ids it receives.
  EXPECT_EQ(content["count"], std::min<std::size_t>(ids.size(), 5));
  // An id of 7 with the subject "Horario de tutorías" is cited as "[EMAIL:7|Horario de tutorías]".
  // This relies on the content coming back in the order of the ids.
  EXPECT_EQ(content["emails"][0]["citation"], "[EMAIL:" + ids[0].get<std::string>() + "|" + subject + "]");
  EXPECT_FALSE(content["emails"][0]["body"].get<std::string>().empty());
}

// A mailbox for the rounds that compare the copy with the service: the four
// well-known folders (archive chosen too), a hidden folder, mail read and
// unread.
class EmailMirrorTest : public EmailTest {
 protected:
  // Has to agree with the configuration set in fill(): inbox and sent are on by default and the
  // archive is switched on there. Drafts and the hidden folder stay out.
  const std::set<std::string> chosen_ = {"f-inbox", "f-sent", "f-archive"};

  void fill() {
    // A failed ASSERT ends only this helper; the test that called it goes on.
    ASSERT_TRUE(call("email_update_sync_config", {{"config", {{"history_days", 30}, {"include_archive", true}}}}).ok);
    mailbox_.add_folder("f-inbox", "Bandeja de entrada");
    mailbox_.add_folder("f-sent", "Elementos enviados");
    mailbox_.add_folder("f-drafts", "Borradores");
    mailbox_.add_folder("f-archive", "Archivo");
    mailbox_.add_folder("f-history", "Historial de conversaciones", true);
    mailbox_.add_message("f-inbox", "m-1", "Horario de tutorias", days_ago(1),
                         "Las tutorias de matematicas pasan al jueves por la tarde.");
    mailbox_.add_message("f-inbox", "m-2", "Excursion al museo", days_ago(2),
                         "La excursion al museo de ciencias sale a las nueve.");
    mailbox_.add_message("f-inbox", "m-3", "Reunion de ciclo", days_ago(3),
                         "La reunion de ciclo es el martes en la sala de profesores.");
    mailbox_.add_message("f-sent", "m-4", "Acta del claustro", days_ago(2),
                         "Adjunto el acta del claustro con los acuerdos del curso.");
    mailbox_.add_message("f-drafts", "m-5", "Borrador", days_ago(1), "Un borrador sin terminar de la circular.");
    mailbox_.add_message("f-archive", "m-6", "Curso pasado", days_ago(4), "Un correo archivado del curso pasado.");
    mailbox_.add_message("f-history", "m-7", "Conversacion", days_ago(1), "Una conversacion de una carpeta oculta.");
    // One mail starts out read, so the first comparison covers both values of the flag and
    // change_round() can turn one each way.
    mailbox_.set_read("m-2", true);
  }

  // The copy as "id|folder|read|subject", in the order of the fake's state.
  Strings stored() {
    // is_read is cast to text, giving "0" or "1" as in the mailbox's state().
    Strings out = column(
        "SELECT message_id || '|' || folder_id || '|' || CAST(is_read AS TEXT) || '|' || subject FROM emails");
    std::sort(out.begin(), out.end());
    return out;
  }

  // The whole messages fetched since the requests were cleared; each asks its fields.
  std::size_t message_fetches() {
    // Counts only paths of three parts such as me/messages/m-1; folder listings start with
    // me/mailFolders and are passed over. It also checks that each fetch asks for isRead, without
    // which the copy could not follow the flag.
    std::size_t n = 0;
    for (const auto& r : graph_.requests()) {
      if (r.segments.size() != 3 || r.segments[0] != "me" || r.segments[1] != "messages") continue;
      ++n;
      EXPECT_NE(r.query.count("$select") ? r.query.at("$select").find("isRead") : std::string::npos,
                std::string::npos)
          << r.target;
    }
    return n;
  }

  // First sync, then on the service: read and unread flags, an edit, a
  // move (a new id in the archive), a deletion and a new mail; sync again,
  // and once more with nothing changed.
  void change_round(const std::function<void()>& sync) {
    // The sync is passed in, so the view's command and the pipeline's run face the same changes
    // and the same expectations.
    load_model();
    fill();
    sync();
    EXPECT_EQ(stored(), mailbox_.state(chosen_));
    // m-1, m-2 and m-3 from the inbox, m-4 from sent and m-6 from the archive.
    EXPECT_EQ(stored().size(), 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM email_folders WHERE id = 'f-history'"), 0) << "hidden folders stay out";
    EXPECT_EQ(column("SELECT id FROM email_folders WHERE sync_enabled = 1 ORDER BY id"),
              (Strings{"f-archive", "f-inbox", "f-sent"}));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'Email'"), 5);
    EXPECT_EQ(message_fetches(), 5u);

    // From here on only the second sync's requests are counted.
    graph_.clear_requests();
    mailbox_.set_read("m-1", true);
    mailbox_.set_read("m-2", false);
    mailbox_.edit("m-3", "Reunion de ciclo: cambio de aula", "La reunion de ciclo pasa al aula de musica.");
    const std::string moved = mailbox_.move("m-4", "f-archive");
    mailbox_.remove_message("f-archive", "m-6");
    mailbox_.add_message("f-inbox", "m-8", "Nuevo aviso", days_ago(0), "Un aviso nuevo de la secretaria del centro.");
    sync();
    EXPECT_EQ(stored(), mailbox_.state(chosen_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE message_id = '" + moved + "' AND folder_id = 'f-archive'"), 1);
    // m-1 and m-2 for their flags, m-3 for the edit, m-4 under its new id, and m-8. The deleted
    // m-6 needs no fetch.
    EXPECT_EQ(message_fetches(), 5u) << "only the changed, moved and new mail is fetched";
    // A moved mail has a new id, so the rows under the old one have to go just as those of a
    // deleted mail do.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id IN ('m-4', 'm-6')"), 0);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT content_id) FROM unified_embeddings WHERE source_type = 'Email'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id IN ('m-8', '" + moved + "')"), 2);
    // The new body has to be in the index; a sync that updated only the stored mail would leave
    // the old text to be found.
    EXPECT_GE(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'm-3' AND chunk_text LIKE "
                    "'%aula de musica%'"),
              1);

    graph_.clear_requests();
    sync();
    EXPECT_EQ(stored(), mailbox_.state(chosen_));
    // The listing alone has to show that nothing changed, so no mail is fetched whole a second
    // time.
    EXPECT_EQ(message_fetches(), 0u);
  }
};

TEST_F(EmailMirrorTest, TheViewsSyncLeavesTheCopyAsTheServiceHasIt) {
  // An ASSERT that fails in here leaves only this function; change_round() goes on, and its
  // comparisons then show what the sync left undone.
  change_round([&] {
    auto answer = call("email_sync_all", json::object());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  });
}

TEST_F(EmailMirrorTest, ThePipelinesRunLeavesTheCopyAsTheServiceHasIt) {
  // The same round through the pipeline, whose run also embeds the mail it stores.
  change_round([&] {
    auto run = run_mail();
    ASSERT_TRUE(run.ok())
        << run.error().message();
  });
}

TEST_F(EmailMirrorTest, TheViewsFolderSwitchIsTheSettingsSwitch) {
  fill();
  ASSERT_TRUE(call("email_sync_all", json::object()).ok);
  const auto switches = [&] { return column("SELECT id || ':' || CAST(sync_enabled AS TEXT) FROM email_folders ORDER BY id"); };
  // The drafts folder is recorded with its switch off although none of its mail was read; the
  // hidden folder gets no row.
  EXPECT_EQ(switches(), (Strings{"f-archive:1", "f-drafts:0", "f-inbox:1", "f-sent:1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE folder_id = 'f-drafts'"), 0);

  // Switched off in the view: Settings follows, and the next sync keeps it off.
  ASSERT_TRUE(call("email_set_folder_sync", {{"folderId", "f-archive"}, {"syncEnabled", false}, {"includeInRag", true}}).ok);
  // The view's switch and the setting are one choice, so the change made in the view is read back
  // here.
  EXPECT_EQ(call("email_get_sync_config", json::object()).value["include_archive"], false);
  // Arrives while the archive is off, so it shows whether the next sync still reads that folder.
  mailbox_.add_message("f-archive", "m-9", "Otro archivado", days_ago(1), "Otro correo archivado del curso pasado.");
  // Switched on in Settings: the view shows it on after the next sync, which reads it.
  ASSERT_TRUE(call("email_update_sync_config", {{"config", {{"history_days", 30}, {"include_drafts", true}}}}).ok);
  ASSERT_TRUE(call("email_sync_all", json::object()).ok);
  EXPECT_EQ(switches(), (Strings{"f-archive:0", "f-drafts:1", "f-inbox:1", "f-sent:1"}));
  // m-5 comes in with the drafts. m-6 stays from the first sync, since switching a folder off does
  // not delete its mail, and m-9 was never read.
  EXPECT_EQ(column("SELECT message_id FROM emails WHERE folder_id IN ('f-drafts', 'f-archive') ORDER BY message_id"),
            (Strings{"m-5", "m-6"}));
}

TEST_F(EmailMirrorTest, AMailGoneSinceTheListingIsPassedOverAndOneThatFailsFailsItsFolder) {
  fill();
  // The folder listing still names m-1 and only the fetch of the mail itself answers 404, as when
  // it is deleted between the two requests.
  graph_.fail_path("GET", {"me", "messages", "m-1"}, FakeHttpResponse::json(404, R"({"error":{"code":"ErrorItemNotFound"}})"));
  auto first = call("email_sync_all", json::object());
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The five mails of the chosen folders without m-1.
  EXPECT_EQ(first.value, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE message_id = 'm-1'"), 0);

  // m-1 was not stored, so the second sync tries it again and now meets a server error, which is
  // no proof that the mail is gone.
  graph_.fail_path("GET", {"me", "messages", "m-1"}, FakeGraph::server_error());
  auto second = call("email_sync_all", json::object());
  EXPECT_FALSE(second.ok);
  // Zero, because the other four mails were stored by the first sync and have not changed.
  EXPECT_EQ(second.value,
            "No se pudo sincronizar la carpeta \"Bandeja de entrada\": el servicio respondió 500. "
            "0 correos sincronizados");
  EXPECT_EQ(count("SELECT COUNT(*) FROM emails WHERE message_id = 'm-1'"), 0);
}

TEST_F(EmailMirrorTest, FailedFoldersAreNamedWithTheirCauseAndNothingOfThemCountsOrGoes) {
  fill();
  ASSERT_TRUE(call("email_sync_all", json::object()).ok);
  const Strings before = stored();
  // A listing that succeeded would take m-1 out of the copy, so the unchanged copy below shows
  // that a failed one does not.
  mailbox_.remove_message("f-inbox", "m-1");
  const auto messages = [](const char* folder) { return velmor::testing::GraphPath{"me", "mailFolders", folder, "messages"}; };
  // Status 200 with JSON that breaks off in the middle: the answer is damaged although the request
  // succeeded.
  graph_.fail_path("GET", messages("f-inbox"), FakeHttpResponse::json(200, R"({"value":[{"id":"m-1","subj)"), 10);
  graph_.fail_path("GET", messages("f-sent"), FakeGraph::server_error(), 10);
  graph_.fail_path("GET", messages("f-archive"), FakeGraph::dropped(), 10);
  // The drafts, chosen now, were removed on the service after the folder list was read.
  ASSERT_TRUE(call("email_update_sync_config",
                   {{"config", {{"history_days", 30}, {"include_archive", true}, {"include_drafts", true}}}})
                  .ok);
  graph_.fail_path("GET", messages("f-drafts"),
                   FakeHttpResponse::json(404, R"({"error":{"code":"ErrorItemNotFound"}})"), 10);
  auto answer = call("email_sync_all", json::object());
  EXPECT_FALSE(answer.ok);
  // The first folder that failed comes with its cause after a colon; the others follow in the
  // order the service lists them, each with its cause in brackets.
  const std::string text =
      "No se pudo sincronizar la carpeta \"Bandeja de entrada\": respuesta dañada; tampoco las carpetas: "
      "\"Elementos enviados\" (el servicio respondió 500), \"Borradores\" (el servicio respondió "
      "404), \"Archivo\" (sin conexión). 0 correos sincronizados";
  EXPECT_EQ(answer.value, text);
  EXPECT_EQ(stored(), before) << "nothing is taken out of a folder that failed";
  bool failed = false;
  for (const auto& task : app_state_->tasks->get_all_tasks())
    if (task.error == text) failed = true;
  EXPECT_TRUE(failed) << "the task that the bell and the progress panel show fails with the same words";
}

TEST_F(EmailMirrorTest, ThePipelinesRunNamesWhatFailedWithItsCauseAndKeepsItsCopy) {
  load_model();
  fill();
  ASSERT_TRUE(run_mail().ok());
  const Strings before = stored();
  mailbox_.remove_message("f-inbox", "m-1");
  // Its folder lists correctly and only the fetch of this mail fails, so the run has to report a
  // single mail besides the two folders.
  mailbox_.add_message("f-sent", "m-9", "Aviso de evaluacion", days_ago(0), "Las notas se publican el viernes.");
  const auto messages = [](const char* folder) { return velmor::testing::GraphPath{"me", "mailFolders", folder, "messages"}; };
  graph_.fail_path("GET", messages("f-inbox"), FakeHttpResponse::json(200, R"({"value":[{"id":"m-1","subj)"), 10);
  graph_.fail_path("GET", messages("f-archive"), FakeGraph::dropped(), 10);
  graph_.fail_path("GET", {"me", "messages", "m-9"}, FakeGraph::server_error(), 10);
  auto run = run_mail();
  // The run itself counts as finished; what went wrong is carried in its errors.
  ASSERT_TRUE(run.ok())
      << run.error().message();
  const auto& result = run.value();
  // The window shows the first of these; each names the part and its cause.
  EXPECT_EQ(result.errors, (Strings{"Carpeta «Bandeja de entrada»: respuesta dañada", "Carpeta «Archivo»: sin conexión",
                                    "Correo «Aviso de evaluacion» de la carpeta «Elementos enviados»: el servicio "
                                    "respondió 500"}));
  // Two folders and one mail.
  EXPECT_EQ(result.items_failed, 3u);
  EXPECT_EQ(result.items_synced, 0u) << "nothing that failed counts as synced";
  EXPECT_EQ(result.items_deleted, 0u);
  // Besides m-1 staying, this shows that m-9 left no half-written row behind.
  EXPECT_EQ(stored(), before) << "nothing is taken out of a folder that failed";
}

}  // namespace
