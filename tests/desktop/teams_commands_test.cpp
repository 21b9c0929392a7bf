// The Teams source end to end: pipeline runs against the fake Graph, the
// Teams commands through the dispatcher on a real database, the searches
// and embeddings with the small model, photos under a fake clock.

#include "chat/citation_url.h"
#include "commands/commands.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "embeddings/embedding_generator.h"
#include "ipc/dispatcher.h"
#include "search/hybrid_search.h"
#include "search/teams_search.h"
#include "store/schema.h"
#include "support/fake_clock.h"
#include "support/fake_graph.h"
#include "sync_v2/teams/provider.h"

#include "mcp_servers/internal/integrations/integrations_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

namespace {

namespace ipc = velmor::ipc;
using nlohmann::json;
using velmor::testing::FakeGraph;
using velmor::testing::FakeHttpResponse;
using velmor::testing::graph_path;

// Counts back from the real clock, not from clock_, so the dates built here keep their age on
// whatever day the test runs; with fixed dates, messages meant to be inside the 15-day window
// would drop out of it.
std::string ago(std::chrono::seconds s) {
  return velmor::core::format_rfc3339(velmor::core::Instant::now() - s, velmor::core::FractionDigits::Auto, true);
}
std::string days_ago(int d) { return ago(std::chrono::hours(24) * d); }

// Builds one message as Graph lists it. Without modified, the change date equals the creation
// date, as for a message never edited; passing a later one is how the tests make an edit. Without
// a sender, "user" is null and an application is named instead.
json message(const std::string& id, const std::string& html, const std::optional<std::string>& sender,
             const std::string& created, std::optional<std::string> modified = std::nullopt) {
  json m = {{"id", id},
            {"body", {{"contentType", "html"}, {"content", html}}},
            {"createdDateTime", created},
            {"lastModifiedDateTime", modified.value_or(created)},
            {"webUrl", "https://teams.edu.example/m/" + id}};
  if (sender)
    m["from"] = {{"user", {{"id", "u-" + *sender}, {"displayName", *sender}}}};
  else  // a bot: no user sender
    m["from"] = {{"user", nullptr}, {"application", {{"displayName", "Recordatorios"}}}};
  return m;
}

// Puts the Teams provider and commands on the pipeline fixture, with graph_ as the service they
// talk to. A test changes what graph_ serves or writes rows to the store, sends a command through
// dispatcher_ with ok() or error(), then reads the tables with count() or the requests graph_
// received. Tests that embed messages call load_model() first.
class TeamsCommandsTest : public velmor::testing::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    velmor::commands::register_pipeline_commands(registry_);
    velmor::commands::register_teams_commands(registry_, clock_);
    app_state_->graph_base = graph_.base();
    pipeline_->providers->add(velmor::pipeline::IntegrationType::Teams, velmor::sync_v2::teams::provider_factory());
    graph_.accept_token("graph-token");
    sign_in();

