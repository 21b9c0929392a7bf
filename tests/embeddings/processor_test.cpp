// The generator's batches over the pool, and the job processor with its
// chunk writer: rows replaced as a whole, or not at all.

#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings_v2/unified_index.h"
#include "embeddings_v2/unified_schema.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>

namespace velmor::embeddings {
namespace {

using embeddings_v2::SourceType;
using ::testing::StartsWith;

// Answers vectors of `width` for each text and records each call's texts.
struct Recorder final : EmbeddingModel {
  // Guards the append to calls, since embed may be entered from a pool thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::size_t width = 384;
  // Runs after the call has been recorded and with mu released, so a hook can act in the middle of
  // a batch, for example by cancelling the token.
  std::function<void()> on_call;
  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts, std::size_t) override {
    {
      std::lock_guard g(mu);
      calls.push_back(texts);
    }
    if (on_call) on_call();
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(width, 0.5f));
  }
};

// The manager owns the model, so out is a plain observer that is valid only while the manager
// lives. The list is filled with push_back because an initializer list would have to copy the
// unique_ptr.
std::shared_ptr<EmbeddingsManager> manager_over(Recorder*& out) {
  auto model = std::make_unique<Recorder>();
  out = model.get();
  std::vector<std::unique_ptr<EmbeddingModel>> models;
  models.push_back(std::move(model));
  return std::make_shared<EmbeddingsManager>(std::move(models));
}

// Makes n chunks whose text and index both carry their position, so a test can tell when results
// come back out of order. Chunk 5 reads "chunk 5" and spans tokens 5 to 6.
std::vector<Chunk> numbered(std::size_t n) {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < n; ++i) chunks.push_back(Chunk{"chunk " + std::to_string(i), std::nullopt, std::nullopt, i, i, i + 1});
  return chunks;
}

// 100 chunks split into 48 + 48 + 4, so the model is called three times. The results must come
// back as one list in input order, whatever batch a chunk travelled in.
TEST(LocalEmbeddingGenerator, EmbedsInBatchesOfFortyEightWithThePassagePrefix) {
  Recorder* model = nullptr;
  LocalEmbeddingGenerator gen(EmbeddingConfig{manager_over(model)});
  auto out = gen.embed_batch(numbered(100), core::CancellationToken());
  ASSERT_TRUE(out.ok()) << out.error().full_message();
  ASSERT_EQ(out->size(), 100u);
  ASSERT_EQ(model->calls.size(), 3u);
  EXPECT_EQ(model->calls[0].size(), 48u);
  EXPECT_EQ(model->calls[1].size(), 48u);
  EXPECT_EQ(model->calls[2].size(), 4u);
  EXPECT_EQ(model->calls[0][0], "passage: chunk 0");
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ((*out)[i].chunk_index, i);
    EXPECT_EQ((*out)[i].text, "chunk " + std::to_string(i));  // stored without the prefix
  }
  // An empty list succeeds without reaching the model: the call count stays at 3.
  EXPECT_TRUE(gen.embed_batch({}, core::CancellationToken())->empty());
  EXPECT_EQ(model->calls.size(), 3u);

  auto q = gen.embed_query("dónde");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(model->calls.back(), std::vector<std::string>{"query: dónde"});
}

// Covers three ways a call ends early: a token cancelled before the start, one cancelled while the
// model is running, and vectors of the wrong width. In the first case the model must not be called
// at all.
TEST(LocalEmbeddingGenerator, CancelBetweenBatchesAndAWrongWidthEndTheCall) {
  Recorder* model = nullptr;
  auto manager = manager_over(model);
  LocalEmbeddingGenerator gen(EmbeddingConfig{manager});
  core::CancellationToken before;
  before.cancel();
  auto cancelled = gen.embed_batch(numbered(60), before);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "Processing cancelled");
  EXPECT_TRUE(model->calls.empty());

  core::CancellationToken during;
  model->on_call = [&] { during.cancel(); };  // the running batch stops waiting
  auto stopped = gen.embed_batch(numbered(60), during);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "Model error: Embedding cancelled");
  // Under the model's words it is a cancellation, not a model that failed
  // (which would mark the item's embedding as failed).
  EXPECT_TRUE(stopped.error().is(core::ErrorKind::Cancelled));
  // 60 chunks would need a batch of 48 and one of 12. A single recorded call shows that the second
  // batch was not sent after the cancellation.
  EXPECT_EQ(model->calls.size(), 1u);

  // The hook is cleared so that the width is the one thing left that can stop this call.
  model->on_call = {};
  model->width = 10;
  auto wrong = gen.embed_batch(numbered(2), core::CancellationToken());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Invalid embedding dimension: expected 384, got 10");
}

