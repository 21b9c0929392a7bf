// The in-memory vector copy answers what vec0 answers: the same top 50 for a
// set of queries and source filters, after every step of a table of write
// sequences (inserts, re-embeddings, deletes, resets, a rolled-back write),
// with the copy started before, between and after the writes.

#include "search/in_memory_vectors.h"
#include "search/vector_distances.h"
#include "search/vector_storage.h"

#include "embeddings/embedding_processor.h"
#include "embeddings_v2/unified_index.h"
#include "embeddings_v2/unified_schema.h"
#include "store/maintenance.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmor::search {
namespace {

// Compares nearest-row searches answered from memory with those of the SQL vector table, and in
// one test with a brute-force sum over the floats. Vectors come from fixed seeds around a few
// centres, so a failing case can be run again. A sequence of steps changes the store, and after
// each step that has a running copy both searches are asked the same queries. The copy must be
// started and filled before it can answer; until then it returns nothing and the table answers.
// The closing tests check the distance and dot-product kernels on their own, against plain loops.
constexpr std::size_t kDim = InMemoryVectors::kDimension;
// Sources repeat every 6 items and centres every 5, so the first 30 of these 40 items already pair
// every source with every centre. A first write of all 40 gives 100 chunks, so a top 50 really
// leaves rows out.
constexpr int kItems = 40;
constexpr int kCenters = 5;

// Scales a vector to length 1. The input must not be all zeros, as the division would then give
// NaN.
std::vector<float> unit(std::vector<float> v) {
  float norm = 0;
  for (float f : v) norm += f * f;
  for (float& f : v) f /= std::sqrt(norm);
  return v;
}

// A repeatable random direction: the same seed gives the same vector within a build. Normally
// distributed components favour no direction once the vector is scaled.
std::vector<float> noise(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& f : v) f = n(rng);
  return unit(std::move(v));
}

// Near one of a few centres, so queries find rows on both sides of the 0.3
// floor and no two distances tie.
std::vector<float> near_center(int center, std::uint32_t seed, float spread) {
  // Centre seeds are 1000 to 1004. Chunk seeds avoid them as long as an item is written fewer than
  // 100 times, as item 1 starts at 1010.
  std::vector<float> c = noise(1000 + static_cast<std::uint32_t>(center));
  std::vector<float> n = noise(seed);
  // Both vectors have length 1, so spread is the length of the offset. Noise in many dimensions is
  // nearly perpendicular to the centre: a spread of 0.9 leaves a cosine near 1/sqrt(1.81), about
  // 0.74. With a query at spread 0.7 that makes about 0.61 for the same centre and about 0 for
  // another one.
  for (std::size_t i = 0; i < kDim; ++i) c[i] += spread * n[i];
  return unit(std::move(c));
}

constexpr SourceType kSources[] = {SourceType::LocalFile, SourceType::Email, SourceType::TeamsMessage,
                                   SourceType::OneNotePage, SourceType::OneDriveFile, SourceType::TeamsChat};

// The source follows from the item number alone, so later steps can find an item's rows again
// without a record: items 1, 7, 13 and so on are Email.
SourceType source_of(int item) { return kSources[item % std::size(kSources)]; }
std::string content_of(int item) { return "item-" + std::to_string(item); }

// One change to the store, or the start of the copy. The item range serves writes, deletes and
// ClearContent; source is read by ClearContent and ClearSource alone, as the others derive it from
// the item or do not need it.
struct Step {
  enum Kind { Start, Write, Delete, ClearContent, ClearSource, ClearAll, FullReset, RolledBack } kind;
  int from = 0, to = 0;  // items [from, to)
  SourceType source = SourceType::LocalFile;
};

class InMemoryVectorsTest : public ::testing::Test {
 protected:
  void SetUp() override { open("velmor.db"); }

  // Lets go of the copy before the store it was started on, then creates an empty database under a
  // new name. A failed ASSERT leaves only this function, so a caller that goes on must check
  // HasFatalFailure.
  void open(const std::string& name) {
    memory_.reset();
    store_.reset();
    auto s = testing::open_store(dir_.path() / name);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    testing::create_full_schema(*store_);
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
  }