    // The clock is read once, so the two dates are exactly 30 minutes apart, which puts m1 and m1b
    // in one conversation thread. Both lie about 48 hours back, well inside 15 days.
    const auto base = velmor::core::Instant::now() - std::chrono::hours(48);
    t0_ = velmor::core::format_rfc3339(base, velmor::core::FractionDigits::Auto, true);
    const std::string half_hour_later =
        velmor::core::format_rfc3339(base + std::chrono::minutes(30), velmor::core::FractionDigits::Auto, true);
    graph_.set_collection(graph_path("/me/chats"),
                          {{{"id", "chat1"}, {"chatType", "group"}, {"topic", "Proyecto Faro"},
                            {"webUrl", "https://teams.edu.example/c/chat1"}, {"createdDateTime", days_ago(30)},
                            {"lastUpdatedDateTime", t0_}},
                           {{"id", "chat2"}, {"chatType", "oneOnOne"}, {"createdDateTime", days_ago(30)},
                            {"lastUpdatedDateTime", t0_}}});
    graph_.set_collection(graph_path("/me/chats/chat1/members"),
                          {{{"id", "mb1"}, {"userId", "u-Ana"}, {"displayName", "Ana Ruiz"}, {"email", "ana@edu.example"}},
                           {{"id", "mb2"}, {"userId", "u-x"}}});
    graph_.set_collection(graph_path("/me/chats/chat2/members"), {{{"userId", "u-Luis"}, {"displayName", "Luis"}}});
    // Three of these five are kept: m1, m1b and the bot's m3. The list stays in a member so that a
    // test can replace one message and serve it again.
    chat1_ = {message("m1", "<p>El presupuesto del faro esta listo</p>", "Ana Ruiz", t0_),
              message("m1b", "<p>Y el acta de la reunion tambien</p>", "Luis", half_hour_later),
              message("m2", "<systemEventMessage/>", std::nullopt, t0_),
              message("m3", "<p>Recordatorio automatico del faro</p>", std::nullopt, t0_),
              message("m4", "   ", "Ana Ruiz", t0_)};
    graph_.set_collection(graph_path("/me/chats/chat1/messages"), chat1_);
    graph_.set_collection(graph_path("/me/chats/chat2/messages"),
                          {message("m5", "<p>Nos vemos en la biblioteca</p>", "Luis", t0_)});
    // The 1 is the page size, so the two teams come on two pages, and T2 with its channel is
    // reached only by following the paging.
    graph_.set_collection(graph_path("/me/joinedTeams"),
                          {{{"id", "T1"}, {"displayName", "Ingenieria"}}, {{"id", "T2"}, {"displayName", "Docencia"}}},
                          1);
    graph_.set_collection(graph_path("/teams/T1/channels"), {{{"id", "ch1"}, {"displayName", "General"}}});
    graph_.set_collection(graph_path("/teams/T2/channels"), {{{"id", "ch2"}, {"displayName", "Avisos"}}});
    graph_.set_collection(graph_path("/teams/T1/channels/ch1/messages"),
                          {message("c1", "<p>Calendario de laboratorio publicado</p>", "Marta", t0_),
                           // Created before the 15-day window, edited inside it: still out.
                           message("c-old", "<p>Mensaje antiguo del laboratorio</p>", "Marta", days_ago(40), t0_)});
    // With this bot message a run should store six: three of chat1, one of chat2 and one from each
    // channel.
    graph_.set_collection(graph_path("/teams/T2/channels/ch2/messages"),
                          {message("c2", "<p>Aviso automatico de examenes</p>", std::nullopt, t0_)});
  }

  // Builds the search over the same store and the embeddings manager that app_state_ holds at the
  // time of the call, so queries and messages are embedded by one model. The tests call it right
  // after load_model().
  void use_hybrid_search() {
    velmor::embeddings::EmbeddingConfig config;
    config.manager = app_state_->embeddings;
    app_state_->hybrid_search = std::make_shared<velmor::search::HybridSearch>(
        *store_, std::make_shared<velmor::embeddings::LocalEmbeddingGenerator>(config), nullptr);
  }
  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }
  // Parsing the dumped answer gives a plain json, whose objects compare without regard to key
  // order. The check is an EXPECT, so a refused command still returns its error value and the test
  // goes on; the first failure in the output is the one to look at.
  json ok(const std::string& name, json args = json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return json::parse(a.value.dump());
  }
  // The counterpart of ok() for refused commands: a string comes back without JSON quotes, so it
  // compares directly with the expected sentence; another kind of value comes back as its JSON
  // text.
  std::string error(const std::string& name, json args = json::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // The number that citations and the numericId arguments use is the table's rowid. The id is
  // pasted into the SQL text, so it must not contain a single quote.
  std::int64_t rowid(const std::string& id) {
    return count(fmt::format("SELECT rowid FROM teams_messages WHERE id = '{}'", id));
  }
  // Counts chunks, not messages: a long body gives several rows under one content_id.
  std::int64_t index_rows(const std::string& id) {
    return count(fmt::format(
        "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'TeamsMessage' AND content_id = '{}'", id));
  }
  // Counts the recorded requests by the first part of their path, "users" for the photos. The
  // emptiness test has to stand before segments[0].
  std::size_t requests_to(const std::string& first_segment) {
    std::size_t n = 0;
    for (const auto& r : graph_.requests())
      if (!r.segments.empty() && r.segments[0] == first_segment) ++n;
    return n;
  }

  FakeGraph graph_;
  velmor::testing::FakeClock clock_;
  std::string t0_;
  std::vector<json> chat1_;
  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  // Built from registry_, app_.managed and pool_, so it is declared after them and destroyed
  // before registry_ and pool_. registry_ is still empty at this point; SetUp() fills it.
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// Three runs over one store: a first download, one after an edit in Teams and one with channels
// switched off. Each step relies on the rows the one before left behind.
TEST_F(TeamsCommandsTest, PipelineStoresTheMirrorRefreshesEditsAndDropsSwitchedOffChannels) {
  load_model();
  json run = ok("pipeline_start", {{"integration", "teams"}});
  EXPECT_TRUE(run["success"]) << run.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_chats"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_groups"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_channels"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_chat_members WHERE chat_id = 'chat1' AND display_name = 'Unknown'"), 1);
  // System events, blank bodies and the message created before the window are left out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 6);
  // A table key is the conversation's id, a slash and the Graph id. Nine messages were served and
  // one is missing for each rule: m2 is a system event, m4 is blank and c-old was created 40 days
  // ago, so 9 - 3 = 6.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id IN ('chat1/m2', 'chat1/m4', 'ch1/c-old')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat1/m3' AND from_user_name IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_type = 'channel' AND team_id = 'T1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE has_embeddings = 1"), 6);
  EXPECT_GE(index_rows("chat1/m1"), 1);

  // The chat request carries the window, its values encoded.
  bool saw_window = false;
  // query holds the decoded values and target the raw text, so looking for a space in target shows
  // that the values were encoded. The date is checked only up to "20", as the cutoff moves with
  // the clock. saw_window keeps the loop from passing when no such request was made.
  for (const auto& r : graph_.requests()) {
    if (r.segments != std::vector<std::string>{"me", "chats", "chat1", "messages"}) continue;
    EXPECT_EQ(r.query.at("$top"), "50");
    EXPECT_EQ(r.query.at("$orderby"), "lastModifiedDateTime desc");
    EXPECT_TRUE(r.query.at("$filter").starts_with("lastModifiedDateTime gt 20")) << r.query.at("$filter");
    EXPECT_EQ(r.target.find(' '), std::string::npos) << r.target;
    saw_window = true;
  }
  EXPECT_TRUE(saw_window);

  // An edit on Teams is downloaded and embedded again.
  chat1_[0] = message("m1", "<p>El presupuesto del faro cambia a marzo</p>", "Ana Ruiz", t0_, days_ago(1));
  // Only the modification date has moved, to 24 hours back against the stored 48. The creation
  // date is still t0_, so the message remains inside the window.
  graph_.set_collection(graph_path("/me/chats/chat1/messages"), chat1_);
  ok("pipeline_start", {{"integration", "teams"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat1/m1' AND body_content LIKE '%marzo%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'chat1/m1' AND chunk_text LIKE '%marzo%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat1/m1' AND has_embeddings = 1"), 1);

  // Channels off: their messages leave the tables and the index; chats stay.
  ok("teams_update_sync_config", {{"config", {{"include_channels", false}, {"history_days", 15}}}});
  ok("pipeline_start", {{"integration", "teams"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_type = 'channel'"), 0);
  // Counts can't be negative, so a sum of 0 means that both are 0.
  EXPECT_EQ(index_rows("ch1/c1") + index_rows("ch2/c2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_channels") + count("SELECT COUNT(*) FROM teams_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_type = 'chat'"), 4);
}

// Serves the id c1 both in chat2 and in channel ch1. With the Graph id alone as key the two would
// collide; with the conversation in front they are chat2/c1 and ch1/c1, each with its own body and
// index rows. The total is the usual six and this extra one.
TEST_F(TeamsCommandsTest, MessagesOfTwoConversationsWithOneIdAreTwoMessages) {
  load_model();
  // Graph message ids are unique only inside one chat or channel.
  graph_.set_collection(graph_path("/me/chats/chat2/messages"),
                        {message("m5", "<p>Nos vemos en la biblioteca</p>", "Luis", t0_),
                         message("c1", "<p>Un mensaje del chat con el id de otro canal</p>", "Luis", t0_)});
  ok("pipeline_start", {{"integration", "teams"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat2/c1' AND source_type = 'chat' "
                  "AND body_content LIKE '%otro canal%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'ch1/c1' AND source_type = 'channel' "
                  "AND body_content LIKE '%laboratorio%'"),
            1);
  EXPECT_GE(index_rows("chat2/c1"), 1);
  EXPECT_GE(index_rows("ch1/c1"), 1);
  // A second run knows both: nothing new, nothing doubled.
  ok("pipeline_start", {{"integration", "teams"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 7);
}

// Follows one message from the old key m1 to chat1/m1. create_schema carries out the re-key,
// called here on a store that already has rows; afterwards the search, the citation, the commands,
// a pipeline run and one more create_schema have to find the same row.
TEST_F(TeamsCommandsTest, MessagesStoredUnderTheirGraphIdAloneAreMigratedAndStayUsable) {
  load_model();
  use_hybrid_search();
  // Rows as the store wrote them before: the Graph id alone, indexed under it.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, topic) VALUES ('chat1', 'group', 'Proyecto Faro')")
                  .ok());
  ASSERT_TRUE(store_
                  ->execute("INSERT INTO teams_messages (id, source_type, source_id, from_user_name, body_content, "
                            "body_preview, created_date_time, last_modified_date_time, web_url) VALUES "
                            "('m1', 'chat', 'chat1', 'Ana Ruiz', '<p>El presupuesto del faro esta listo</p>', "
                            "'El presupuesto del faro esta listo', ?, ?, 'https://teams.edu.example/m/m1')",
                            {t0_, t0_})
                  .ok());
  ok("teams_generate_chat_embeddings", {{"chatId", "chat1"}});
  ASSERT_GE(index_rows("m1"), 1);
  const std::int64_t chunks = index_rows("m1");
  // Citations carry this number, so the migration has to keep it: a message deleted and inserted
  // again could get another rowid, and links already given out would miss it.
  const std::int64_t numeric = rowid("m1");

  ASSERT_TRUE(velmor::store::create_schema(*store_).ok());
  EXPECT_EQ(rowid("chat1/m1"), numeric);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'm1'"), 0);
  EXPECT_EQ(index_rows("m1"), 0);
  // The same number of chunks shows that the index rows moved to the new key, with none lost or
  // doubled; the full-text table is checked the same way.
  EXPECT_EQ(index_rows("chat1/m1"), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id = 'chat1/m1'"), chunks);

  // Search, citation and the message commands read the migrated row.
  json fts = ok("teams_fts_search", {{"query", "presupuesto faro"}});
  ASSERT_EQ(fts.size(), 1u) << fts.dump();
  EXPECT_EQ(fts[0]["message_id"], "chat1/m1");
  // The citation is looked up by the rowid, given as text, and resolves to the web_url stored with
  // the message.
  auto link = velmor::chat::resolve_citation_url(*store_, "teams", std::to_string(numeric), "https://teams.edu.example");
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(*link, "https://teams.edu.example/m/m1");
  EXPECT_NE(ok("teams_get_message_content", {{"messageId", "chat1/m1"}}).get<std::string>().find("presupuesto"),
            std::string::npos);

  // The next run knows the migrated message; a second migration changes nothing.
  ok("pipeline_start", {{"integration", "teams"}});
  // The pattern ends in /m1, so chat1/m1b does not match it. A count of 1 shows that the run
  // recognised the row and did not store the message twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_id = 'chat1' AND id LIKE '%/m1'"), 1);
  EXPECT_EQ(rowid("chat1/m1"), numeric);
  ASSERT_TRUE(velmor::store::create_schema(*store_).ok());
  EXPECT_EQ(rowid("chat1/m1"), numeric);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE instr(id, '/') = 0"), 0);
}

// An older program run again after the re-key stores each message once more
// under its Graph id alone, beside the re-keyed row, and indexes it. The
// next start merges each pair: the newer content stays under the new key,
// with its index rows, and every message is there once.
TEST_F(TeamsCommandsTest, AnOlderProgramRunAfterTheReKeyDoesNotLockTheNextStartOut) {
  load_model();
  use_hybrid_search();
  // Kept in a variable because a query near the end compares the stored date with exactly this
  // text. One hour back is newer than t0_ at 48 hours, so the edited m1 has to win the merge.
  const std::string t1 = velmor::core::format_rfc3339(velmor::core::Instant::now() - std::chrono::hours(1),
                                                       velmor::core::FractionDigits::Auto, true);
  // What the older program writes: a message under its Graph id alone.
  const auto old_program_stores = [&](const char* id, const char* body, const std::string& modified) {
    // An ASSERT inside a lambda only leaves the lambda, so a failed insert does not stop the test
    // here; the ASSERTs on the row counts further down do.
    ASSERT_TRUE(store_
                    ->execute("INSERT INTO teams_messages (id, source_type, source_id, from_user_name, body_content, "
                              "body_preview, created_date_time, last_modified_date_time, web_url) VALUES "
                              "(?, 'chat', 'chat1', 'Ana Ruiz', ?, ?, ?, ?, ?)",
                              {id, std::string("<p>") + body + "</p>", body, t0_, modified,
                               std::string("https://teams.example.edu/m/") + id})
                    .ok());
  };
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, topic) VALUES ('chat1', 'group', 'Proyecto Faro')")
                  .ok());
  old_program_stores("m1", "El presupuesto del faro esta listo", t0_);
  old_program_stores("m2", "La visita al faro es el martes", t0_);
  ok("teams_generate_chat_embeddings", {{"chatId", "chat1"}});
  // Today's program: the re-key.
  ASSERT_TRUE(velmor::store::create_schema(*store_).ok());
  // Remembered to show later that the merge keeps the re-keyed rows and not the bare ones. The two
  // ASSERTs matter for that: lookups that both found nothing would look equal.
  const std::int64_t m1_row = rowid("chat1/m1");
  const std::int64_t m2_row = rowid("chat1/m2");
  ASSERT_GT(m1_row, 0);
  ASSERT_GT(m2_row, 0);

  // The older program again: m1 edited since, m2 as it was; both indexed
  // under the old key.
  old_program_stores("m1", "El presupuesto del faro sube un diez por ciento", t1);
  old_program_stores("m2", "La visita al faro es el martes", t0_);
  ok("teams_generate_chat_embeddings", {{"chatId", "chat1"}});
  ASSERT_GE(index_rows("m1"), 1);
  ASSERT_GE(index_rows("m2"), 1);
  // Two re-keyed rows and two bare ones: the state that the next start has to merge.
  ASSERT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 4);

  // Today's program starts.
  auto migrated = velmor::store::create_schema(*store_);
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE instr(id, '/') = 0"), 0);
  EXPECT_EQ(rowid("chat1/m1"), m1_row);
  EXPECT_EQ(rowid("chat1/m2"), m2_row);
  // Body and date come from the bare row, while the rowid checked above belongs to the re-keyed
  // one: the newer content ends up in the row that was there first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat1/m1' AND body_content LIKE '%diez por ciento%' "
                  "AND last_modified_date_time = '" + t1 + "'"),
            1);
  EXPECT_EQ(index_rows("m1"), 0);
  EXPECT_EQ(index_rows("m2"), 0);
  for (const char* id : {"chat1/m1", "chat1/m2"}) {
    SCOPED_TRACE(id);
    // The full-text rows and the local_id column are both measured against this count. local_id
    // has to hold the rowid of the row that stays, since the older program's index rows were made
    // for a bare row that is gone by now.
    const std::int64_t chunks = index_rows(id);
    EXPECT_GE(chunks, 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id = '{}'", id)), chunks);
    // The index rows name the row that stays.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = '{}' AND local_id = {}",
                                id, rowid(id))),
              chunks);
  }
  // Equal to the full number of m1's chunks, so none with the former text is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'chat1/m1' AND chunk_text LIKE "
                  "'%diez por ciento%'"),
            index_rows("chat1/m1"));
  // No vector or full-text row is left without its chunk.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_vec_embeddings"), count("SELECT COUNT(*) FROM unified_embeddings"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts"), count("SELECT COUNT(*) FROM unified_embeddings"));
  // Equal totals could hide one orphan and one missing row. This looks for orphans one by one,
  // through the full-text table's rowid, which is the id of the chunk.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_chunks_fts f WHERE NOT EXISTS (SELECT 1 FROM unified_embeddings e "
                  "WHERE e.id = f.rowid)"),
            0);
  json fts = ok("teams_fts_search", {{"query", "diez por ciento"}});
  ASSERT_EQ(fts.size(), 1u) << fts.dump();
  EXPECT_EQ(fts[0]["message_id"], "chat1/m1");
  // A second start changes nothing.
  ASSERT_TRUE(velmor::store::create_schema(*store_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages"), 2);
}

// Goes through the searches in turn: the two commands, then the blocking functions of
// TeamsSearchService with and without a conversation filter, then the content of single messages.
// The long message comes late because its text also matches "presupuesto" and "faro" and could
// join the earlier hits.
TEST_F(TeamsCommandsTest, SearchesFindMessagesAndTheContentIsACitableBlock) {
  load_model();
  use_hybrid_search();
  ok("pipeline_start", {{"integration", "teams"}});

  // The bot message (no sender) is among the hits and fails nothing.
  json rag = ok("teams_rag_search", {{"query", "presupuesto del faro"}});
  // rag[0] is read further down, so an empty answer has to stop the test here.
  ASSERT_FALSE(rag.empty());
  bool found_m1 = false;
  for (const auto& hit : rag) {
    if (hit["message_id"] == "chat1/m1") {
      found_m1 = true;
      EXPECT_EQ(hit["source_name"], "Proyecto Faro");
      EXPECT_EQ(hit["from_user_name"], "Ana Ruiz");
      EXPECT_TRUE(hit["team_name"].is_null());
    }
    if (hit["message_id"] == "chat1/m3") {
      EXPECT_EQ(hit["from_user_name"], "");
    }
  }
  EXPECT_TRUE(found_m1) << rag.dump();
  EXPECT_EQ(rag[0]["matched_keywords"], json({"presupuesto", "del", "faro"}));

  json fts = ok("teams_fts_search", {{"query", "laboratorio calendario"}});
  ASSERT_EQ(fts.size(), 1u) << fts.dump();
  EXPECT_EQ(fts[0]["message_id"], "ch1/c1");
  EXPECT_EQ(fts[0]["team_name"], "Ingenieria");
  // SQLite's FTS5 ranks matches with negative numbers, lower being better; the hybrid hits at the
  // end run the other way, from high score to low.
  EXPECT_LT(fts[0]["score"].get<double>(), 0.0);
  EXPECT_EQ(ok("teams_fts_search", {{"query", "de la"}}), json::array());
  // The rebuild reports chunks, so its answer is compared with the index rows and not with the
  // number of messages.
  EXPECT_EQ(ok("teams_rebuild_fts_index").get<int>(),
            count("SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'TeamsMessage'"));

  // The model's road: a conversation filter and the blocking entry points.
  velmor::search::TeamsSearchService in_chat2(std::string("chat2"), 20, *store_, app_state_->hybrid_search);
  auto only = velmor::search::run_search_messages(in_chat2, std::string("biblioteca"));
  ASSERT_TRUE(only.ok()) << only.error().message();
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].message_id, "chat2/m5");
  EXPECT_EQ((*only)[0].numeric_id, rowid("chat2/m5"));

  velmor::search::TeamsSearchService service(std::nullopt, 20, *store_, app_state_->hybrid_search);
  auto thread = velmor::search::run_get_message_content(service, rowid("chat1/m1"));
  // There are two levels: whether the call worked, then whether a message was found. ok() has to
  // be tested before *thread is read.
  ASSERT_TRUE(thread.ok() && *thread);
  // m1, the bot's m3 at the same time and m1b half an hour later.
  EXPECT_EQ((*thread)->context_messages_count, 3u);
  EXPECT_TRUE((*thread)->content.starts_with(fmt::format("[TEAMS:{}|Proyecto Faro]\nChat\nFrom: Ana Ruiz | Date: ",
                                                         rowid("chat1/m1"))))
      << (*thread)->content;
  EXPECT_NE((*thread)->content.find("https://teams.edu.example/m/m1\n---\n\nConversation thread:\n["), std::string::npos);
  // ch1 has no other stored message, so there is no thread part: the body follows the dashes
  // directly, and the header names the team.
  auto alone = velmor::search::run_get_message_content(service, rowid("ch1/c1"));
  ASSERT_TRUE(alone.ok() && *alone);
  EXPECT_NE((*alone)->content.find("\nTeam: Ingenieria | Channel\nFrom: Marta"), std::string::npos);
  EXPECT_TRUE((*alone)->content.ends_with("---\n\n<p>Calendario de laboratorio publicado</p>"));
  // A long message of several chunks is one hit.
  std::string long_body = "<p>";
  // The 700 numbered sentences are meant to be too long for one chunk. The ASSERT on index_rows
  // confirms it, as with a single chunk the merging of hits would go untested.
  for (int i = 0; i < 700; ++i) long_body += fmt::format("faro presupuesto seccion {} del informe anual ", i);
  long_body += "</p>";
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, "
                              "body_content, from_user_name) VALUES ('long', 'chat', 'chat2', ?, ?, 'Luis')",
                              {t0_, long_body})
                  .ok());
  ok("teams_generate_chat_embeddings", {{"chatId", "chat2"}});
  ASSERT_GE(index_rows("long"), 2);
  auto merged = velmor::search::run_search_messages(service, std::string("faro presupuesto informe anual"));
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  int seen_long = 0;
  for (const auto& hit : *merged) {
    if (hit.message_id != "long") continue;
    ++seen_long;
    EXPECT_GE(hit.chunk_count, 1u);
    EXPECT_NE(hit.content_preview.find("faro presupuesto"), std::string::npos);
  }
  EXPECT_EQ(seen_long, 1);
  // Starts at 1 to compare each hit with the one before it; equal scores are allowed.
  for (std::size_t i = 1; i < merged->size(); ++i) EXPECT_GE((*merged)[i - 1].score, (*merged)[i].score);

  // A number that no row has is a successful call without a message, not an error.
  auto none = velmor::search::run_get_message_content(service, 99999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Deletes and rebuilds index rows one conversation at a time, then follows chat1 through being
// switched off, synced and switched on again.
TEST_F(TeamsCommandsTest, EmbeddingCommandsPerChatAndChannelAndTheRagSwitch) {
  load_model();
  ok("pipeline_start", {{"integration", "teams"}});
  // Start from an empty index: the pipeline's rows out, the marks reset.
  ok("teams_delete_chat_embeddings", {{"chatId", "chat1"}});
  ok("teams_delete_channel_embeddings", {{"channelId", "ch1"}});
  EXPECT_EQ(index_rows("chat1/m1") + index_rows("ch1/c1"), 0);
  // Resets the mark of every message, also those of chat2 and ch2, whose index rows were not
  // deleted above.
  ASSERT_TRUE(store_->execute("UPDATE teams_messages SET has_embeddings = 0").ok());
  // The bodies have 2 characters and 1, both below the channel's limit of 10. The rows go straight
  // into the table, under bare ids, and so skip the pipeline's filters.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, team_id, created_date_time, "
                              "body_content) VALUES ('c-short', 'channel', 'ch1', 'T1', '2026-03-01T00:00:00Z', 'ok'), "
                              "('m-short', 'chat', 'chat1', NULL, '2026-03-01T00:00:00Z', 'k')")
                  .ok());

  EXPECT_GE(ok("teams_generate_chat_embeddings", {{"chatId", "chat1"}}).get<int>(), 3);
  // A chat takes a one-character text; a channel skips bodies under 10 characters.
  EXPECT_EQ(index_rows("m-short"), 1);
  EXPECT_GE(ok("teams_generate_channel_embeddings", {{"channelId", "ch1"}}).get<int>(), 1);
  EXPECT_EQ(index_rows("ch1/c1"), 1);
  EXPECT_EQ(index_rows("c-short"), 0);
  // Regenerating takes both ch1 messages, also the short one that generating has just passed over.
  EXPECT_EQ(ok("teams_regenerate_channel_embeddings", {{"channelId", "ch1"}}).get<int>(), 2);
  EXPECT_EQ(index_rows("c-short"), 1);

  // Switching off removes the rows of the chat's indexed messages in one go.
  EXPECT_TRUE(ok("teams_set_chat_rag_enabled", {{"chatId", "chat1"}, {"enabled", false}}).is_null());
  EXPECT_EQ(index_rows("chat1/m1") + index_rows("m-short"), 0);
  EXPECT_EQ(count("SELECT include_in_rag FROM teams_chats WHERE id = 'chat1'"), 0);
  EXPECT_EQ(index_rows("ch1/c1"), 1);
  // A later sync leaves the switched-off chat out of the index, even for an edit.
  chat1_[0] = message("m1", "<p>El presupuesto del faro cambia a abril</p>", "Ana Ruiz", t0_, days_ago(1));
  graph_.set_collection(graph_path("/me/chats/chat1/messages"), chat1_);
  ok("pipeline_start", {{"integration", "teams"}});
  // The switch concerns the index only: the new text is still downloaded and stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE id = 'chat1/m1' AND body_content LIKE '%abril%'"), 1);
  EXPECT_EQ(index_rows("chat1/m1"), 0);
  EXPECT_TRUE(ok("teams_set_chat_rag_enabled", {{"chatId", "chat1"}, {"enabled", true}}).is_null());
  // Switching the chat on again does not index it by itself.
  EXPECT_EQ(index_rows("chat1/m1"), 0);
  EXPECT_EQ(ok("teams_delete_chat_embeddings", {{"chatId", "nobody"}}).get<int>(), 0);
  // This has to stay last, as the embedding commands above work with the manager that is dropped
  // here.
  app_state_->embeddings.reset();
  EXPECT_EQ(error("teams_generate_chat_embeddings", {{"chatId", "chat1"}}), "Embeddings manager not available");
}