// A generator whose vectors and timing the test decides.
struct ScriptedGenerator final : EmbeddingGenerator {
  // Gives the vector for a chunk index, which lets a test spoil one chosen chunk and leave the
  // others valid.
  std::function<std::vector<float>(std::size_t index)> vector = [](std::size_t) { return std::vector<float>(384, 0.1f); };
  std::mutex mu;
  std::condition_variable cv;
  // While true, embed_batch blocks before it produces anything. Set it before the job starts, and
  // clear it through release() so that the waiting thread wakes.
  bool hold = false;
  // Copies the chunk's fields through and adds the scripted vector. The cancellation token is
  // ignored, so a held call does not return when its job is cancelled or times out; it returns
  // after release().
  core::Result<std::vector<EmbeddedChunk>> embed_batch(const std::vector<Chunk>& chunks,
                                                       const core::CancellationToken&) override {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
    }
    std::vector<EmbeddedChunk> out;
    for (const Chunk& c : chunks)
      out.push_back(EmbeddedChunk{c.text, c.section_title, c.page_number, c.chunk_index, c.start_token, c.end_token,
                                  vector(c.chunk_index)});
    return out;
  }
  // The job path under test is meant to go through embed_batch. These two answer with an error, so
  // a job that came to depend on them would not pass quietly.
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override { return core::Error("unused"); }
  core::Result<std::vector<float>> embed_query(const std::string&) override { return core::Error("unused"); }
  std::size_t dimension() const override { return 384; }
  // hold changes under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep on. Notifying after the unlock lets the woken thread take the mutex at once.
  void release() {
    {
      std::lock_guard g(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

// Gives each test a new store holding five old rows for "doc" and one for "other". The first are
// what a job must replace or leave alone; the second shows whether a job touches another item's
// rows.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
    for (int i = 0; i < 5; ++i) testing::insert_chunk(*store_, "doc", "LocalFile", 7, i, "old text " + std::to_string(i));
    testing::insert_chunk(*store_, "other", "LocalFile", 8, 0, "unrelated");
  }

  // Counts an item's rows in the main, full-text and vector tables, in that order. The vector
  // table is reached by joining on the embedding id, so a vector row whose main row is gone is not
  // counted. A failed query is not handled here: the result is dereferenced directly.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> counts_of(const std::string& content) {
    auto q = [&](const char* sql) { return *store_->fetch_scalar<std::int64_t>(sql, {content}); };
    return {q("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ?"),
            q("SELECT COUNT(*) FROM unified_chunks_fts WHERE content_id = ?"),
            q("SELECT COUNT(*) FROM unified_vec_embeddings v JOIN unified_embeddings e ON e.id = v.embedding_id "
              "WHERE e.content_id = ?")};
  }
  // The text at the lowest chunk_index of "doc": "old text 0" while the seeded rows stand, and an
  // empty string when there are no rows.
  std::string old_text_kept() {
    return store_->fetch_scalar<std::string>("SELECT chunk_text FROM unified_embeddings WHERE content_id = 'doc' "
                                             "ORDER BY chunk_index LIMIT 1").value_or("");
  }

  // Long enough for several chunks of the local-file rules.
  std::string text_ = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "The quarterly report shows growth in the northern region this year. ";
    return s;
  }();
  // Members are destroyed in reverse order, so the fixture lets go of store_ before dir_, which
  // holds the database file, is destroyed.
  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ScriptedGenerator> gen_ = std::make_shared<ScriptedGenerator>();
  const text_extractors_v2::Cl100kTokenizer& tok_ = text_extractors_v2::load_cl100k_tokenizer();
};