  // Chunk counts and vectors change with every write of an item.
  std::vector<embeddings::EmbeddedChunk> chunks_of(int item) {
    // Starts at 1 for an item's first write. A rolled-back write advances it too, because the
    // chunks are built before the write is refused.
    const int version = ++versions_[item];
    std::vector<embeddings::EmbeddedChunk> out;
    // Gives 1 to 4 chunks. Item 10 gets 4 on its first write, then 1, then 2, so rewriting an item
    // both shrinks and grows its set of rows.
    for (int c = 0; c < 1 + (item + version) % 4; ++c) {
      embeddings::EmbeddedChunk chunk;
      chunk.chunk_index = static_cast<std::size_t>(c);
      chunk.text = content_of(item) + " chunk " + std::to_string(c);
      // Item, version and chunk each have their own digits in the seed: item 7, version 2, chunk 1
      // gives 7021. No two chunks share a vector while versions stay below 100.
      chunk.vector = near_center(item % kCenters, static_cast<std::uint32_t>(item * 1000 + version * 10 + c), 0.9f);
      out.push_back(std::move(chunk));
    }
    return out;
  }

  // Carries out one step and insists on its outcome. Its ASSERTs return from here only, which is
  // why the loop over the steps looks for a fatal failure after each call.
  void apply(const Step& step) {
    switch (step.kind) {
      case Step::Start:
        memory_ = InMemoryVectors::start(*store_, pool_);
        // Waiting makes the comparison after this step test the copy; an unfinished fill would
        // leave the query to vec0.
        ASSERT_TRUE(memory_->wait_until_filled());
        return;
      case Step::Write:
        for (int i = step.from; i < step.to; ++i) {
          auto w = embeddings::write_content_chunks(*store_, content_of(i), source_of(i), i, chunks_of(i));
          ASSERT_TRUE(w.ok()) << w.error().full_message();
        }
        return;
      case Step::RolledBack:
        for (int i = step.from; i < step.to; ++i) {
          // The last argument refuses the write by returning false. The step expects the error,
          // and the comparison that follows shows that no refused row stayed in the copy.
          auto w = embeddings::write_content_chunks(*store_, content_of(i), source_of(i), i, chunks_of(i),
                                                    [] { return false; });
          ASSERT_FALSE(w.ok());
        }
        return;
      case Step::Delete:
        for (int i = step.from; i < step.to; ++i) {
          auto d = embeddings_v2::delete_content_index_rows(*store_, content_of(i),
                                                            embeddings_v2::source_type_name(source_of(i)));
          ASSERT_TRUE(d.ok()) << d.error().full_message();
        }
        return;
      case Step::ClearContent: {
        std::vector<std::string> ids;
        for (int i = step.from; i < step.to; ++i)
          if (source_of(i) == step.source) ids.push_back(content_of(i));
        embeddings_v2::clear_content_embeddings(*store_, ids, embeddings_v2::source_type_name(step.source));
        return;
      }
      case Step::ClearSource:
        ASSERT_TRUE(embeddings_v2::clear_source_type_embeddings(*store_, embeddings_v2::source_type_name(step.source))
                        .ok());
        return;
      case Step::ClearAll:
        ASSERT_TRUE(store::clear_all_embeddings(*store_).ok());
        return;
      case Step::FullReset:
        ASSERT_TRUE(store::full_reset_database(*store_).ok());
        return;
    }
  }

