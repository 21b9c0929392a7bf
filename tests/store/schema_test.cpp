// create_schema on a fresh database, a second time on the same database, and
// on databases of older shapes built by hand.

#include "store/schema.h"
#include "store/sqlite/start_checks.h"
#include "store/sqlite/store.h"
#include "store_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

namespace velmor::store {
namespace {

using MasterRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

// sqlite_master in a stable order, one object per paragraph.
std::string schema_snapshot(const Store& store) {
  // Sorting by type and name makes the text independent of the order in which objects were
  // created, so a migrated database and a second start can be compared as plain strings.
  auto rows = store.fetch_all<MasterRow>("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(rows.ok());
  std::string out;
  // sql is NULL for the indexes SQLite creates itself for UNIQUE and PRIMARY KEY constraints; the
  // placeholder keeps them visible in the snapshot.
  for (const auto& [type, name, table, sql] : *rows)
    out += fmt::format("{} {} ON {}\n{}\n\n", type, name, table, sql.value_or("(no sql)"));
  return out;
}

std::vector<std::string> columns_of(const Store& store, const std::string& table) {
  // The table name is pasted into the SQL text, so it must be a plain name without quotes.
  auto names = store.fetch_all<std::string>(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  EXPECT_TRUE(names.ok());
  return *names;
}

bool has_object(const Store& store, const std::string& name) {
  // Looks at names of any type, so it works for tables, indexes and triggers alike.
  return *store.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name}) == 1;
}

// Fixture that opens an empty database and, unlike one that needs ready tables, leaves the schema
// to the test. A test either calls create() at once or first builds an older shape with run_sql,
// then compares the log messages, the sqlite_master snapshot and the stored rows across one or
// more runs of create_schema.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
  }