TEST_F(TeamsCommandsTest, SidebarListsAndFigures) {
  load_model();
  ok("pipeline_start", {{"integration", "teams"}});
  json teams = ok("teams_get_teams");
  ASSERT_EQ(teams.size(), 2u);
  // Graph serves Ingenieria first; the list goes by name, so Docencia leads and index 1 below is
  // Ingenieria with its channel General.
  EXPECT_EQ(teams[0]["display_name"], "Docencia");
  EXPECT_EQ(teams[1]["channels"][0]["message_count"], 1);
  EXPECT_EQ(teams[1]["channels"][0]["messages_with_embeddings"], 1);

  json chats = ok("teams_get_chats");
  ASSERT_EQ(chats.size(), 2u);
  json chat1 = chats[0]["id"] == "chat1" ? chats[0] : chats[1];
  EXPECT_EQ(chat1["members"].size(), 2u);
  EXPECT_EQ(chat1["message_count"], 3);

  json all = ok("teams_get_messages", {{"teamIds", nullptr}, {"channelIds", nullptr}, {"chatIds", nullptr},
                                       {"page", 0}, {"pageSize", 100}});
  EXPECT_EQ(all.size(), 6u);
  json in_chat = ok("teams_get_messages", {{"chatIds", {"chat2"}}, {"page", 0}, {"pageSize", 10}});
  ASSERT_EQ(in_chat.size(), 1u);
  EXPECT_EQ(in_chat[0]["source_name"], "Chat");
  EXPECT_TRUE(in_chat[0]["team_name"].is_null());
  // The two filters are joined with AND: no message is both in channel ch1 and in chat2, so the
  // answer is empty and not the sum of both.
  EXPECT_EQ(ok("teams_get_messages", {{"channelIds", {"ch1"}}, {"chatIds", {"chat2"}}, {"page", 0}, {"pageSize", 10}}),
            json::array());
  EXPECT_EQ(ok("teams_get_messages", {{"page", 0}, {"pageSize", 0}}), json::array());
  // Pages count from 0: page 1 with size 4 skips four of the six messages and returns the other
  // two.
  EXPECT_EQ(ok("teams_get_messages", {{"page", 1}, {"pageSize", 4}}).size(), 2u);
  // The bot message without a sender is listed as "Unknown".
  bool bot = false;
  // bot stays false when m3 is not in the list, so the check covers both its presence and its
  // name.
  for (const auto& m : all)
    if (m["id"] == "chat1/m3") bot = m["from_user_name"] == "Unknown";
  EXPECT_TRUE(bot);

  json stats = ok("teams_get_stats");
  EXPECT_EQ(stats["total_teams"], 2);
  EXPECT_EQ(stats["total_chats"], 2);
  EXPECT_EQ(stats["total_messages"], 6);
  EXPECT_TRUE(stats["last_sync"].is_number());
}