  // The copy's answer beside vec0's for every query and filter, with and
  // without the similarity floor; the order may differ only between rows
  // whose similarities tie.
  void expect_same_as_vec0(const std::string& after) {
    // Both storages read the same store; only the second is given the copy. Any difference in
    // their answers therefore comes from the copy.
    const UnifiedVectorStorage plain(*store_);
    const UnifiedVectorStorage copied(*store_, memory_);
    const std::vector<std::optional<std::vector<SourceType>>> filters = {
        std::nullopt,
        std::vector<SourceType>{SourceType::Email},
        std::vector<SourceType>{SourceType::LocalFile, SourceType::OneDriveFile},
        std::vector<SourceType>{},
    };
    auto vec_rows = store_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_vec_embeddings");
    ASSERT_TRUE(vec_rows.ok());
    for (int q = 0; q < kCenters; ++q) {
      const std::vector<float> query = near_center(q % kCenters, 77 + static_cast<std::uint32_t>(q), 0.7f);
      for (const auto& filter : filters) {
        for (std::optional<float> floor : {std::optional<float>(), std::optional<float>(0.3f)}) {
          // The copy and both searches use one connection, so they are asked over the same view of
          // the database.
          auto conn = store_->acquire();
          ASSERT_TRUE(conn.ok());
          // The copy itself answers (vec0 would answer alike in its place).
          ASSERT_TRUE(memory_->nearest(*conn, query, 50, filter).has_value()) << after;
          auto want = plain.knn_search(*conn, query, 50, filter, floor);
          auto got = copied.knn_search(*conn, query, 50, filter, floor);
          ASSERT_TRUE(want.ok()) << want.error().full_message();
          ASSERT_TRUE(got.ok()) << got.error().full_message();
          const std::string where = after + ", query " + std::to_string(q) + ", filter " +
                                    (filter ? std::to_string(filter->size()) : "none") +
                                    (floor ? ", floor" : "");
          ASSERT_EQ(got->size(), want->size()) << where;
          // The full size is known only without filter and floor: 50, or the whole table when it
          // is smaller, which is 0 right after a clear.
          if (!filter && !floor) {
            EXPECT_EQ(want->size(), std::min<std::size_t>(50, static_cast<std::size_t>(*vec_rows))) << where;
          }
          for (std::size_t i = 0; i < want->size(); ++i) {
            const VectorHit& w = (*want)[i];
            const VectorHit& g = (*got)[i];
            EXPECT_NEAR(g.similarity, w.similarity, 1e-5f) << where << ", rank " << i;
            if (g.id != w.id) continue;  // a tie, checked by the similarity above
            EXPECT_EQ(g.content_id, w.content_id) << where;
            EXPECT_EQ(g.source_type, w.source_type) << where;
            EXPECT_EQ(g.chunk_text, w.chunk_text) << where;
          }
          std::vector<std::int64_t> want_ids, got_ids;
          for (const VectorHit& h : *want) want_ids.push_back(h.id);
          for (const VectorHit& h : *got) got_ids.push_back(h.id);
          EXPECT_EQ(got_ids, want_ids) << where;
        }
      }
    }
    // The top 50 cannot show a stale or missing row that ranks lower, so the total number of rows
    // is compared as well.
    EXPECT_EQ(static_cast<std::int64_t>(memory_->size()), *vec_rows) << after;
  }

  // Destruction runs from the bottom up, so memory_ is released before the pool and the store it
  // was started with, and the directory goes last.
  testing::TempDir dir_;
  std::optional<store::Store> store_;
  core::TaskPool pool_{core::TaskPoolOptions{2}};
  std::shared_ptr<InMemoryVectors> memory_;
  std::map<int, int> versions_;
};