  // Runs the statements one by one in the order given and stops at the first failure, so later
  // ones may rely on tables made by earlier ones.
  void run_sql(std::initializer_list<const char*> statements) {
    for (const char* sql : statements) {
      auto r = store_->execute(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
    }
  }

  // Can be called repeatedly in one test, and each call stands for one start of the application. A
  // failure returns only from this helper, so a test that needs the Status itself calls
  // create_schema directly.
  void create() {
    core::Status s = create_schema(*store_);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
  }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(SchemaTest, AFreshDatabaseMatchesTheGoldenSchemaAndASecondRunChangesNothing) {
  // Set up before create() so that the messages of the first run are captured.
  testing::LogCapture log;
  create();
  const std::string first = schema_snapshot(*store_);

  // The macro is joined to the file name as adjacent string literals, so the build has to define
  // it as a quoted string.
  const std::filesystem::path golden = VELMOR_STORE_GOLDEN_DIR "/fresh_schema.txt";
  // The temporary stream is closed at the end of this statement, so the read below sees the
  // complete new file. A run with the variable set therefore compares the schema with itself and
  // proves nothing; the change to the golden file is what needs reading.
  if (std::getenv("VELMOR_UPDATE_GOLDEN")) std::ofstream(golden) << first;
  std::ifstream in(golden);
  std::stringstream expected;
  expected << in.rdbuf();
  // If the golden file cannot be opened, the expected text stays empty and the comparison fails,
  // so a missing file does not pass unnoticed.
  EXPECT_EQ(first, expected.str()) << "set VELMOR_UPDATE_GOLDEN=1 to rewrite " << golden;

  // What a fresh database logs: the columns its creation statements lack.
  EXPECT_EQ(log.count("Added 'ignored' column to files table"), 1u);
  // Zero, because the statement that creates chat_threads already contains both columns; they are
  // added only to older databases.
  EXPECT_EQ(log.count("Added 'source' column to chat_threads"), 0u);
  EXPECT_EQ(log.count("Added 'scheduled_task_id' column to chat_threads"), 0u);
  for (const char* column :
       {"emails.remote_id", "emails.remote_modified_at", "emails.local_modified_at", "emails.deleted_at",
        "teams_messages.remote_id", "teams_messages.sync_state", "teams_messages.remote_modified_at",
        "teams_messages.deleted_at", "teams_messages.deleted_locally", "teams_messages.needs_embedding",
        "teams_chats.remote_id", "teams_chats.sync_state", "teams_chats.remote_modified_at", "teams_chats.deleted_at"})
    EXPECT_EQ(log.count(std::string("Added column ") + column), 1u) << column;
  // The loop above checks the fourteen known columns one by one, and this total makes sure that no
  // others were added. The 'ignored' message is worded differently and does not count towards this
  // prefix.
  EXPECT_EQ(log.count_prefix("Added column "), 14u);
  EXPECT_EQ(log.count_prefix("legacy calendar cleanup skipped"), 3u);
  EXPECT_EQ(log.count("All database tables initialized successfully"), 1u);
  // A fresh database has nothing to convert, so a migration or backfill message here would mean
  // that an old-shape check also matches the current shape.
  EXPECT_EQ(log.count_prefix("Migrating"), 0u);
  EXPECT_EQ(log.count_prefix("Backfill"), 0u);

  testing::LogCapture second_log;
  create();
  EXPECT_EQ(schema_snapshot(*store_), first);
  // The shorter prefix covers both wordings, "Added column ..." and "Added '...' column", so no
  // column of either kind may be added twice.
  EXPECT_EQ(second_log.count_prefix("Added"), 0u);
  // The whole-table checks ran with the first start; the second only reads the schema.
  EXPECT_EQ(second_log.count("Legacy calendar tables/embeddings cleanup attempted"), 0u);
  EXPECT_EQ(second_log.count("Query statistics updated with ANALYZE"), 0u);
}

// Damage that only a whole-table check finds: left alone while the marker
// says the checks were done, mended once when it asks for them again (an
// older database, or a delete that stopped between the tables).
struct DamageCase {
  const char* name;
  std::vector<const char*> damage;
  // The complete message that create_schema logs when it performs this repair; it is compared as a
  // whole, so rewording the log breaks the case.
  const char* repair_log;
  // Returns true as long as the damage is present. It is asked both after the start that must
  // leave the damage alone and after the one that must mend it.
  std::function<bool(const Store&)> damaged;
};

// Each case goes through four starts: one creates the schema, one runs after the damage and must
// ignore it, one follows request_start_checks and must repair it, and a last one must not repeat
// the repair. This keeps the costly checks out of ordinary starts without losing them when they
// are needed.
TEST_F(SchemaTest, WholeTableChecksRunOnceEachTimeTheMarkerAsksForThem) {
  const auto count = [](const Store& s, const char* sql) { return *s.fetch_scalar<std::int64_t>(sql); };
  // Each row breaks the agreement between the chunk tables in its own way. Calendar chunk 50 is in
  // both unified_embeddings and the full-text table, so both counts must fall to zero. Row 77
  // exists only in the full-text table. Chunk 60 has no row in unified_vec_embeddings, so its test
  // is reversed: it counts as damaged while the count is 0.
  const std::vector<DamageCase> cases = {
      {"a chunk of the removed calendar source",
       {"INSERT INTO unified_embeddings (id, content_id, source_type, local_id, chunk_index, chunk_text, vector) "
        "VALUES (50, 'ev1', 'Calendar', 1, 0, 'meeting', x'00')",
        "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type) "
        "VALUES (50, 'meeting', 'ev1', 'Calendar')"},
       "Legacy calendar tables/embeddings cleanup attempted",
       [count](const Store& s) {
         return count(s, "SELECT COUNT(*) FROM unified_embeddings WHERE source_type = 'Calendar'") +
                    count(s, "SELECT COUNT(*) FROM unified_chunks_fts WHERE source_type = 'Calendar'") >
                0;
       }},
      {"a full-text row that names no chunk",
       {"INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type) "
        "VALUES (77, 'orphan', 'gone', 'Email')"},
       "Realigning unified_chunks_fts row ids with unified_embeddings",
       [count](const Store& s) { return count(s, "SELECT COUNT(*) FROM unified_chunks_fts WHERE rowid = 77") > 0; }},
      {"a chunk without its vector row",
       {"INSERT INTO unified_embeddings (id, content_id, source_type, local_id, chunk_index, chunk_text, vector) "
        "VALUES (60, 'm1', 'Email', 1, 0, 'hola', zeroblob(1536))"},
       "Backfilling 1 embeddings into vec0 table",
       [count](const Store& s) {
         return count(s, "SELECT COUNT(*) FROM unified_vec_embeddings WHERE embedding_id = 60") == 0;
       }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that neither the damage nor the marker of one case reaches
    // the next.
    testing::TempDir dir;
    auto s = testing::open_store(dir.path() / "velmor.db");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(create_schema(*s).ok());
    // Creating the schema has already done the checks and set the marker; otherwise the next start
    // would repair the damage and the case would show nothing.
    EXPECT_FALSE(start_checks_due(*s));
    for (const char* sql : c.damage) ASSERT_TRUE(s->execute(sql).ok()) << sql;

    {
      // Each start has its own capture in its own block, so the counts belong to that start alone.
      testing::LogCapture log;
      ASSERT_TRUE(create_schema(*s).ok());
      EXPECT_EQ(log.count(c.repair_log), 0u);
      EXPECT_EQ(log.count("Query statistics updated with ANALYZE"), 0u);
      // The damage must still be there. Without this, a repair that ran but logged nothing would
      // go unnoticed.
      EXPECT_TRUE(c.damaged(*s));
    }
    // Only asks for the checks; the repair itself happens in the next create_schema.
    request_start_checks(*s);
    EXPECT_TRUE(start_checks_due(*s));
    {
      testing::LogCapture log;
      ASSERT_TRUE(create_schema(*s).ok());
      EXPECT_EQ(log.count(c.repair_log), 1u);
      EXPECT_EQ(log.count("Query statistics updated with ANALYZE"), 1u);
      EXPECT_FALSE(c.damaged(*s));
      // The start that did the checks also has to clear the request, or every later start would
      // repeat them.
      EXPECT_FALSE(start_checks_due(*s));
    }
    {
      testing::LogCapture log;
      ASSERT_TRUE(create_schema(*s).ok());
      EXPECT_EQ(log.count(c.repair_log), 0u);
    }
  }
}

TEST_F(SchemaTest, ADatabaseOfAnEarlierBuildGetsTheChecksAndTheStatistics) {
  // Tables without the marker, as every build before it left them.
  run_sql({"CREATE TABLE chat_threads (id INTEGER PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, "
           "updated_at INTEGER NOT NULL, rag_context TEXT)"});
  // One existing table and no marker are enough for the checks to be due, before create_schema has
  // touched anything.
  ASSERT_TRUE(start_checks_due(*store_));
  testing::LogCapture log;
  create();
  EXPECT_EQ(log.count("Query statistics updated with ANALYZE"), 1u);
  EXPECT_EQ(log.count("Legacy calendar tables/embeddings cleanup attempted"), 1u);
  // SQLite creates sqlite_stat1 when ANALYZE runs, so the table confirms what the log line claims.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 1);
  // The marker lives in user_version, an integer in the database header that SQLite starts at 0.
  // Databases from before the marker therefore read as not yet checked, without any table to look
  // it up in.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("PRAGMA user_version"), kStartChecksLevel);
}

TEST_F(SchemaTest, AFilesIndexWithAnotherTokenizerIsRebuiltSoWordsMatchWithoutDiacritics) {
  // The old index uses remove_diacritics 0, so "canción" is indexed with its accent. The 'rebuild'
  // command fills it from the files table; without it the search below would find nothing for the
  // wrong reason.
  run_sql({"CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL, "
           "folder TEXT, text_excerpt TEXT, has_embeddings BOOLEAN DEFAULT 0)",
           "CREATE VIRTUAL TABLE files_fts USING fts5(name, text_excerpt, content='files', content_rowid='id', "
           "tokenize='unicode61 remove_diacritics 0')",
           "INSERT INTO files (id, path, name, text_excerpt) VALUES (7, '/d/informe.txt', 'informe', "
           "'la canción del año')",
           "INSERT INTO files_fts(files_fts) VALUES('rebuild')"});
  auto before = store_->fetch_all<std::int64_t>("SELECT rowid FROM files_fts WHERE files_fts MATCH 'cancion'");
  // Establishes the starting point: the old index does not find the word without its accent, so
  // the later match is due to the new tokenizer.
  ASSERT_TRUE(before->empty());

  testing::LogCapture log;
  create();
  EXPECT_EQ(log.count("Migrating files_fts tokenizer to unicode61"), 1u);
  EXPECT_EQ(log.count("files_fts rebuilt with unicode61 tokenizer"), 1u);
  // The result is 7, the id of the files row, so the rebuilt index still uses that id as its rowid
  // and can be joined back to files.
  EXPECT_EQ(*store_->fetch_all<std::int64_t>("SELECT rowid FROM files_fts WHERE files_fts MATCH 'cancion'"),
            std::vector<std::int64_t>{7});

  // The second start must recognise the tokenizer it installed itself; otherwise the index would
  // be rebuilt at every start.
  testing::LogCapture again;
  create();
  EXPECT_EQ(again.count_prefix("Migrating files_fts"), 0u);
  EXPECT_EQ(again.count_prefix("files_fts rebuilt"), 0u);
}

TEST_F(SchemaTest, APagesIndexWithAnotherTokenizerIsRebuilt) {
  // The page id is text, so this index is tied to the table's implicit rowid instead. It is never
  // filled here, so the match on 'reunion' below can only come from a rebuild that read the page
  // from onenote_pages.
  run_sql({"CREATE TABLE onenote_pages (id TEXT PRIMARY KEY, section_id TEXT NOT NULL, notebook_id TEXT NOT NULL, "
           "title TEXT NOT NULL, content_preview TEXT, created_date_time TEXT NOT NULL, "
           "last_modified_date_time TEXT NOT NULL, has_embeddings BOOLEAN DEFAULT 0)",
           "CREATE VIRTUAL TABLE onenote_pages_fts USING fts5(title, content_preview, content='onenote_pages', "
           "content_rowid='rowid', tokenize='unicode61 remove_diacritics 0')",
           "INSERT INTO onenote_pages VALUES ('p1', 's', 'n', 'Reunión', 'acta', '', '', 0)"});
  testing::LogCapture log;
  create();
  EXPECT_EQ(log.count("Migrating onenote_pages_fts tokenizer to unicode61"), 1u);
  EXPECT_EQ(log.count("onenote_pages_fts rebuilt with unicode61 tokenizer"), 1u);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM onenote_pages_fts WHERE onenote_pages_fts MATCH 'reunion'"),
            1);
}

// Older shapes that gain what they lack while keeping their rows.
struct MigrationCase {
  const char* name;
  // Statements that build the old database, run in order before create_schema. The check then
  // receives the store and the log of the first start only.
  std::vector<const char*> old_shape;
  std::function<void(const Store&, const testing::LogCapture&)> check;
};

TEST_F(SchemaTest, OlderShapesAreBroughtUpToDate) {
  // The cases cover added columns, a widened CHECK constraint, a table that already has part of
  // the newer columns, and the removal of tables no longer used. Statements within a case depend
  // on their order, such as the index and the trigger that follow their tables.
  const std::vector<MigrationCase> cases = {
      {"chat threads without source and task id",
       {"CREATE TABLE chat_threads (id INTEGER PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, rag_context TEXT)",
        "INSERT INTO chat_threads VALUES (1, 'old', 10, 20, NULL)"},
       [](const Store& s, const testing::LogCapture& log) {
         EXPECT_EQ(log.count("Added 'source' column to chat_threads"), 1u);
         EXPECT_EQ(log.count("Added 'scheduled_task_id' column to chat_threads"), 1u);
         // The row was written before the column existed, so "user" shows that older threads are
         // given the default and not NULL.
         EXPECT_EQ(*s.fetch_scalar<std::string>("SELECT source FROM chat_threads WHERE id = 1"), "user");
       }},
      {"sync metadata admitting four integrations",
       {"CREATE TABLE sync_metadata (integration TEXT PRIMARY KEY, state_json TEXT NOT NULL, updated_at TEXT NOT "
        "NULL, CHECK (integration IN ('email', 'calendar', 'teams', 'onedrive')))",
        "INSERT INTO sync_metadata VALUES ('email', '{\"delta\":1}', '2024-01-01 00:00:00')"},
       [](const Store& s, const testing::LogCapture&) {
         // SQLite cannot alter a CHECK constraint in place, so admitting more names means
         // replacing the table. The saved state has to survive that, or the integration would lose
         // its sync position.
         EXPECT_EQ(*s.fetch_scalar<std::string>("SELECT state_json FROM sync_metadata WHERE integration = 'email'"),
                   "{\"delta\":1}");
         for (const char* integration : {"files", "onenote"})
           EXPECT_TRUE(s.execute("INSERT INTO sync_metadata VALUES (?, '{}', datetime('now'))", {integration}).ok())
               << integration;
         // The constraint was widened, not dropped: a name outside the list is still refused.
         EXPECT_FALSE(s.execute("INSERT INTO sync_metadata VALUES ('other', '{}', datetime('now'))").ok());
       }},
      {"emails that already have every added column",
       {"CREATE TABLE emails (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT UNIQUE NOT NULL, subject TEXT, "
        "from_email TEXT, received_datetime TEXT NOT NULL, folder_id TEXT, has_embeddings INTEGER DEFAULT 0, needs_embedding INTEGER "
        "DEFAULT 1, embedding_content TEXT, deleted_locally INTEGER DEFAULT 0, ignored INTEGER DEFAULT 0, "
        "sync_state TEXT DEFAULT 'synced')"},
       [](const Store& s, const testing::LogCapture& log) {
         EXPECT_EQ(log.count("Microsoft Email tables and indexes created successfully"), 1u);
         const auto cols = columns_of(s, "emails");
         // The old table has no remote_id, so a count of 1 shows that it was added even though
         // many of the other columns were already there.
         EXPECT_EQ(std::count(cols.begin(), cols.end(), "remote_id"), 1);
       }},
      {"tables of earlier designs",
       {"CREATE TABLE embeddings (id INTEGER PRIMARY KEY)", "CREATE VIRTUAL TABLE chunks_fts USING fts5(t)",
        "CREATE VIRTUAL TABLE vec_embeddings USING vec0(embedding float[4])",
        "CREATE TABLE onenote_embeddings (id INTEGER PRIMARY KEY, page_id TEXT)",
        "CREATE INDEX idx_onenote_embeddings_page ON onenote_embeddings(page_id)",
        "CREATE TABLE teams_embeddings (id INTEGER PRIMARY KEY)",
        "CREATE TRIGGER teams_embeddings_ai AFTER INSERT ON teams_embeddings BEGIN SELECT 1; END",
        "CREATE TABLE email_embeddings (id INTEGER PRIMARY KEY)", "CREATE TABLE calendar_events (id TEXT)",
        "CREATE VIRTUAL TABLE calendar_events_fts USING fts5(t)", "CREATE TABLE calendar_sync_state (id TEXT)"},
       [](const Store& s, const testing::LogCapture& log) {
         // The list includes an index and a trigger because SQLite drops them together with their
         // table. Finding one of them here would mean that its table was kept or created again.
         for (const char* gone :
              {"embeddings", "chunks_fts", "vec_embeddings", "onenote_embeddings", "idx_onenote_embeddings_page",
               "teams_embeddings", "teams_embeddings_ai", "email_embeddings", "calendar_events",
               "calendar_events_fts", "calendar_sync_state"})
           EXPECT_FALSE(has_object(s, gone)) << gone;
         EXPECT_EQ(log.count("Dropped legacy embedding tables (vec_embeddings, chunks_fts, embeddings)"), 1u);
       }},
  };
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto s = testing::open_store(dir.path() / "velmor.db");
    ASSERT_TRUE(s.ok());
    for (const char* sql : c.old_shape) ASSERT_TRUE(s->execute(sql).ok()) << sql;
    // Starts after the old shape has been built, so it holds only what create_schema logs.
    testing::LogCapture log;
    core::Status created = create_schema(*s);
    ASSERT_TRUE(created.ok()) << created.error().full_message();
    c.check(*s, log);
    // Converged: a further start leaves the same schema.
    const std::string snapshot = schema_snapshot(*s);
    // A migration whose condition still holds after it has run would show up here as a changed
    // schema or a failing second start.
    ASSERT_TRUE(create_schema(*s).ok());
    EXPECT_EQ(schema_snapshot(*s), snapshot);
  }
}

// Guards against a start-up step that switches the flags back on. Every choice is stored as 0, the
// opposite of what such a step would write, and must still be 0 after another start.
TEST_F(SchemaTest, StartUpKeepsTheUsersRetrievalChoices) {
  create();
  // The group comes first because the channel refers to it and foreign keys are enforced.
  run_sql({"INSERT INTO teams_groups (id, display_name) VALUES ('g', 'Team')",
           "INSERT INTO teams_channels (id, team_id, display_name, include_in_rag) VALUES ('c', 'g', 'General', 0)",
           "INSERT INTO teams_chats (id, chat_type, include_in_rag) VALUES ('chat', 'oneOnOne', 0)",
           "INSERT INTO email_folders (id, display_name, sync_enabled, include_in_rag, last_sync) "
           "VALUES ('f', 'Inbox', 0, 0, 1700000000)"});
  create();
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT include_in_rag FROM teams_channels"), 0);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT include_in_rag FROM teams_chats"), 0);
  // Adding the two flags checks both with one query; the sum is 0 only when neither has been
  // switched on.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT sync_enabled + include_in_rag FROM email_folders"), 0);
}