TEST_F(ProcessorTest, AJobReplacesAllRowsOfItsItemWithEqualCountsInTheThreeTables) {
  testing::LogCapture log;
  std::vector<JobProgress::Kind> notes;
  // With a limit of 0 the job still runs to completion, so 0 does not mean an immediate timeout.
  EmbeddingProcessor p(store_, gen_, tok_, 0, [&](const JobProgress& n) { notes.push_back(n.kind); });
  auto r = p.process_embedding_job(EmbeddingJob{"doc", "Doc", text_, 7, SourceType::LocalFile}, core::CancellationToken());
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  const auto n = static_cast<std::int64_t>(r->chunks);
  // More than one chunk is required, or the equal counts below would say little about a job that
  // writes several rows.
  ASSERT_GT(n, 1);
  EXPECT_EQ(counts_of("doc"), std::make_tuple(n, n, n));
  EXPECT_EQ(counts_of("other"), std::make_tuple(1, 1, 1));
  // Equal counts alone could hide rows that are paired wrongly. This join also requires the
  // full-text rowid to be the main row's id, the texts to match, and a missing title to be stored
  // as NULL in both tables.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM unified_chunks_fts f JOIN unified_embeddings e ON e.id = f.rowid "
                "WHERE e.content_id = 'doc' AND f.chunk_text = e.chunk_text AND f.section_title IS NULL "
                "AND e.section_title IS NULL"),
            n);
  // The stored vector is a blob of 384 floats at 4 bytes, 1536 bytes in all.
  EXPECT_EQ(*store_->fetch_scalar<std::int64_t>("SELECT length(vector) FROM unified_embeddings WHERE content_id = 'doc' LIMIT 1"),
            384 * 4);
  EXPECT_GT(r->total_tokens, 0u);
  EXPECT_THAT(notes, ::testing::ElementsAre(JobProgress::Kind::Chunked, JobProgress::Kind::Embedded,
                                            JobProgress::Kind::Completed));
  EXPECT_EQ(log.count_prefix(fmt::format("content={} chars chunks={} | chunk=", text_.size(), n)), 1u);

  // No text: the old rows go and nothing comes in.
  auto empty = p.process_embedding_job(EmbeddingJob{"doc", "Doc", std::nullopt, 7, SourceType::LocalFile}, core::CancellationToken());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->chunks, 0u);
  EXPECT_EQ(empty->total_tokens, 0u);
  EXPECT_EQ(counts_of("doc"), std::make_tuple(0, 0, 0));
}

TEST_F(ProcessorTest, AJobFailingMidInsertOrTimingOutLeavesThePreviousRows) {
  // Chunk 0 gets a valid vector and chunk 1 a NaN one, so the error comes from the vector table
  // once the write is under way. The five old rows can then survive only if their deletion is
  // undone along with the new inserts.
  gen_->vector = [](std::size_t i) {
    return std::vector<float>(384, i == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.1f);
  };
  EmbeddingProcessor p(store_, gen_, tok_, 0);
  auto failed = p.process_embedding_job(EmbeddingJob{"doc", "Doc", text_, 7, SourceType::LocalFile}, core::CancellationToken());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("Storage error: vec0 serialize: "));
  EXPECT_EQ(counts_of("doc"), std::make_tuple(5, 5, 5));
  EXPECT_EQ(old_text_kept(), "old text 0");

  // The vectors are valid again, so the held generator is what keeps the next job from finishing.
  gen_->vector = [](std::size_t) { return std::vector<float>(384, 0.1f); };
  gen_->hold = true;
  // A pool of its own with one worker lets the test shut it down and so wait for the abandoned
  // work without disturbing other users of a pool.
  core::TaskPool pool(core::TaskPoolOptions{.workers = 1});
  EmbeddingProcessor limited(store_, gen_, tok_, 30, {}, pool);
  auto timed_out =
      limited.process_embedding_job(EmbeddingJob{"doc", "Doc", text_, 7, SourceType::LocalFile}, core::CancellationToken());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "Timeout processing: doc");
  // Must come before the shutdown: until hold is cleared, the worker stays blocked inside
  // embed_batch and cannot end.
  gen_->release();
  pool.shutdown();  // the abandoned work ends here and must not commit
  EXPECT_EQ(counts_of("doc"), std::make_tuple(5, 5, 5));
  EXPECT_EQ(old_text_kept(), "old text 0");
}

