// Citation links: stored links by rowid or service id, built Teams links,
// and the one not-found text for every failure.

#include "chat/citation_url.h"
#include "chat_store_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::chat {
namespace {

// Seeds one store with rows in different states and checks which link, or which error text, comes
// out for a citation's type and id. SetUp runs the base fixture first, because the inserts need
// its open store and schema. The resolve helper folds success and failure into one string, so a
// single table of cases can cover both. The cases depend on the exact ids and NULL columns seeded
// here, so a changed row changes an expected result.
class CitationUrlTest : public testing::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    exec("INSERT INTO emails (id, message_id, received_datetime, web_link) VALUES (7, 'msg-a', 't', 'https://mail/a'),"
         "(8, 'msg-b', 't', NULL)");
    exec("INSERT INTO teams_groups (id, display_name) VALUES ('t1', 'Equipo')");
    // The rows differ in what a link can be made from: m1 and m6 have a stored link, m2 has none
    // but names a team, and m3 has neither. In m7 the link is an empty string, which must count as
    // absent just like the NULL in m2. The source id of m5 holds characters that would break a URL
    // path unless they are escaped.
    exec("INSERT INTO teams_messages (id, source_type, source_id, created_date_time, web_url, team_id) VALUES "
         "('m1', 'channel', 'c1', 't', 'https://teams/stored', 't1'),"
         "('m2', 'channel', '19:abc', 't', NULL, 't1'),"
         "('m3', 'channel', '19:abc', 't', NULL, NULL),"
         "('m4', 'chat', '19:chat@thread.v2', 't', NULL, NULL),"
         "('m5', 'chat', 'x/../y?z#w', 't', NULL, NULL),"
         "('m6', 'chat', '19:chat@thread.v2', 't', 'https://teams/m6', NULL),"
         "('m7', 'channel', '19:abc', 't', '', 't1')");
    exec("INSERT INTO onenote_notebooks (id, display_name, created_date_time, last_modified_date_time) "
         "VALUES ('n', 'N', 't', 't')");
    exec("INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
         "VALUES ('s', 'n', 'S', 't', 't')");
    exec("INSERT INTO onenote_pages (id, section_id, notebook_id, title, created_date_time, last_modified_date_time, "
         "web_url) VALUES ('p1', 's', 'n', 'T', 't', 't', 'https://note/p1')");
    // The rowid is set by hand so the same file can be asked for as 3 and as od-1.
    exec("INSERT INTO onedrive_files (rowid, remote_id, name, modified_at, web_url) "
         "VALUES (3, 'od-1', 'Plan.xlsx', 't', 'https://drive/1')");
  }

  // A failed ASSERT leaves only this helper, not its caller, so SetUp goes on to the next insert
  // with the failure already recorded.
  void exec(const std::string& sql) {
    auto r = db().execute(sql);
    ASSERT_TRUE(r.ok()) << r.error().full_message();
  }

  std::string resolve(const std::string& type, const std::string& id) {
    auto r = resolve_citation_url(db(), type, id, "https://teams.test");
    return r.ok() ? *r : "error: " + r.error().full_message();
  }
};

TEST_F(CitationUrlTest, ResolvesEachKindByRowidOrServiceId) {
  struct Case {
    const char* type;
    const char* id;
    const char* expected;
  };
  // Email 8 exists without a link and email 99 does not exist, yet both give the same text. The
  // last case shows that types are matched case-sensitively.
  const Case cases[] = {
      {"email", "7", "https://mail/a"},
      {"email", "msg-a", "https://mail/a"},
      {"email", "8", "error: No URL found for email 8"},
      {"email", "99", "error: No URL found for email 99"},
      {"teams", "m1", "https://teams/stored"},
      {"teams", "m2", "https://teams.test/l/channel/19:abc/conversations?groupId=t1"},
      {"teams", "m3", "error: No URL found for teams m3"},
      {"teams", "m4", "https://teams.test/l/chat/19:chat@thread.v2/conversations"},
      {"teams", "m5", "https://teams.test/l/chat/x%2F..%2Fy%3Fz%23w/conversations"},
      {"teams", "m6", "https://teams/m6"},
      {"teams", "m7", "https://teams.test/l/channel/19:abc/conversations?groupId=t1"},
      {"note", "p1", "https://note/p1"},
      {"file", "3", "https://drive/1"},
      {"file", "od-1", "https://drive/1"},
      {"calendar", "1", "error: No URL found for calendar 1"},
      {"web", "https://x", "error: No URL found for web https://x"},
      {"Email", "7", "error: No URL found for Email 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.type, c.id), c.expected) << c.type << " " << c.id;
}

TEST_F(CitationUrlTest, DatabaseErrorsReadAsNotFound) {
  // Id 3 resolved while the table existed, so the not-found text here comes from the failing
  // query.
  exec("DROP TABLE onedrive_files");
  EXPECT_EQ(resolve("file", "3"), "error: No URL found for file 3");
}

}  // namespace
}  // namespace velmor::chat