TEST_F(SchemaTest, ConstraintsAndCascadesHold) {
  create();
  // Exactly one status row must exist without the test inserting it, so create_schema supplies it.
  // The refusal of id 2 on the next line keeps it the only one.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM email_sync_status WHERE history_days = 30"), 1);
  EXPECT_FALSE(store_->execute("INSERT INTO email_sync_status (id) VALUES (2)").ok());

  // The notebook insert names no columns, so its twelve values must match the table in number and
  // order; adding a column to onenote_notebooks means changing this line. Each DELETE comes after
  // the inserts that depend on it, so that there is something to cascade to.
  run_sql({"INSERT INTO onenote_notebooks VALUES ('n', 'NB', '', '', 0, NULL, 0, NULL, NULL, NULL, 0, NULL)",
           "INSERT INTO onenote_sections (id, notebook_id, display_name, created_date_time, last_modified_date_time) "
           "VALUES ('s', 'n', 'S', '', '')",
           "INSERT INTO onenote_pages (id, section_id, notebook_id, title, created_date_time, "
           "last_modified_date_time) VALUES ('p', 's', 'n', 'P', '', '')",
           "DELETE FROM onenote_notebooks",
           "INSERT INTO teams_groups (id, display_name) VALUES ('g', 'Team')",
           "INSERT INTO teams_channels (id, team_id, display_name) VALUES ('c', 'g', 'General')",
           "INSERT INTO teams_messages (id, source_type, source_id, team_id, created_date_time) "
           "VALUES ('m', 'channel', 'c', 'g', '')",
           "DELETE FROM teams_groups"});
  // Counts cannot be negative, so a sum of 0 means that both the section and the page went with
  // their notebook.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT (SELECT COUNT(*) FROM onenote_sections) + (SELECT COUNT(*) FROM onenote_pages)"),
            0);
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM teams_channels"), 0);
  // Channels are deleted with their team, but a message only has its team_id cleared. The optional
  // type is needed to read that NULL.
  EXPECT_EQ(*store_->fetch_scalar<std::optional<std::string>>("SELECT team_id FROM teams_messages"), std::nullopt);
}

