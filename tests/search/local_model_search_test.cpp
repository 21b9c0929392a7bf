// One pass over a corpus embedded by the real processor with the tests'
// small local model: the whole road from text to titled hits, with the
// vectors the model really gives.

#include "search/hybrid_search.h"

#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings_v2/unified_schema.h"
#include "model_fixture.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "text_extractors_v2/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::search {
namespace {

TEST(LocalModelSearch, EachTextFindsItsOwnFileFirst) {
  testing::TempDir dir;
  auto opened = testing::open_store(dir.path() / "velmor.db");
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  auto store = std::make_shared<store::Store>(std::move(opened).value());
  testing::create_full_schema(*store);
  ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store).ok());

  testing::install_fixture_model(dir.path() / "models");
  core::TaskPool pool(core::TaskPoolOptions{2});
  embeddings::PoolSettings settings;
  settings.cache_dir = dir.path() / "models";
  settings.pool = &pool;
  auto manager = embeddings::init_embedding_model_pool(1, settings);
  ASSERT_TRUE(manager.ok()) << manager.error().full_message();
  auto generator = std::make_shared<embeddings::LocalEmbeddingGenerator>(embeddings::EmbeddingConfig{*manager});

  // Sentences of the corpus the small model's tokenizer was trained on,
  // each its own file.
  const std::vector<std::string> texts = {
      "El informe trimestral de ventas muestra un crecimiento en la región norte.",
      "La reunión del equipo se celebrará el lunes a las diez de la mañana.",
      "Please review the attached document before the presentation.",
      "Les élèves étudient la géographie et l'histoire à l'école.",
  };
  const std::vector<std::size_t> picked = {0, 1, 2, 3};
  embeddings::EmbeddingProcessor processor(store, generator, text_extractors_v2::load_cl100k_tokenizer(), 0, {},
                                           pool);
  for (std::size_t i : picked) {
    const std::string path = "/docs/file-" + std::to_string(i) + ".txt";
    ASSERT_TRUE(store->execute("INSERT INTO files (id, path, name) VALUES (?, ?, ?)",
                               {static_cast<std::int64_t>(i + 1), path, "file-" + std::to_string(i) + ".txt"})
                    .ok());
    embeddings::EmbeddingJob job;
    job.content_id = path;
    job.name = "file";
    // Repeated so the text is long enough to make a chunk.
    std::string text;
    for (int r = 0; r < 6; ++r) text += texts[i] + "\n";
    job.text = text;
    job.local_id = static_cast<std::int64_t>(i + 1);
    auto done = processor.process_embedding_job(job, core::CancellationToken{});
    ASSERT_TRUE(done.ok()) << done.error().full_message();
    ASSERT_GE(done->chunks, 1u);
  }

  HybridSearch search(*store, generator, nullptr, pool);
  for (std::size_t i : picked) {
    SCOPED_TRACE(texts[i]);
    auto out = search.search(texts[i], std::nullopt, 3);
    ASSERT_TRUE(out.ok()) << out.error().full_message();
    ASSERT_FALSE(out->results.empty());
    const SearchResult& top = out->results.front();
    EXPECT_EQ(top.content_id, "/docs/file-" + std::to_string(i) + ".txt");
    // First in both lists: the fused score is exactly 1.
    EXPECT_EQ(top.match_kind, MatchKind::Both);
    EXPECT_FLOAT_EQ(top.score, 1.0f);
    EXPECT_EQ(top.title, "file-" + std::to_string(i) + ".txt");
  }
  pool.shutdown();
}

}  // namespace
}  // namespace velmor::search
