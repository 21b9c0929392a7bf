/*
 * Drives regenerate_file_embeddings, index_files and build_files_provider against a real store and
 * real files in a temporary directory, with a stub in place of the embedding model. The fixture
 * fills one FileOperationDeps whose callbacks read fixture fields when called, so a test changes
 * behaviour by setting a field between calls and never rebuilds the dependencies. Outcomes are
 * read back as the returned value, the database rows, the recorded events, the captured log and
 * the configuration. State lasts for the whole test, so several tests index a file first and then
 * check what a second operation does to its chunks.
 */
#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/unified_schema.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "support/event_recorder.h"
#include "sync_v2/files/file_operations.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;
using embeddings_v2::EmbeddingError;

// Creates missing parent folders first, since an ofstream does not. Writing again replaces the old
// content, and the temporary stream closes at the end of the statement, so the text is on disk
// before the next call reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Fixed vectors, or the failure a test sets.
struct Generator final : embeddings::EmbeddingGenerator {
  // Looked up on each embed_batch call, so it can be set halfway through a test and then holds for
  // later calls until it is changed.
  std::optional<core::Error> failure;
  core::Result<std::vector<embeddings::EmbeddedChunk>> embed_batch(const std::vector<embeddings::Chunk>& chunks,
                                                                   const core::CancellationToken&) override {
    if (failure) return *failure;
    std::vector<embeddings::EmbeddedChunk> out;
    // One vector per input chunk, in the input order, with the chunk's position data carried over.
    // The length 384 has to agree with dimension() below.
    for (const auto& c : chunks)
      out.push_back(embeddings::EmbeddedChunk{c.text, c.section_title, c.page_number, c.chunk_index, c.start_token,
                                              c.end_token, std::vector<float>(384, 0.1f)});
    return out;
  }
  // This and embed_query answer with an error, so an operation that came to depend on either would
  // fail visibly here.
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<float>> embed_query(const std::string&) override { return core::Error("unused"); }
  std::size_t dimension() const override { return 384; }
};