TEST_F(SchemaTest, AddColumnIfMissingIsQuietAboutWhatIsAlreadyThereOrAbsent) {
  create();
  testing::LogCapture log;
  // A missing table counts as success and is not created, so callers can list columns for tables
  // that a given database may not have.
  EXPECT_TRUE(add_column_if_missing(*store_, "no_such_table", "x", "TEXT").ok());
  EXPECT_FALSE(has_object(*store_, "no_such_table"));
  EXPECT_TRUE(add_column_if_missing(*store_, "files", "ignored", "INTEGER DEFAULT 0").ok());
  // Checked before the call that really adds a column, so it covers only the two calls that had
  // nothing to do.
  EXPECT_EQ(log.count_prefix("Added column"), 0u);

  // create_schema does not give files this column, so here the call has work to do and must log it
  // once, under the module name checked below.
  EXPECT_TRUE(add_column_if_missing(*store_, "files", "needs_embedding", "INTEGER DEFAULT 1").ok());
  EXPECT_EQ(log.count("Added column files.needs_embedding"), 1u);
  EXPECT_EQ(log.find("Added column files.needs_embedding").front()["module"], "schema_sync");
  // The unclosed parenthesis is a syntax error in SQLite. It shows that a failing ALTER TABLE is
  // reported and not treated like the harmless cases above.
  EXPECT_FALSE(add_column_if_missing(*store_, "files", "bad", "INTEGER DEFAULT (").ok());
}