// A chat sorts by its newest chat message or, without messages, by its last update: activo 10
// March, sin-mensajes 7 March, renombrado 1 March. By last update alone activo would come last,
// and if the channel row x1, which shares the id, were counted, renombrado would come first.
TEST_F(TeamsCommandsTest, ChatsAreListedByTheirNewestMessageThenByTheirLastUpdate) {
  // A rename moves lastUpdatedDateTime without a message; a busy chat keeps an old one.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, last_updated_date_time) VALUES "
                              "('renombrado', 'group', '2026-03-05T00:00:00Z'), "
                              "('activo', 'group', '2026-01-01T00:00:00Z'), "
                              "('sin-mensajes', 'group', '2026-03-07T00:00:00Z')")
                  .ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, body_content) "
                              "VALUES ('r1', 'chat', 'renombrado', '2026-03-01T00:00:00Z', 'hola'), "
                              "('a1', 'chat', 'activo', '2026-02-01T00:00:00Z', 'uno'), "
                              "('a2', 'chat', 'activo', '2026-03-10T08:00:00Z', 'dos'), "
                              "('x1', 'channel', 'renombrado', '2026-04-01T00:00:00Z', 'canal')")
                  .ok());
  std::vector<std::string> order;
  for (const auto& c : ok("teams_get_chats")) order.push_back(c["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"activo", "sin-mensajes", "renombrado"}));
}

TEST_F(TeamsCommandsTest, EachListedChatCarriesItsMembersNewestPreviewAndCounts) {
  // The first command adds the embedding columns the rows below fill.
  ASSERT_EQ(ok("teams_get_chats"), json::array());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, topic, web_url, include_in_rag, "
                              "last_updated_date_time) VALUES "
                              "('c1', 'group', 'Proyecto', 'https://chat.example.test/c1', 1, '2026-01-01T00:00:00Z'), "
                              "('c2', 'oneOnOne', NULL, NULL, 0, '2026-02-01T00:00:00Z')")
                  .ok());
  // Members keep the order they were stored in, not the alphabet's; another chat's stay there.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chat_members (chat_id, user_id, display_name) VALUES "
                              "('c1', 'u3', 'Zoe Marin'), ('c2', 'u9', 'Luis Gil'), ('c1', 'u1', 'Ana Ruiz'), "
                              "('c1', 'u2', 'Marco Pons')")
                  .ok());
  // The newest message has an empty preview, so the one before it is shown; a
  // short body does not count; a channel message under the same id is not the chat's.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, body_content, "
                              "body_preview, has_embeddings) VALUES "
                              "('m1', 'chat', 'c1', '2026-03-01T00:00:00Z', '<p>Primer mensaje largo</p>', 'Primer', 1), "
                              "('m2', 'chat', 'c1', '2026-03-03T00:00:00Z', '<p>Tercer mensaje largo</p>', '', 0), "
                              "('m3', 'chat', 'c1', '2026-03-02T00:00:00Z', 'corto', 'Segundo', 1), "
                              "('x1', 'channel', 'c1', '2026-03-09T00:00:00Z', '<p>Mensaje del canal</p>', 'Canal', 1)")
                  .ok());
  // message_count is 2 for the long bodies m1 and m2, while messages_with_embeddings is 2 for m1
  // and m3: a short body counts in the second figure though not in the first. c1 leads because its
  // newest message, of 3 March, is later than c2's last update, of 1 February. json::array is
  // written out for the single member, as a braced list of one element can be taken for the
  // element itself.
  const json expected = json::array(
      {{{"id", "c1"}, {"chat_type", "group"}, {"topic", "Proyecto"},
        {"members", {"Zoe Marin", "Ana Ruiz", "Marco Pons"}}, {"web_url", "https://chat.example.test/c1"},
        {"include_in_rag", true}, {"last_message_preview", "Segundo"}, {"message_count", 2},
        {"messages_with_embeddings", 2}},
       {{"id", "c2"}, {"chat_type", "oneOnOne"}, {"topic", nullptr}, {"members", json::array({"Luis Gil"})}, {"web_url", nullptr},
        {"include_in_rag", false}, {"last_message_preview", nullptr}, {"message_count", 0},
        {"messages_with_embeddings", 0}}});
  EXPECT_EQ(ok("teams_get_chats"), expected);
}

