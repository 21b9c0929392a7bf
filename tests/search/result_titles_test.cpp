// Titles of search rows from the tables of each source.

#include "search/result_titles.h"

#include "store/schema.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

// Checks the titles that load_result_titles_sql writes into search rows, using a real SQLite store
// in a temporary directory. The fixture creates the schema and seeds a few rows for files, mail
// and Teams; row() then builds results that point at them, or at ids left out on purpose. Titles
// are replaced in place, so each test keeps its vectors and reads them after the call. What a row
// ends up with depends on its source, on what the lookup found and on its section.
SearchResult row(SourceType type, std::string content_id, std::int64_t local_id,
                 std::optional<std::string> section = std::nullopt) {
  SearchResult r;
  r.source_type = type;
  r.content_id = std::move(content_id);
  r.local_id = local_id;
  r.section_title = section;
  // The row starts out titled with its section or with nothing, so a test can tell a title that
  // was looked up from one that fell back.
  r.title = section.value_or("");
  return r;
}

class ResultTitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use an
    // empty store_.
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    testing::create_full_schema(*store_);
    run("INSERT INTO files (id, path, name) VALUES (7, '/docs/Informe.pdf', 'Informe.pdf')");
    // Shares the number 7 with the row in files, so a lookup that mixed up the two tables would
    // give a wrong name.
    run("INSERT INTO onedrive_files (rowid, remote_id, name, modified_at) VALUES (7, 'od-7', 'Plan.xlsx', 't')");
    // "m2" has a row but a blank subject, unlike "gone", which has no row at all; the two take
    // different fall-backs when a section is present.
    run("INSERT INTO emails (message_id, subject, received_datetime) VALUES ('m1', 'Presupuesto', '2024-03-10'), "
        "('m2', '', '2024-03-10'), ('shared', 'Shared subject', '2024-03-10')");
    run("INSERT INTO teams_groups (id, display_name) VALUES ('g1', 'Equipo')");
    run("INSERT INTO teams_channels (id, team_id, display_name) VALUES ('c1', 'g1', 'General')");
    run("INSERT INTO teams_chats (id, chat_type, topic) VALUES ('chat1', 'oneOnOne', NULL)");
    // The four messages cover channel with sender, sender alone because the chat has no topic,
    // channel alone because the sender is NULL, and neither: "t4" has a blank sender and a chat
    // that does not exist.
    run("INSERT INTO teams_messages (id, source_type, source_id, from_user_name, created_date_time) VALUES "
        "('t1', 'channel', 'c1', 'Equipo B', 'x'), ('t2', 'chat', 'chat1', 'Ana', 'x'), "
        "('t3', 'channel', 'c1', NULL, 'x'), ('t4', 'chat', 'gone', '', 'x')");
  }

  // ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed statement; the
  // SQL in the message shows which one it was.
  void run(const std::string& sql) {
    auto r = store_->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Declared before store_, so the database is closed before its directory goes away.
  testing::TempDir dir_;
  std::optional<store::Store> store_;
};