TEST_F(SchemaTest, AFailedRebuildLeavesThePreviousIndexInPlace) {
  // A rebuild that cannot read its content table fails inside the migration's
  // transaction: the old index stays as it was.
  run_sql({"CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL)",
           "CREATE VIRTUAL TABLE files_fts USING fts5(name, text_excerpt, content='files', content_rowid='id', "
           "tokenize='unicode61')"});
  // The stored SQL contains the tokenizer clause, so comparing it later tells the old index from a
  // rebuilt one. The files table above has no text_excerpt although the index declares it, which
  // is what makes the rebuild fail.
  const std::optional<std::string> before =
      *store_->fetch_optional<std::string>("SELECT sql FROM sqlite_master WHERE name = 'files_fts'");
  testing::LogCapture log;
  core::Status s = create_schema(*store_);
  // The error must reach the caller; a start that only logged it would go on with an index that
  // was never migrated.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(log.count("Migrating files_fts tokenizer to unicode61"), 1u);
  // The first message shows that the migration began, and the absence of this one that it did not
  // finish. Together they rule out a failure somewhere earlier.
  EXPECT_EQ(log.count("files_fts rebuilt with unicode61 tokenizer"), 0u);
  // Creating and dropping tables is transactional in SQLite, so the rollback also brings back an
  // index that had already been dropped.
  EXPECT_EQ(*store_->fetch_optional<std::string>("SELECT sql FROM sqlite_master WHERE name = 'files_fts'"), before);
}

}  // namespace
}  // namespace velmor::store