// No run and no load_model() come before these calls: the commands have to answer from tables
// without rows, and last_sync is null, not 0, until something was synced.
TEST_F(TeamsCommandsTest, AFreshStoreAnswersEmptyListsAndZerosBeforeTheFirstSync) {
  EXPECT_EQ(ok("teams_get_teams"), json::array());
  EXPECT_EQ(ok("teams_get_chats"), json::array());
  EXPECT_EQ(ok("teams_get_messages", {{"page", 0}, {"pageSize", 100}}), json::array());
  json stats = ok("teams_get_stats");
  EXPECT_EQ(stats["total_messages"], 0);
  EXPECT_EQ(stats["messages_with_embeddings"], 0);
  EXPECT_TRUE(stats["last_sync"].is_null());
  EXPECT_EQ(ok("teams_rag_search", {{"query", "faro"}}), json::array());
  EXPECT_EQ(ok("teams_rebuild_fts_index"), 0);
}

// The cache's age moves only through clock_, so expiry is tested without waiting, and the number
// of requests under "users" tells whether an answer came from the cache.
TEST_F(TeamsCommandsTest, PhotosAreCachedForSevenDaysAndMissingOnesAreAskedAgain) {
  FakeHttpResponse jpeg;
  jpeg.content_type = "";
  jpeg.body = "JPEGBYTES";
  // The user id u/1 is a single path segment: its slash has to be encoded in the request, or the
  // path would have five segments and miss this response.
  graph_.set_response("GET", {"users", "u/1", "photo", "$value"}, jpeg);
  FakeHttpResponse missing;
  missing.status = 404;
  graph_.set_response("GET", {"users", "u2", "photo", "$value"}, missing);
  // The nine bytes of JPEGBYTES give 12 base64 characters, without padding because 9 divides by 3.
  const std::string url = "data:image/jpeg;base64,SlBFR0JZVEVT";

  EXPECT_EQ(ok("teams_get_user_photo", {{"userId", "u/1"}}), url);
  EXPECT_EQ(requests_to("users"), 1u);
  // Seven days are 7 * 86400 = 604800 seconds; one second less and the cached photo still serves.
  clock_.advance(std::chrono::seconds(604799));
  EXPECT_EQ(ok("teams_get_user_photo", {{"userId", "u/1"}}), url);
  EXPECT_EQ(requests_to("users"), 1u);
  // At the boundary the cached row has expired.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ok("teams_get_user_photo", {{"userId", "u/1"}}), url);
  EXPECT_EQ(requests_to("users"), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_photos WHERE user_id = 'u/1' AND content_type = 'image/jpeg'"), 1);

  // Two calls make two requests, from 2 to 4 in total, because a 404 leaves no row that could
  // answer the second call.
  EXPECT_TRUE(ok("teams_get_user_photo", {{"userId", "u2"}}).is_null());
  EXPECT_TRUE(ok("teams_get_user_photo", {{"userId", "u2"}}).is_null());
  EXPECT_EQ(requests_to("users"), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_photos WHERE user_id = 'u2'"), 0);
}

// Covers three chats: chatA can be read to its end, chatB fails on its second page and chatC has
// no stored messages. Only for chatA may a stored message that Graph does not list be taken for
// deleted.
TEST_F(TeamsCommandsTest, CleanupRemovesOnlyWhatAFullyReadChatNoLongerHas) {
  load_model();
  // No time for throttled waits: a refused page stays refused.
  ::setenv("VELMOR_GRAPH_MAX_THROTTLE_WAIT", "0", 1);
  // chatA: six messages on Graph over three pages, a6 deleted (still
  // listed, with deletedDateTime and no text); seven stored.
  std::vector<json> remote;
  for (int i = 1; i <= 6; ++i) remote.push_back(message(fmt::format("a{}", i), "<p>x</p>", "Ana", t0_));
  // a6 stays in the list but carries a deletion date, so being listed is not enough to keep a
  // stored message.
  remote.back()["deletedDateTime"] = "2026-03-02T08:00:00Z";
  remote.back()["body"]["content"] = "";
  // Six messages by two make three pages. If the reading stopped early, stored messages from the
  // later pages would look deleted and be removed.
  graph_.set_collection(graph_path("/me/chats/chatA/messages"), remote, 2);
  // chatB: its second page is refused.
  graph_.set_handler("GET", graph_path("/me/chats/chatB/messages"), [this](const velmor::testing::GraphRequest& r) {
    FakeHttpResponse out;
    // The link handed out with the first page carries page=2, so a request with "page" is the
    // second one and gets the refusal.
    if (r.query.contains("page")) {
      out = FakeGraph::too_many_requests(5);
      return out;
    }
    out.content_type = "application/json";
    out.body = json{{"value", {message("b1", "<p>x</p>", "Ana", t0_)}},
                    {"@odata.nextLink", graph_.url(graph_path("/me/chats/chatB/messages")) + "?page=2"}}
                   .dump();
    return out;
  });
  // Fills one INSERT: a1 to a7 for chatA, where Graph has no a7, and b1 and b9 for chatB, where b9
  // is not on the page that can be read.
  std::string values;
  for (int i = 1; i <= 7; ++i)
    values += fmt::format("{}('chatA/a{}', 'chat', 'chatA', '2026-03-01T00:00:00Z', '<p>a{} texto</p>')", i > 1 ? "," : "", i, i);
  values += ",('chatB/b1', 'chat', 'chatB', '2026-03-01T00:00:00Z', '<p>b</p>'),"
            "('chatB/b9', 'chat', 'chatB', '2026-03-01T00:00:00Z', '<p>b9 texto</p>')";
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, body_content) "
                              "VALUES " + values)
                  .ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type) VALUES ('chatA', 'group'), ('chatB', 'group'), "
                              "('chatC', 'group')")
                  .ok());
  ok("teams_generate_chat_embeddings", {{"chatId", "chatA"}});
  ASSERT_EQ(index_rows("chatA/a7"), 1);
  ASSERT_EQ(index_rows("chatA/a6"), 1);

  // Null stands for all chats, the empty array further down for none. The two removed are a7,
  // unknown to Graph, and a6, marked as deleted, so 7 - 2 = 5 remain.
  EXPECT_EQ(ok("teams_cleanup_deleted_messages", {{"chatIds", nullptr}}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_id = 'chatA'"), 5);
  for (const char* gone : {"chatA/a7", "chatA/a6"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM teams_messages WHERE id = '{}'", gone)), 0) << gone;
    EXPECT_EQ(index_rows(gone), 0) << gone;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id = '{}'", gone)), 0) << gone;
  }
  // b9 was not on the first page but might be on the refused one, so nothing of chatB is removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams_messages WHERE source_id = 'chatB'"), 2);
  // Each page asked for Graph's maximum of 50.
  for (const auto& r : graph_.requests())
    if (r.segments.size() == 4 && r.segments[2] == "chatA" && r.query.contains("$top")) {
      EXPECT_EQ(r.query.at("$top"), "50");
    }

  graph_.clear_requests();
  EXPECT_EQ(ok("teams_cleanup_deleted_messages", {{"chatIds", json::array()}}), 0);
  EXPECT_EQ(ok("teams_cleanup_deleted_messages", {{"chatIds", {"chatC"}}}), 0);
  EXPECT_TRUE(graph_.requests().empty());
  ::unsetenv("VELMOR_GRAPH_MAX_THROTTLE_WAIT");
}

// Compares what is stored with what Graph lists, without a sync: chats by their last update,
// channels by the age of their last sync. With no local messages the command answers without
// asking Graph at all.
TEST_F(TeamsCommandsTest, UpdateCheckComparesChatTimesAndChannelAges) {
  graph_.clear_requests();
  json empty = ok("teams_check_for_updates");
  EXPECT_TRUE(empty["needs_initial_sync"]);
  EXPECT_EQ(empty["total_local_messages"], 0);
  EXPECT_TRUE(graph_.requests().empty());

  // Taken from clock_, the clock handed to the Teams commands, so that the channel ages below are
  // exact to the second.
  const std::int64_t now = velmor::core::Instant(clock_.system_now()).unix_seconds();
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time) "
                              "VALUES ('x', 'chat', 'k1', '2026-03-01T00:00:00Z')")
                  .ok());
  // One second of difference is tolerated, two are not. Times are compared as instants, so ".000Z"
  // equals "Z", and a local time without a zone is read as UTC: "no-zone" matches 10:00:00Z. A
  // missing remote date gives no update, a missing local one does, and so do two different texts
  // that can't be read as dates.
  struct ChatCase {
    const char* id;
    std::optional<std::string> local;
    std::optional<std::string> remote;
    bool listed;
  } chats[] = {
      {"one-second", "2026-03-02T10:00:00.000Z", "2026-03-02T10:00:01Z", false},
      {"two-seconds", "2026-03-02T10:00:00.000Z", "2026-03-02T10:00:02Z", true},
      {"no-zone", "2026-03-02T10:00:00", "2026-03-02T10:00:00Z", false},
      {"no-zone-moved", "2026-03-02T10:00:00", "2026-03-02T12:00:00Z", true},
      {"local-null", std::nullopt, "2026-03-02T10:00:00Z", true},
      {"remote-none", "2026-03-02T10:00:00Z", std::nullopt, false},
      {"unparsable", "ayer", "hoy", true},
  };
  std::vector<json> remote;
  for (const auto& c : chats) {
    ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, last_updated_date_time, last_sync) "
                                "VALUES (?, 'group', ?, 5)",
                                {c.id, c.local ? velmor::store::Value(*c.local) : velmor::store::Value()})
                    .ok());
    json r = {{"id", c.id}, {"chatType", "group"}};
    if (c.remote) r["lastUpdatedDateTime"] = *c.remote;
    remote.push_back(r);
  }
  remote.push_back({{"id", "brand-new"}, {"chatType", "group"}});
  // Eight chats by three make pages of 3, 3 and 2, so the paging has to be followed to reach
  // brand-new. That one has no local row, which is enough to list it.
  graph_.set_collection(graph_path("/me/chats"), remote, 3);
  ASSERT_TRUE(store_->execute("INSERT INTO teams_groups (id, display_name) VALUES ('T', 'T')").ok());
  // The limit lies between 299 and 301 seconds, about five minutes; a channel whose sync date is
  // NULL is listed as well.
  ASSERT_TRUE(store_->execute("INSERT INTO teams_channels (id, team_id, display_name, last_sync) VALUES "
                              "('fresh', 'T', 'a', ?), ('stale', 'T', 'b', ?), ('never', 'T', 'c', NULL)",
                              {now - 299, now - 301})
                  .ok());

  json status = ok("teams_check_for_updates");
  EXPECT_FALSE(status["needs_initial_sync"]);
  std::vector<std::string> expected;
  for (const auto& c : chats)
    if (c.listed) expected.push_back(c.id);
  expected.push_back("brand-new");
  // Chats are compared in the order Graph serves them, which is that of the table above. Channels
  // are sorted first, so their order is left open.
  EXPECT_EQ(status["chats_with_updates"], json(expected));
  auto channels = status["channels_with_updates"].get<std::vector<std::string>>();
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"never", "stale"}));
  EXPECT_EQ(status["last_sync_timestamp"], 5);
  EXPECT_EQ(status["total_local_messages"], 1);
}