class OperationsTest : public ::testing::Test {
 protected:
  // Each schema step is asserted, because a fatal failure in SetUp keeps the test body from
  // running against a half-built database. Docs at root_ is the only configured folder, so a path
  // elsewhere in the temporary directory belongs to none.
  void SetUp() override {
    auto s = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok());
    store_ = std::make_shared<store::Store>(std::move(s).value());
    ASSERT_TRUE(store::create_schema(*store_).ok());
    ASSERT_TRUE(pipeline::ensure_embedding_columns(*store_, embeddings_v2::SourceType::LocalFile).ok());
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
    root_ = (dir_.path() / "docs").string();
    config::AppConfig c;
    config::FolderConfig f;
    f.path = root_;
    f.name = "Docs";
    c.folders = {f};
    // The counter goes up before the outcome is chosen, so saves_ counts attempts, failed ones
    // included.
    config_ = std::make_shared<config::LockedConfig>(c, [this](const config::AppConfig&) {
      ++saves_;
      return save_failure_ ? core::Status(core::Error("disk full")) : core::ok();
    });
    storage_ = std::make_shared<pipeline::FileStorage>(store_);
    processor_ = std::make_shared<embeddings::EmbeddingProcessor>(store_, generator_,
                                                                  text_extractors_v2::load_cl100k_tokenizer(), 0);
    deps_.store = store_;
    deps_.config = config_;
    deps_.pending = std::make_shared<PendingQueue>();
    deps_.events = &events_;
    deps_.vision_check = [] { return false; };
    // Two separate failure points: parts_failure_ refuses the parts as a whole, while the inner
    // callback can run dry later. Each storage lookup uses up one of storage_lookups_, so a value
    // of 2 gives the storage twice and null from the third call on.
    deps_.parts = [this]() -> core::Result<IndexingParts> {
      if (parts_failure_) return core::Error(*parts_failure_);
      return IndexingParts{[this] { return storage_lookups_-- > 0 ? storage_ : nullptr; }, processor_};
    };
  }

  // Reads the first column of the first row, so the query must return a row; COUNT does so even on
  // an empty table. A failed query gives -1, which no count can equal.
  std::int64_t count(const std::string& sql, store::Params p = {}) {
    auto r = store_->fetch_rows(sql, p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->front().value(0).integer() : -1;
  }
  // The column name is spliced into the text because SQL cannot bind identifiers, while the path
  // is bound. A missing row gives the same default Value that tests use for an unset column.
  store::Value column(const std::string& path, const std::string& name) {
    auto rows = store_->fetch_rows("SELECT " + name + " FROM files WHERE path = ?", {path});
    return rows.ok() && !rows->empty() ? rows->front().value(0) : store::Value();
  }
  // Chunks of a local file are keyed by its full path, not by the numeric row id.
  std::int64_t chunks_of(const std::string& path) {
    return count("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ?", {path});
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::string root_;
  std::shared_ptr<config::ConfigAccess> config_;
  int saves_ = 0;
  bool save_failure_ = false;
  std::shared_ptr<Generator> generator_ = std::make_shared<Generator>();
  std::shared_ptr<pipeline::FileStorage> storage_;
  std::shared_ptr<embeddings::EmbeddingProcessor> processor_;
  std::optional<std::string> parts_failure_;
  // High enough that ordinary tests do not run out; tests about a vanished storage lower it to 0
  // or 2.
  int storage_lookups_ = 1000;
  testing::EventRecorder events_;
  // Holds a plain pointer to events_, which is declared earlier and is therefore destroyed later.
  FileOperationDeps deps_;
};

// Each path stops at a different check: ondisk.txt has a file but no row, gone.txt a row but no
// file, and k.txt has both, so it gets as far as the parts and the storage.
TEST_F(OperationsTest, RegenerateRefusals) {
  write(at("ondisk.txt"), "words here");
  ASSERT_TRUE(store_->execute("INSERT INTO files (path, name, folder) VALUES (?, 'gone.txt', ?)", {at("gone.txt"), root_}).ok());
  ASSERT_TRUE(store_->execute("INSERT INTO files (path, name, folder) VALUES (?, 'k.txt', ?)", {at("k.txt"), root_}).ok());
  write(at("k.txt"), "kept words");
  struct Case {
    std::string path;
    std::optional<std::string> parts_failure;
    int lookups;
    std::string error;
  };
  const Case cases[] = {
      {at("ondisk.txt"), {}, 1000, "File not found in database"},
      {at("gone.txt"), {}, 1000, "File does not exist on disk"},
      {at("k.txt"), std::string("Failed to initialize: no model"), 1000, "Failed to initialize: no model"},
      {at("k.txt"), {}, 0, "FileStorage not registered"},
  };
  for (const Case& c : cases) {
    // Both knobs are set for every case, so the parts failure of the third case cannot leak into
    // the fourth and hide the storage error.
    parts_failure_ = c.parts_failure;
    storage_lookups_ = c.lookups;
    auto r = regenerate_file_embeddings(deps_, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(events_.payloads("file-embeddings-updated").empty());
}

TEST_F(OperationsTest, RegenerateReplacesChunksAndReportsThem) {
  write(at("sub/report.md"), "# Report\n\nThe quarterly zebraword report.");
  // The row starts with ignored set and with the parent as its folder, both of which regeneration
  // has to change.
  ASSERT_TRUE(store_->execute("INSERT INTO files (path, name, folder, ignored) VALUES (?, 'report.md', ?, 1)",
                              {at("sub/report.md"), at("sub")}).ok());
  const std::int64_t id = count("SELECT id FROM files WHERE path = ?", {at("sub/report.md")});
  std::optional<nlohmann::ordered_json> first;
  // The second round meets the chunks of the first. Had they been added to instead of replaced,
  // the stored count checked below would be twice the reported one.
  for (int round = 0; round < 2; ++round) {
    auto r = regenerate_file_embeddings(deps_, at("sub/report.md"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (!first) first = *r;
    EXPECT_EQ(*r, *first);
  }
  const std::size_t chunks = (*first)["chunks_generated"].get<std::size_t>();
  ASSERT_GT(chunks, 0u);
  EXPECT_EQ((*first)["message"], fmt::format("Archivo re-extraído y {} chunks generados exitosamente", chunks));
  // Compares the serialized text, which pins the order of the keys as well as their values.
  // Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(first->dump(), fmt::format("{{\"success\":true,\"chunks_generated\":{},\"message\":\"Archivo "
                                       "re-extraído y {} chunks generados exitosamente\",\"reextracted\":true}}",
                                       chunks, chunks));
  EXPECT_EQ(chunks_of(at("sub/report.md")), static_cast<std::int64_t>(chunks));
  EXPECT_EQ(column(at("sub/report.md"), "ignored"), store::Value(0));
  EXPECT_EQ(column(at("sub/report.md"), "has_embeddings"), store::Value(1));
  // The configured folder, not the parent.
  EXPECT_EQ(column(at("sub/report.md"), "folder"), store::Value(root_));
  // The word occurs only in this file, so one hit after two rounds shows that the full-text index
  // holds the row once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'zebraword'"), 1);
  // The id was read before the first round, so the match also shows that the row was updated in
  // place and kept its id.
  EXPECT_EQ(events_.payloads("file-embeddings-updated").back(),
            (nlohmann::json{{"file_path", at("sub/report.md")}, {"file_id", id}}));
}

// After a failed embedding the old chunks must survive, even though the file has changed on disk.
// The kind of error decides what the row records.
TEST_F(OperationsTest, RegenerateKeepsOldChunksWhenEmbeddingFails) {
  write(at("a.txt"), "alpha words in a file");
  write(at("b.txt"), "beta words in a file");
  ASSERT_EQ(index_files(deps_, {at("a.txt"), at("b.txt")}).value_or(0), 2u);
  // Measured on a.txt but also used for b.txt, so the two texts must keep splitting into the same
  // number of chunks.
  const auto before = chunks_of(at("a.txt"));
  ASSERT_GT(before, 0);
  struct Case {
    std::string path;
    core::Error failure;
    store::Value error;
    store::Value needs;
  };
  // A model error is stored on the row and clears needs_embedding. A database error says nothing
  // about the content, so no error is stored and the row stays marked as needing an embedding.
  const Case cases[] = {
      {at("a.txt"), EmbeddingError::model("broken").to_error(), store::Value("Model error: broken"), store::Value(0)},
      {at("b.txt"), EmbeddingError::database("locked").to_error(), store::Value(), store::Value(1)},
  };
  for (const Case& c : cases) {
    write(c.path, "changed words");
    generator_->failure = c.failure;
    auto r = regenerate_file_embeddings(deps_, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("Failed to generate embeddings: ")) << r.error().message();
    EXPECT_EQ(chunks_of(c.path), before);
    EXPECT_EQ(column(c.path, "embedding_error"), c.error);
    // The flag drops to 0 in both cases although the earlier chunks are still stored, so it cannot
    // be read as "no chunks exist".
    EXPECT_EQ(column(c.path, "has_embeddings"), store::Value(0));
    EXPECT_EQ(column(c.path, "needs_embedding"), c.needs);
  }
}

TEST_F(OperationsTest, RegenerateWithoutTextDropsTheChunks) {
  write(at("a.txt"), "alpha words");
  ASSERT_EQ(index_files(deps_, {at("a.txt")}).value_or(0), 1u);
  ASSERT_GT(chunks_of(at("a.txt")), 0);
  // Emptying the file is a success with zero chunks, unlike a generator failure, and so the old
  // chunks do go.
  write(at("a.txt"), "");
  auto r = regenerate_file_embeddings(deps_, at("a.txt"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["chunks_generated"], 0);
  EXPECT_EQ((*r)["message"], "Archivo re-extraído y 0 chunks generados exitosamente");
  EXPECT_EQ(chunks_of(at("a.txt")), 0);
  // The recorder has seen both calls, so a size of 1 counts the event over the index run and the
  // regeneration together.
  EXPECT_EQ(events_.payloads("file-embeddings-updated").size(), 1u);
}

// Of five paths, the missing one and the folder are skipped and one.txt is handled twice, which
// gives a count of 3.
TEST_F(OperationsTest, IndexFilesSkipsAndCounts) {
  write(at("one.txt"), "first words");
  fs::create_directories(at("folder"));
  const std::string outside = (dir_.path() / "elsewhere" / "two.txt").string();
  write(outside, "second words");
  testing::LogCapture log;
  auto r = index_files(deps_, {at("missing.txt"), at("folder"), at("one.txt"), outside, at("one.txt")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 3u);
  const auto progress = events_.payloads("file-indexing-progress");
  ASSERT_EQ(progress.size(), 3u);
  // The current value is the position in the input list, skipped entries included: the first file
  // handled is the third path, so progress starts at 3 of 5.
  EXPECT_EQ(progress[0], (nlohmann::json{{"current", 3}, {"total", 5}, {"file_name", "one.txt"}, {"file_path", at("one.txt")}}));
  EXPECT_EQ(progress[1]["current"], 4);
  EXPECT_EQ(events_.payloads("files-indexing-completed"),
            (std::vector<nlohmann::json>{{{"indexed_count", 3}, {"total_files", 5}}}));
  EXPECT_EQ(log.count("File does not exist, skipping: " + at("missing.txt")), 1u);
  EXPECT_EQ(log.count("Path is not a file, skipping: " + at("folder")), 1u);
  EXPECT_EQ(log.count("Saved 3 individual files to config"), 1u);
  std::vector<std::string> individual;
  config_->read([&](const config::AppConfig& c) { individual = c.individual_files; });
  // The configuration keeps each path once, so it gains two entries while the log line above
  // speaks of 3 files.
  EXPECT_EQ(individual, (std::vector<std::string>{at("one.txt"), outside}));
  EXPECT_EQ(column(at("one.txt"), "folder"), store::Value(root_));
  // A file outside the configured folders gets its own parent directory as its folder.
  EXPECT_EQ(column(outside, "folder"), store::Value((dir_.path() / "elsewhere").string()));
  EXPECT_EQ(column(outside, "has_embeddings"), store::Value(1));
  EXPECT_GT(chunks_of(outside), 0);
}

TEST_F(OperationsTest, IndexFilesWithNothingToDo) {
  auto r = index_files(deps_, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  // An empty list still announces completion, so a listener is not left waiting, but it does not
  // touch the configuration.
  EXPECT_EQ(events_.payloads("files-indexing-completed"),
            (std::vector<nlohmann::json>{{{"indexed_count", 0}, {"total_files", 0}}}));
  EXPECT_EQ(saves_, 0);
}

// A failed embedding does not fail index_files: the file still counts as indexed, and only the row
// tells the two cases apart. Empty content is stored as an error, while a full queue leaves the
// error unset and needs_embedding at 1.
TEST_F(OperationsTest, IndexFilesEmbeddingFailuresMarkOnlyContentFaults) {
  write(at("a.txt"), "alpha words");
  write(at("b.txt"), "beta words");
  generator_->failure = EmbeddingError::empty_content().to_error();
  ASSERT_EQ(index_files(deps_, {at("a.txt")}).value_or(0), 1u);
  generator_->failure = EmbeddingError::queue_full(3).to_error();
  ASSERT_EQ(index_files(deps_, {at("b.txt")}).value_or(0), 1u);
  EXPECT_EQ(column(at("a.txt"), "embedding_error"), store::Value("Empty content: cannot generate embeddings"));
  EXPECT_EQ(column(at("b.txt"), "embedding_error"), store::Value());
  EXPECT_EQ(column(at("b.txt"), "needs_embedding"), store::Value(1));
}

TEST_F(OperationsTest, IndexFilesStopsWhenTheStorageGoes) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) write(at(n), "words");
  // Two lookups cover a.txt and b.txt, and c.txt meets the null storage. The two rows already
  // written stay, but neither the completion event nor the configuration save happens.
  storage_lookups_ = 2;
  auto r = index_files(deps_, {at("a.txt"), at("b.txt"), at("c.txt")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "FileStorage not registered");
  EXPECT_TRUE(events_.payloads("files-indexing-completed").empty());
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(OperationsTest, SaveFailureStillAnswers) {
  write(at("a.txt"), "words");
  // The files are indexed by the time the save fails, so the call still returns its count and the
  // failure shows only in the log.
  save_failure_ = true;
  testing::LogCapture log;
  EXPECT_EQ(index_files(deps_, {at("a.txt")}).value_or(0), 1u);
  EXPECT_EQ(log.count("Failed to save config with individual files: disk full"), 1u);
}

// The provider takes its settings from the configuration as it stands at the call. Low background
// priority comes out as a single worker, and vision_check carries the answer of the fixture's
// callback.
TEST_F(OperationsTest, ProviderFromTheConfiguration) {
  config_->write([](config::AppConfig& c) {
    c.rag.image_captioning_provider = config::ImageCaptioningProvider::None;
    c.max_file_size_mb = 7;
    c.include_hidden_files = true;
    c.ignored_extensions = {".x"};
    c.background_priority = config::BackgroundPriority::Low;
  });
  auto p = build_files_provider(deps_);
  EXPECT_EQ(p->captioning_provider, vision::ImageCaptioningProvider::None);
  EXPECT_EQ(p->vision_check, false);
  EXPECT_EQ(p->max_file_size_mb, 7u);
  EXPECT_TRUE(p->include_hidden_files);
  EXPECT_EQ(p->ignored_entries, (std::vector<std::string>{".x"}));
  EXPECT_EQ(p->worker_count, 1u);
}

}  // namespace
}  // namespace velmor::sync_v2::files