TEST_F(InMemoryVectorsTest, TopFiftyMatchesVec0AcrossWriteSequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each case mixes the fill with other changes. In "re-embeddings" items 7 to 13 are written
  // three times, twice with the copy running. In "deletes" items 4 to 9 go, two mails and all
  // TeamsMessage items follow, and items 4 to 7 then come back under ids they had before.
  const std::vector<Case> cases = {
      {"filled from the table, then inserts", {{Step::Write, 0, 20}, {Step::Start}, {Step::Write, 20, kItems}}},
      {"started empty", {{Step::Start}, {Step::Write, 0, kItems}}},
      {"re-embeddings",
       {{Step::Write, 0, kItems}, {Step::Start}, {Step::Write, 0, 14}, {Step::Write, 7, 20}}},
      {"deletes",
       {{Step::Write, 0, kItems},
        {Step::Start},
        {Step::Delete, 4, 10},
        {Step::ClearContent, 14, 28, SourceType::Email},
        {Step::ClearSource, 0, 0, SourceType::TeamsMessage},
        {Step::Write, 4, 8}}},
      {"clear all, then writes", {{Step::Write, 0, kItems}, {Step::Start}, {Step::ClearAll}, {Step::Write, 0, 14}}},
      // The reset starts chunk ids again from 1.
      {"full reset, then writes",
       {{Step::Start}, {Step::Write, 0, kItems}, {Step::FullReset}, {Step::Write, 14, 30}}},
      {"rolled-back writes", {{Step::Write, 0, 20}, {Step::Start}, {Step::RolledBack, 0, 6},
                              {Step::RolledBack, 26, 34}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the list names the file, so each case starts on an empty database in the
    // same directory.
    open(std::string("case-") + std::to_string(&c - cases.data()) + ".db");
    if (::testing::Test::HasFatalFailure()) return;
    // Restarting the versions gives a case the same chunks whether it runs alone or after others.
    versions_.clear();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      apply(c.steps[i]);
      if (::testing::Test::HasFatalFailure()) return;
      // Steps before Start have no copy to compare, so they only prepare the table.
      if (memory_) expect_same_as_vec0(std::string(c.name) + ", step " + std::to_string(i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The program's start fills its copy on a thread that gives way to the
// window, at once or once the window is up: the same rows, vec0 answers
// until then, and writes before or during the fill are not lost.
TEST_F(InMemoryVectorsTest, AFillThatGivesWayHoldsTheSameRows) {
  auto conn = store_->acquire();
  ASSERT_TRUE(conn.ok());
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(embeddings::write_content_chunks(*store_, "item-" + std::to_string(i), SourceType::Email, i,
                                                 chunks_of(i))
                    .ok());
  // This copy is full before the late writes and has to follow them as they happen. Equal results
  // therefore show that the other copy, filled around the same write, neither lost it nor took it
  // twice.
  auto reference = InMemoryVectors::start(*store_, pool_);
  ASSERT_TRUE(reference->wait_until_filled());
  const std::vector<float> query = near_center(0, 5, 0.5f);
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked after a write" : "asked at once");
    auto memory = InMemoryVectors::start(*store_, pool_, InMemoryVectors::FirstFill::GivingWayWhenAsked);
    // In the first round the fill is asked for before item 4 is written, so the write may fall
    // before, during or after the reading of the table.
    if (!asked) memory->begin_first_fill();
    const std::string late = asked ? "item-5" : "item-4";
    ASSERT_TRUE(embeddings::write_content_chunks(*store_, late, SourceType::Email, asked ? 5 : 4,
                                                 chunks_of(asked ? 5 : 4))
                    .ok());
    if (asked) {
      // Nothing has asked for the fill yet, so the copy must decline rather than answer from no
      // rows.
      EXPECT_FALSE(memory->nearest(*conn, query, 50, std::nullopt).has_value());
      memory->begin_first_fill();
      // The second request must do no harm: the sizes and ids compared below would show rows
      // loaded twice.
      memory->begin_first_fill();
    }
    ASSERT_TRUE(memory->wait_until_filled());
    ASSERT_TRUE(reference->wait_until_filled());
    auto found = memory->nearest(*conn, query, 50, std::nullopt);
    auto expected = reference->nearest(*conn, query, 50, std::nullopt);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(expected.has_value());
    EXPECT_GT(memory->size(), 0u);
    EXPECT_EQ(memory->size(), reference->size());
    ASSERT_EQ(found->size(), expected->size());
    // Items 1 to 3 have 8 chunks, item 4 adds 2 and item 5 adds 3. With at most 13 rows a top 50
    // returns them all, so this loop covers the whole copy.
    for (std::size_t i = 0; i < found->size(); ++i) EXPECT_EQ((*found)[i].id, (*expected)[i].id);
  }
}

TEST_F(InMemoryVectorsTest, LeavesTheQueryToVec0WhenItCannotAnswer) {
  auto conn = store_->acquire();
  ASSERT_TRUE(conn.ok());
  // Without the vector table the fill fails; the search keeps vec0's error.
  ASSERT_TRUE(store_->execute("DROP TABLE unified_vec_embeddings").ok());
  auto memory = InMemoryVectors::start(*store_, pool_);
  EXPECT_FALSE(memory->wait_until_filled());
  const std::vector<float> query = near_center(0, 5, 0.5f);
  EXPECT_FALSE(memory->nearest(*conn, query, 50, std::nullopt).has_value());
  const UnifiedVectorStorage copied(*store_, memory);
  // The storage falls back to the table when the copy has no answer. The table is gone, so the
  // caller gets an error and not an empty list.
  EXPECT_FALSE(copied.knn_search(*conn, query, 50, std::nullopt, std::nullopt).ok());
  // That search started a fill again; it fails before the table is back.
  EXPECT_FALSE(memory->wait_until_filled());

  // A table made later is picked up by a later search.
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
  auto w = embeddings::write_content_chunks(*store_, "item-1", SourceType::Email, 1, chunks_of(1));
  ASSERT_TRUE(w.ok()) << w.error().full_message();
  EXPECT_FALSE(memory->nearest(*conn, query, 50, std::nullopt).has_value());  // starts the fill again
  ASSERT_TRUE(memory->wait_until_filled());
  auto found = memory->nearest(*conn, query, 50, std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_GT(memory->size(), 0u);
  // Item 1 has 3 chunks on its first write, fewer than the 50 asked for, so every row has to come
  // back.
  EXPECT_EQ(found->size(), memory->size());
  // A query of another length goes to vec0, which answers with its own error.
  EXPECT_FALSE(memory->nearest(*conn, std::vector<float>(8, 0.1f), 50, std::nullopt).has_value());
  // So does one no coding bound holds for.
  std::vector<float> not_a_number(kDim, 0.05f);
  // NaN compares false with every number, so neither a bound nor an order by distance can be had
  // from this query.
  not_a_number[3] = std::nanf("");
  EXPECT_FALSE(memory->nearest(*conn, not_a_number, 50, std::nullopt).has_value());
}

// Enough rows for the scan to run in parts on several threads.
TEST_F(InMemoryVectorsTest, LargeCopyMatchesVec0) {
  constexpr int kRows = 20000;
  ASSERT_TRUE(store_
                  ->transaction(
                      [&](const store::Executor& tx) -> core::Status {
                        // The rows go straight into the vector table, in one transaction to spare
                        // a commit for each. No chunk text is stored with them, so this test
                        // compares ids and distances from nearest and does not use knn_search.
                        for (int i = 1; i <= kRows; ++i) {
                          const std::vector<float> v = near_center(i % kCenters, static_cast<std::uint32_t>(i), 1.2f);
                          store::Bytes blob(v.size() * 4);
                          // The blob is the floats' own bytes, four for each value, which is also
                          // the form the query is bound in below.
                          std::memcpy(blob.data(), v.data(), blob.size());
                          VELMOR_TRY(tx.execute(
                              "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) "
                              "VALUES (?, ?, ?)",
                              {std::int64_t{i}, std::move(blob),
                               std::string(embeddings_v2::source_type_name(source_of(i)))}));
                        }
                        return core::ok();
                      },
                      store::TransactionMode::Immediate)
                  .ok());
  memory_ = InMemoryVectors::start(*store_, pool_);
  ASSERT_TRUE(memory_->wait_until_filled());
  ASSERT_EQ(memory_->size(), static_cast<std::size_t>(kRows));
  auto conn = store_->acquire();
  ASSERT_TRUE(conn.ok());
  // The filter leaves 3334 Email rows (1, 7, ..., 19999), so the 250 places fill up in both
  // rounds.
  for (const auto& filter : {std::optional<std::vector<SourceType>>(),
                             std::optional<std::vector<SourceType>>({SourceType::Email})}) {
    const std::vector<float> query = near_center(2, 99, 0.7f);
    store::Bytes blob(query.size() * 4);
    std::memcpy(blob.data(), query.data(), blob.size());
    auto want = conn->fetch_all<std::tuple<std::int64_t, double>>(
        std::string("SELECT embedding_id, distance FROM unified_vec_embeddings WHERE embedding MATCH ? AND k = 250") +
            (filter ? " AND source_type = 'Email'" : ""),
        {blob});
    ASSERT_TRUE(want.ok()) << want.error().full_message();
    auto got = memory_->nearest(*conn, query, 250, filter);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want->size());
    std::size_t same = 0;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_NEAR((*got)[i].distance, std::get<1>((*want)[i]), 1e-5) << i;  // a swap only between ties
      // Adds 1 for each rank where both sides name the same row. A single swap of neighbours puts
      // two ranks out, so 248 of 250 is still accepted.
      same += (*got)[i].id == std::get<0>((*want)[i]);
    }
    EXPECT_GE(same, got->size() - 2);  // at most one swapped tie
  }
}

// A row its one-byte coding holds exactly (every value a whole multiple of
// the largest / 127), alike in its largest value: only the query's coding
// tells such rows apart.
std::vector<float> grid_row(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> small(-60, 60);
  std::vector<float> v(kDim);
  // With a largest value of 0.5 one step is 0.5 / 127 = 1/254. The drawn whole number is therefore
  // the code itself: 60 becomes 60/254, about 0.236, and codes back to 60 with nothing lost.
  for (float& f : v) f = static_cast<float>(small(rng)) / 254.0f;
  // This is code 127. The drawn values stay within 60, so it is the largest in every such row and
  // all of them share one scale.
  v[7] = 0.5f;
  return v;
}

// Queries whose own one-byte coding loses the most: a spike over values
// that round to zero, a row itself, a query of another length. The copy's
// top 50 must be the exact top 50 of the floats.
TEST_F(InMemoryVectorsTest, ScanMatchesTheExactTopForHardQueries) {
  constexpr int kRows = 8000;  // one part: its cap is the tightest
  // One more than needed: ids start at 1, so rows[i] is the row with id i and rows[0] stays empty.
  std::vector<std::vector<float>> rows(kRows + 1);
  ASSERT_TRUE(store_
                  ->transaction(
                      [&](const store::Executor& tx) -> core::Status {
                        for (int i = 1; i <= kRows; ++i) {
                          // Odd ids are spread around the centres and even ids are grid rows.
                          // TeamsMessage rows have ids 2, 8, 14 and so on, all even, so the
                          // filtered searches below choose among grid rows alone.
                          rows[i] = i % 2 ? near_center(i % kCenters, 500000 + static_cast<std::uint32_t>(i), 1.2f)
                                          : grid_row(static_cast<std::uint32_t>(i));
                          store::Bytes blob(kDim * 4);
                          std::memcpy(blob.data(), rows[i].data(), blob.size());
                          VELMOR_TRY(tx.execute(
                              "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) "
                              "VALUES (?, ?, ?)",
                              {std::int64_t{i}, std::move(blob),
                               std::string(embeddings_v2::source_type_name(source_of(i)))}));
                        }
                        return core::ok();
                      },
                      store::TransactionMode::Immediate)
                  .ok());
  memory_ = InMemoryVectors::start(*store_, pool_);
  ASSERT_TRUE(memory_->wait_until_filled());
  auto conn = store_->acquire();
  ASSERT_TRUE(conn.ok());

  std::vector<float> spike = noise(31);
  for (float& f : spike) f *= 0.06f;  // about 0.003 each: most code as 0 beside the spike
  // Beside 1.0 a coding step is 1/127, about 0.0079, and values below half of that become 0. The
  // spike sits at index 7, where all grid rows hold 0.5, so it adds the same to each of them; what
  // tells them apart is the small values the coding drops.
  spike[7] = 1.0f;
  std::vector<float> longer = near_center(3, 41, 0.5f);
  // Grid rows are not scaled to length 1, so a query's length changes the order by distance and
  // not just the distances.
  for (float& f : longer) f *= 3.0f;
  // Row 1234 is a grid row, so unfiltered its own distance is 0 and it must come first. Its source
  // is OneDriveFile, so the filtered search has to do without it.
  const std::vector<std::pair<const char*, std::vector<float>>> queries = {
      {"spike", unit(spike)}, {"a row", rows[1234]}, {"length 3", longer}, {"near a centre", near_center(1, 9, 0.3f)}};
  for (const auto& [name, query] : queries) {
    for (const auto& filter : {std::optional<std::vector<SourceType>>(),
                               std::optional<std::vector<SourceType>>({SourceType::TeamsMessage})}) {
      std::vector<std::pair<double, std::int64_t>> exact;
      for (int i = 1; i <= kRows; ++i) {
        if (filter && source_of(i) != filter->front()) continue;
        double d = 0;
        // The differences are taken in double from the stored floats, with no coding in between,
        // so this sum can judge the copy's answer.
        for (std::size_t j = 0; j < kDim; ++j) d += (double(query[j]) - rows[i][j]) * (double(query[j]) - rows[i][j]);
        exact.emplace_back(d, i);
      }
      // Sorts by squared distance and then by id, since the id is the second half of the pair.
      std::sort(exact.begin(), exact.end());
      auto got = memory_->nearest(*conn, query, 50, filter);
      ASSERT_TRUE(got.has_value()) << name;
      ASSERT_EQ(got->size(), 50u) << name;
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].id, exact[i].second) << name << " rank " << i;
        // The copy reports the plain distance while the reference holds its square, hence the
        // root.
        EXPECT_NEAR((*got)[i].distance, std::sqrt(exact[i].first), 1e-4) << name << " rank " << i;
      }
    }
  }
}

TEST(VectorDistancesTest, IntegerKernelsAreExact) {
  // The largest products side by side (a pair sum of 2 * 127 * 127 fills the
  // 16-bit sums), signs both ways, zeros, and random bytes; lengths with and
  // without a tail.
  ASSERT_FALSE(code_dot_kernels().empty());
  // 384 and 64 are multiples of 32, 33 is one over, 31 one short, and 3 is too short for a 16-byte
  // lane.
  for (std::size_t dim : {std::size_t{384}, std::size_t{64}, std::size_t{33}, std::size_t{31}, std::size_t{3}}) {
    constexpr std::size_t kRowsEach = 6;
    std::vector<signed char> query(dim), codes(dim * kRowsEach);
    std::mt19937 rng(static_cast<std::uint32_t>(dim));
    // Leaves out -128. A pair of products is at most 2 * 127 * 127 = 32258, which fits a signed
    // 16-bit sum with its limit of 32767; two products of -128 by itself would make 32768.
    std::uniform_int_distribution<int> byte(-127, 127);
    for (std::size_t i = 0; i < dim; ++i) {
      query[i] = static_cast<signed char>(i % 3 == 2 ? byte(rng) : (i % 2 ? -127 : 127));
      codes[0 * dim + i] = static_cast<signed char>(i % 2 ? -127 : 127);  // all products +127*127
      codes[1 * dim + i] = static_cast<signed char>(i % 2 ? 127 : -127);  // all products -127*127
      codes[2 * dim + i] = 0;
      codes[3 * dim + i] = static_cast<signed char>(byte(rng));
      codes[4 * dim + i] = static_cast<signed char>(i % 5 == 0 ? 127 : -1);
      // Each product is minus a square, so the sum has no cancelling terms. Negating cannot
      // overflow, as -128 does not occur.
      codes[5 * dim + i] = static_cast<signed char>(-query[i]);
    }
    std::vector<std::int32_t> want(kRowsEach);
    for (std::size_t r = 0; r < kRowsEach; ++r)
      for (std::size_t i = 0; i < dim; ++i) want[r] += std::int32_t{query[i]} * std::int32_t{codes[r * dim + i]};
    for (const CodeDotKernel& kernel : code_dot_kernels()) {
      // Starting from -1 shows a slot the kernel did not write, above all for the row of zeros,
      // whose right answer is 0.
      std::vector<std::int32_t> out(kRowsEach, -1);
      kernel.run(query.data(), codes.data(), kRowsEach, dim, out.data());
      EXPECT_EQ(out, want) << kernel.name << " dim " << dim;
    }
    std::vector<std::int32_t> out(kRowsEach, -1);
    // Each kernel has been tested by name; this call tests the entry point that callers use,
    // whichever kernel it runs.
    code_dots(query.data(), codes.data(), kRowsEach, dim, out.data());
    EXPECT_EQ(out, want) << "dim " << dim;
  }
}

TEST(VectorDistancesTest, KernelsMatchAPlainSum) {
  // Lengths with and without a tail after the vector lanes.
  for (std::size_t dim : {std::size_t{384}, std::size_t{64}, std::size_t{16}, std::size_t{37}, std::size_t{3}}) {
    std::mt19937 rng(static_cast<std::uint32_t>(dim));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> query(dim), rows(dim * 5);
    for (float& f : query) f = u(rng);
    for (float& f : rows) f = u(rng);
    std::vector<float> out(5);
    squared_distances(query.data(), rows.data(), 5, dim, out.data());
    for (std::size_t r = 0; r < 5; ++r) {
      double want = 0;
      for (std::size_t i = 0; i < dim; ++i) want += (query[i] - rows[r * dim + i]) * (query[i] - rows[r * dim + i]);
      // The tolerance grows with the sum, because float rounding does too: a sum of 250 may be off
      // by 0.025.
      EXPECT_NEAR(out[r], want, 1e-4 * want) << distance_kernel_name() << " dim " << dim << " row " << r;
    }
    std::vector<signed char> codes(dim * 5);
    // The remainder runs from 0 to 254, so codes run from -127 to 127. 37 and 255 share no factor,
    // so 255 codes in a row take every value once.
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<signed char>(int(i * 37 % 255) - 127);
    // This query is made of floats, unlike the byte query in the test above, so the result is
    // rounded and needs a tolerance.
    code_dots(query.data(), codes.data(), 5, dim, out.data());
    for (std::size_t r = 0; r < 5; ++r) {
      double want = 0;
      for (std::size_t i = 0; i < dim; ++i) want += double(query[i]) * codes[r * dim + i];
      // Terms of both signs can cancel to a sum near 0, where a purely relative tolerance would
      // shrink to nothing; the added 1 keeps at least 0.001.
      EXPECT_NEAR(out[r], want, 1e-3 * (1.0 + std::fabs(want))) << "codes, dim " << dim << " row " << r;
    }
  }
}

}  // namespace
}  // namespace velmor::search