TEST_F(TeamsCommandsTest, BadInputGetsItsTextAndChangesNothing) {
  EXPECT_EQ(error("teams_update_sync_config", {{"config", {{"history_days", 6}}}}), "Minimum history days is 7");
  EXPECT_EQ(ok("teams_get_sync_config")["history_days"], 15);
  // 7 is the lowest value accepted, and the refused 6 above left the default of 15 in place. The
  // interval is stored as given, and include_files, which was not sent, comes back as false.
  EXPECT_TRUE(ok("teams_update_sync_config", {{"config", {{"history_days", 7}, {"sync_interval_minutes", -5}}}}).is_null());
  json saved = ok("teams_get_sync_config");
  EXPECT_EQ(saved["history_days"], 7);
  EXPECT_EQ(saved["sync_interval_minutes"], -5);
  EXPECT_EQ(saved["include_files"], false);

  EXPECT_EQ(error("teams_get_message_id", {{"numericId", 999}}), "Message not found with numeric id: 999");
  EXPECT_EQ(error("teams_open_message", {{"numericId", 999}}), "Message not found with id: 999");
  EXPECT_NE(error("teams_get_messages", {{"page", "x"}, {"pageSize", 10}}).find("page"), std::string::npos);
  EXPECT_EQ(error("teams_get_message_content", {{"messageId", "nope"}}), "Message not found");

  ASSERT_TRUE(store_->execute("INSERT INTO teams_groups (id, display_name) VALUES ('T', 'T')").ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_channels (id, team_id, display_name) VALUES ('ch', 'T', 'a')").ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_chats (id, chat_type, web_url) VALUES ('k', 'group', '')").ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, web_url) "
                              "VALUES ('n1', 'channel', 'ch', '2026-03-01T00:00:00Z', NULL), "
                              "('n2', 'chat', 'k', '2026-03-01T00:00:00Z', ''), "
                              "('n3', 'chat', 'k', '2026-03-01T00:00:00Z', 'javascript:alert(1)')")
                  .ok());
  EXPECT_EQ(error("teams_open_message", {{"numericId", rowid("n1")}}), "No hay enlace disponible para este canal");
  EXPECT_EQ(error("teams_open_message", {{"numericId", rowid("n2")}}), "No hay enlace disponible para este chat");
  // n3 has a link, but its scheme is not https, so it is refused with a text of its own instead of
  // the one for a missing link.
  EXPECT_EQ(error("teams_open_message", {{"numericId", rowid("n3")}}),
            "Failed to open Teams message: not an https address");
  EXPECT_EQ(ok("teams_get_message_id", {{"numericId", rowid("n2")}}), "n2");
}