TEST_F(ProcessorTest, TheWrittenHookRunsInTheRowsTransaction) {
  // It sees the old rows gone, and a job failing mid-insert leaves nothing of it.
  ASSERT_TRUE(store_->execute("CREATE TABLE flags (rows INTEGER)").ok());
  // Builds a new job for each run. The hook stores how many old rows it could see, which turns the
  // moment it ran into a value the test can read afterwards.
  auto flag_job = [&] {
    EmbeddingJob job{"doc", "Doc", text_, 7, SourceType::LocalFile};
    job.on_written = [](const store::Executor& db) {
      // Reads through the executor passed in, not through store_, so the count reflects the
      // uncommitted state of the job's own transaction. New chunks do not match the pattern, as
      // text_ does not contain "old text".
      auto n = db.fetch_scalar<std::int64_t>(
          "SELECT COUNT(*) FROM unified_embeddings WHERE content_id = 'doc' AND chunk_text LIKE 'old text%'", {});
      ASSERT_TRUE(n.ok());
      ASSERT_TRUE(db.execute("INSERT INTO flags (rows) VALUES (?)", {*n}).ok());
    };
    return job;
  };
  auto flags = [&] { return store_->fetch_all<std::int64_t>("SELECT rows FROM flags", {}).value_or({}); };
  EmbeddingProcessor p(store_, gen_, tok_, 0);

  gen_->vector = [](std::size_t i) {
    return std::vector<float>(384, i == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.1f);
  };
  ASSERT_FALSE(p.process_embedding_job(flag_job(), core::CancellationToken()).ok());
  EXPECT_TRUE(flags().empty());

  gen_->vector = [](std::size_t) { return std::vector<float>(384, 0.1f); };
  auto done = p.process_embedding_job(flag_job(), core::CancellationToken());
  ASSERT_TRUE(done.ok()) << done.error().message();
  // One row with the value 0: the hook ran once in the job that succeeded, after the five old rows
  // had been deleted, and its insert was committed with the job.
  EXPECT_THAT(flags(), ::testing::ElementsAre(0));
}

TEST(VectorForms, BlobIsLittleEndianAndJsonIsShortest) {
  auto blob = vector_blob({1.0f, -2.5f});
  // 1.0f has the bits 0x3F800000 and -2.5f has 0xC0200000; with the low byte first they give the
  // two groups of four bytes here.
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0}));
  EXPECT_EQ(vector_json({0.7f, 1.0f, -0.25f}), "[0.7,1,-0.25]");
}

}  // namespace
}  // namespace velmor::embeddings