TEST_F(ResultTitlesTest, EachSourceGetsItsTitleOrFallback) {
  struct Case {
    SearchResult in;
    const char* title;
  };
  // A file joins name and section with " > ", and an empty section counts as none. A mail subject
  // replaces the section, which shows only when the mail is gone. For Teams, a message found with
  // no usable names gives "Teams" ("t4"), while one not found gives "Teams Chat" ("t5").
  const std::vector<Case> cases = {
      {row(SourceType::LocalFile, "f7", 7, "Introducción"), "Informe.pdf > Introducción"},
      {row(SourceType::LocalFile, "f7", 7), "Informe.pdf"},
      {row(SourceType::LocalFile, "f7", 7, ""), "Informe.pdf"},
      {row(SourceType::LocalFile, "f9", 9, "Resumen"), "Resumen"},  // file row deleted
      {row(SourceType::LocalFile, "f9", 9), "Document"},
      // Same numeric id under the other file source: its own table.
      {row(SourceType::OneDriveFile, "od-7", 7), "Plan.xlsx"},
      {row(SourceType::OneDriveFile, "od-8", 8), "Document"},
      {row(SourceType::Email, "m1", 1, "Email Body"), "Presupuesto"},
      {row(SourceType::Email, "m2", 2), "Email"},
      {row(SourceType::Email, "gone", 3, "Email Body"), "Email Body"},
      {row(SourceType::Email, "gone", 3), "Email"},
      {row(SourceType::TeamsMessage, "t1", 1), "General - Equipo B"},
      {row(SourceType::TeamsChat, "t2", 2), "Ana"},
      {row(SourceType::TeamsMessage, "t3", 3), "General"},
      {row(SourceType::TeamsChat, "t4", 4), "Teams"},
      {row(SourceType::TeamsChat, "t5", 5), "Teams Chat"},
      {row(SourceType::OneNotePage, "p1", 1), "OneNote"},
      {row(SourceType::Calendar, "e1", 1), "Calendar"},
      {row(SourceType::Calendar, "e1", 1, "Reunión"), "Reunión"},
  };
  std::vector<SearchResult> results;
  for (const Case& c : cases) results.push_back(c.in);
  // All cases go through one call, so rows of different sources that share an id are looked up
  // side by side. Order and size must survive, as the loop below pairs results[i] with cases[i].
  load_result_titles_sql(*store_, results);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(results[i].title, cases[i].title) << i << " " << cases[i].in.content_id;
}

// Only emails holds "shared". Were titles kept apart by source, the second row would read
// "OneNote"; a change to the key of that map shows up here.
TEST_F(ResultTitlesTest, RowsOfTwoSourcesWithOneContentIdShareTheTitle) {
  // The text map is keyed by the content id alone.
  std::vector<SearchResult> results = {row(SourceType::Email, "shared", 1),
                                       row(SourceType::OneNotePage, "shared", 2)};
  load_result_titles_sql(*store_, results);
  EXPECT_EQ(results[0].title, "Shared subject");
  EXPECT_EQ(results[1].title, "Shared subject");
}

TEST_F(ResultTitlesTest, SeveralListsGetTheirTitlesTogether) {
  // A row in both lists, and rows each list alone holds.
  std::vector<SearchResult> vector = {row(SourceType::LocalFile, "f7", 7, "Anexo"), row(SourceType::Email, "m1", 1)};
  std::vector<SearchResult> keyword = {row(SourceType::LocalFile, "f7", 7), row(SourceType::TeamsMessage, "t1", 1),
                                       row(SourceType::OneDriveFile, "od-8", 8)};
  std::vector<SearchResult> empty;
  // File 7 is in both lists but has a section only in the first, so its title must be put together
  // for each row and not once for each file. The empty list between them must not disturb its
  // neighbours.
  load_result_titles_sql(*store_, {&vector, &empty, &keyword});
  EXPECT_EQ(vector[0].title, "Informe.pdf > Anexo");
  EXPECT_EQ(vector[1].title, "Presupuesto");
  EXPECT_EQ(keyword[0].title, "Informe.pdf");
  EXPECT_EQ(keyword[1].title, "General - Equipo B");
  EXPECT_EQ(keyword[2].title, "Document");
  EXPECT_TRUE(empty.empty());
}

TEST_F(ResultTitlesTest, AFailingLookupKeepsTheOthers) {
  // Makes the page lookup fail outright instead of finding nothing. Page rows then end as if their
  // page were missing, with the section or "OneNote", and the mail still gets its subject. Each
  // test has its own database, so the drop reaches no other.
  run("DROP TABLE onenote_pages");
  std::vector<SearchResult> results = {row(SourceType::OneNotePage, "p1", 1, "Sección"),
                                       row(SourceType::OneNotePage, "p2", 2), row(SourceType::Email, "m1", 1)};
  load_result_titles_sql(*store_, results);
  EXPECT_EQ(results[0].title, "Sección");
  EXPECT_EQ(results[1].title, "OneNote");
  EXPECT_EQ(results[2].title, "Presupuesto");
}

}  // namespace
}  // namespace velmor::search