// An image address names a conversation, a message and a picture, but only the picture's id is
// used from it: the request is built from the ids stored with the message and goes to graph_,
// whatever host the address names.
TEST_F(TeamsCommandsTest, MessageContentInlinesHostedImagesFromStoredIds) {
  const std::string body = fmt::format(
      "<p>Plano</p><img src=\"https://elsewhere.example.org/chats/x/messages/y/hostedContents/h1/$value\">"
      "<img src=\"https://elsewhere.example.org/chats/x/messages/y/hostedContents/h1/$value\">"
      "<img src=\"{0}/chats/k/messages/p1/hostedContents/h2/$value\">"
      "<img src=\"{0}/chats/k/messages/p1/hostedContents/h3/$value\">",
      graph_.base());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_groups (id, display_name) VALUES ('t1', 'Equipo')").ok());
  ASSERT_TRUE(store_->execute("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, "
                              "body_content, team_id) VALUES ('k/p1', 'chat', 'k', '2026-03-01T00:00:00Z', ?, NULL), "
                              "('ch/p2', 'channel', 'ch', '2026-03-01T00:00:00Z', ?, NULL), "
                              "('ch/p1', 'channel', 'ch', '2026-03-01T00:00:00Z', ?, 't1')",
                              {body, body, body})
                  .ok());
  FakeHttpResponse png;
  png.content_type = "image/png";
  png.body = "PNG";
  // Registered under k and p1, the stored ids, while the address in the body says x and y; a
  // request made from the address would miss this response.
  graph_.set_response("GET", {"chats", "k", "messages", "p1", "hostedContents", "h1", "$value"}, png);
  // h2 is answered with HTML, and that type keeps it from being inlined, so its address stays in
  // the body.
  FakeHttpResponse html;
  html.content_type = "text/html";
  html.body = "<script>x</script>";
  graph_.set_response("GET", {"chats", "k", "messages", "p1", "hostedContents", "h2", "$value"}, html);
  FakeHttpResponse gone;
  gone.status = 404;
  graph_.set_response("GET", {"chats", "k", "messages", "p1", "hostedContents", "h3", "$value"}, gone);

  // Stored keys are "{conversation}/{message}"; Graph is asked by the message's own id.
  const std::string out = ok("teams_get_message_content", {{"messageId", "k/p1"}});
  // Both references to h1 point at the inlined picture; h2 is not a picture and h3 failed.
  EXPECT_EQ(out.find("elsewhere.example.org"), std::string::npos) << out;
  std::size_t inlined = 0;
  // Searching on from at + 1 moves past the match just counted; without it the loop would not end.
  // UE5H is the base64 of the three bytes PNG.
  for (std::size_t at = out.find("data:image/png;base64,UE5H"); at != std::string::npos;
       at = out.find("data:image/png;base64,UE5H", at + 1))
    ++inlined;
  EXPECT_EQ(inlined, 2u);
  EXPECT_NE(out.find("hostedContents/h2/$value"), std::string::npos);
  EXPECT_NE(out.find("hostedContents/h3/$value"), std::string::npos);
  // A channel message without a team keeps its images as they are.
  EXPECT_EQ(ok("teams_get_message_content", {{"messageId", "ch/p2"}}), body);
  // A channel message is fetched under its team and channel.
  graph_.set_response("GET", {"teams", "t1", "channels", "ch", "messages", "p1", "hostedContents", "h2", "$value"}, png);
  // In the chat h2 was HTML; under teams/t1/channels/ch the same picture id is a PNG, so finding
  // it inlined proves which path was asked.
  EXPECT_NE(ok("teams_get_message_content", {{"messageId", "ch/p1"}}).get<std::string>().find("data:image/png;base64,UE5H"),
            std::string::npos);
}