namespace velmor::embeddings {
namespace {

// The rows the writer sent before vectors went to vec0 as blobs: the same
// statements with the vector as JSON text, one statement at a time.
void write_as_json_text(const store::Store& store, const std::string& content_id, const std::string& type,
                        std::int64_t local_id, const std::vector<EmbeddedChunk>& chunks) {
  // One transaction covers the delete and the inserts. A failed ASSERT returns from this helper
  // alone, before the commit; the calling test goes on to its comparisons.
  auto tx = store.begin(store::TransactionMode::Immediate);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(embeddings_v2::delete_content_index_rows(*tx, content_id, type).ok());
  for (const EmbeddedChunk& c : chunks) {
    // The main table takes the vector as a blob here too. JSON text goes to the vector table
    // alone, so that is the one difference the comparison puts to the test.
    auto row = tx->execute(
        "INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, start_token, "
        "end_token, section_title, page_number, vector) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {content_id, type, local_id, static_cast<std::int64_t>(c.chunk_index), c.text,
         static_cast<std::int64_t>(c.start_token), static_cast<std::int64_t>(c.end_token), c.section_title,
         c.page_number ? std::optional<std::int64_t>(*c.page_number) : std::nullopt, vector_blob(c.vector)});
    ASSERT_TRUE(row.ok());
    // This id ties the three tables together: it becomes embedding_id in the vector table and
    // rowid in the full-text table.
    const std::int64_t id = row->last_insert_rowid;
    ASSERT_TRUE(tx->execute("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, ?)",
                            {id, vector_json(c.vector), type})
                    .ok());
    ASSERT_TRUE(tx->execute("INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {id, c.text, content_id, type, c.section_title})
                    .ok());
  }
  ASSERT_TRUE(tx->commit().ok());
}

// Distinct unit vectors whose floats have long decimal forms.
std::vector<float> unit_vector(std::uint32_t seed) {
  std::vector<float> v(384);
  double norm = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The multiplication wraps modulo 2^32, which is defined for unsigned values, so a seed gives
    // the same vector on each run. Dropping the low 8 bits leaves 24, which a float holds exactly,
    // and the division by 2^24 maps them into [0, 1). Starting from seed 0, the first element is
    // 3960563 / 16777216 - 0.5, about -0.264 before scaling.
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    norm += static_cast<double>(v[i]) * v[i];
  }
  for (float& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

// Mixes present and missing optional values: odd chunks have a section title and chunk 0 has a
// page number. Chunk 2 spans tokens 20 to 29. Vector seeds are seed * 100 + i, so items with
// different seeds share no vector seed as long as n is at most 100.
std::vector<EmbeddedChunk> item_chunks(std::uint32_t seed, std::size_t n) {
  std::vector<EmbeddedChunk> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(EmbeddedChunk{fmt::format("text {} of item {}", i, seed),
                                i % 2 ? std::optional<std::string>("Section") : std::nullopt,
                                i == 0 ? std::optional<std::uint32_t>(3) : std::nullopt, i, i * 10, i * 10 + 9,
                                unit_vector(seed * 100 + static_cast<std::uint32_t>(i))});
  return out;
}

TEST(ChunkWriter, BlobBoundVectorsGiveTheSameRowsAndNearestNeighboursAsJsonText) {
  testing::TempDir dir;
  auto a = testing::open_store(dir.path() / "blob.db");
  auto b = testing::open_store(dir.path() / "json.db");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*a).ok());
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*b).ok());

  // Writes, a rewrite with fewer chunks and an emptied item.
  struct Write {
    std::string content_id;
    SourceType type;
    std::uint32_t seed;
    std::size_t chunks;
  };
  // After these writes doc-a has 2 chunks, mail-b none, doc-c 5 and doc-d 3. That leaves 10 rows,
  // enough for the 8 neighbours asked for below.
  const std::vector<Write> writes = {
      {"doc-a", SourceType::LocalFile, 1, 4}, {"mail-b", SourceType::Email, 2, 3},
      {"doc-c", SourceType::LocalFile, 3, 5}, {"doc-a", SourceType::LocalFile, 4, 2},
      {"mail-b", SourceType::Email, 5, 0},    {"doc-d", SourceType::OneDriveFile, 6, 3},
  };
  for (const Write& w : writes) {
    const auto chunks = item_chunks(w.seed, w.chunks);
    // The seed also serves as the local id, so rewriting doc-a changes its local id from 1 to 4
    // along with its text and vectors.
    ASSERT_TRUE(write_content_chunks(*a, w.content_id, w.type, w.seed, chunks).ok());
    write_as_json_text(*b, w.content_id, std::string(embeddings_v2::source_type_name(w.type)), w.seed, chunks);
  }

  auto rows_of = [](const store::Store& s, const std::string& sql) {
    std::vector<std::vector<store::Value>> out;
    auto rows = s.fetch_rows(sql, {});
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    for (const store::Row& r : *rows) {
      out.emplace_back();
      for (std::size_t i = 0; i < r.size(); ++i) out.back().push_back(r.value(i));
    }
    return out;
  };
  for (const char* sql :
       {"SELECT id, content_id, source_type, local_id, chunk_index, chunk_text, start_token, end_token, section_title, "
        "page_number, vector FROM unified_embeddings ORDER BY id",
        "SELECT embedding_id, embedding, source_type FROM unified_vec_embeddings ORDER BY embedding_id",
        "SELECT rowid, chunk_text, content_id, source_type, section_title FROM unified_chunks_fts ORDER BY rowid"}) {
    const auto got = rows_of(*a, sql);
    // Two empty results would compare equal, and rows_of also returns an empty list when its query
    // fails, so the rows must be there before the comparison means anything.
    EXPECT_FALSE(got.empty()) << sql;
    EXPECT_EQ(got, rows_of(*b, sql)) << sql;
  }
  // Seeds 400 and 601 belong to stored vectors, chunk 0 of the rewritten doc-a and chunk 1 of
  // doc-d, while 3 matches no stored seed. The queries thus cover both exact hits and a vector
  // that is not in the table.
  for (std::uint32_t q : {3u, 400u, 601u}) {
    const std::string sql = fmt::format(
        "SELECT embedding_id, distance FROM unified_vec_embeddings WHERE embedding MATCH '{}' AND k = 8 "
        "ORDER BY distance",
        vector_json(unit_vector(q)));
    const auto got = rows_of(*a, sql);
    EXPECT_EQ(got.size(), 8u);
    // Ids and distances must be equal without a tolerance, so the JSON text has to parse back to
    // the very floats that the blob carries.
    EXPECT_EQ(got, rows_of(*b, sql)) << q;
  }
}

}  // namespace
}  // namespace velmor::embeddings