// The model's Teams tools answer from what a pipeline run stored and embedded.
TEST_F(TeamsCommandsTest, TheTeamsToolsAnswerFromAPipelineRun) {
  load_model();
  use_hybrid_search();
  ok("pipeline_start", {{"integration", "teams"}});
  auto tools_state = std::make_shared<velmor::mcp_servers::integrations::IntegrationsServer>();
  tools_state->store = store_;
  tools_state->hybrid_search = app_state_->hybrid_search;
  // Another host than in the stored links, so the check on web_url below can tell a stored address
  // from one built on this base.
  tools_state->teams_web_base = "https://teams.example.test";
  auto tools = velmor::mcp_servers::integrations::make_integrations_server(tools_state);
  auto tool = [&](const std::string& name, const json& args) {
    return json::parse(tools->call_tool(name, args, velmor::core::CancellationToken::none()));
  };
  json found = tool("search_messages", {{"query", "presupuesto del faro"}});
  ASSERT_FALSE(found.contains("error")) << found.dump();
  EXPECT_EQ(found["type"], "teams_messages");
  ASSERT_GE(found["count"].get<int>(), 1);
  // Points into found, which must stay alive and unchanged while faro is used; the ASSERT after
  // the loop stops the test before a null pointer is read.
  const json* faro = nullptr;
  for (const auto& m : found["messages"])
    if (m["chat_title"] == "Proyecto Faro" && m["sender"] == "Ana Ruiz") faro = &m;
  ASSERT_NE(faro, nullptr) << found.dump();
  EXPECT_EQ((*faro)["channel_name"], nullptr);
  // The citation opens the message's own address as the service gave it.
  EXPECT_EQ((*faro)["web_url"].get<std::string>().rfind("https://teams.edu.example/m/", 0), 0u) << (*faro)["web_url"];
  // The search gives the id as a number and the content tool is passed it as text, hence
  // to_string.
  json content = tool("get_message_content", {{"message_id", std::to_string((*faro)["message_id"].get<std::int64_t>())}});
  ASSERT_FALSE(content.contains("error")) << content.dump();
  EXPECT_EQ(content["citation"],
            "[TEAMS:" + std::to_string((*faro)["message_id"].get<std::int64_t>()) + "|Proyecto Faro]");
  // rfind with position 0 can match only at the start, so this checks that the content begins with
  // its citation line.
  EXPECT_EQ(content["content"].get<std::string>().rfind(content["citation"].get<std::string>() + "\n", 0), 0u);
}

}  // namespace
