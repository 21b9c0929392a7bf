#pragma once
// A run of the real pipeline over the real storages against the fake Graph:
// each test keeps a small model of what the service holds, publishes it to
// the fake as the service would answer, syncs, and compares the database
// with the model.

#include "embeddings_v2/source_type.h"
#include "embeddings_v2/unified_index.h"
#include "graph_client/graph_client.h"
#include "indexer_v2/onedrive/onedrive_storage.h"
#include "indexer_v2/onenote/onenote_storage.h"
#include "indexer_v2/teams/chat_storage.h"
#include "indexer_v2/teams/storage.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/pipeline_coordinator.h"
#include "store/sqlite/store.h"
#include "store/store_test_support.h"
#include "support/fake_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <variant>

namespace velmor::testing {

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    create_full_schema(*store_);
    ASSERT_TRUE(pipeline::ensure_item_tables(*store_).ok());
    graph_.accept_token("graph-token");
    pipeline::StorageRegistry storages;
    for (std::shared_ptr<pipeline::ItemStorage> s :
         {std::shared_ptr<pipeline::ItemStorage>(std::make_shared<indexer_v2::teams::TeamsMessageStorage>(store_)),
          std::shared_ptr<pipeline::ItemStorage>(std::make_shared<indexer_v2::teams::TeamsChatStorage>(store_)),
          std::shared_ptr<pipeline::ItemStorage>(std::make_shared<indexer_v2::onenote::OneNotePageStorage>(store_)),
          std::shared_ptr<pipeline::ItemStorage>(std::make_shared<indexer_v2::onedrive::OneDriveFileStorage>(store_))})
      storages[s->source_type()] = s;
    // Each record gets one chunk in the three index tables, as the embedder writes them.
    // A record embedded again replaces its rows, as the writer does.
    auto embed = [this](const pipeline::PendingEmbedding& p, const core::CancellationToken&) -> core::Status {
      const std::string source(embeddings_v2::source_type_name(p.source_type));
      VELMOR_TRY(embeddings_v2::delete_content_index_rows(*store_, p.key, source));
      insert_chunk(*store_, p.key, source, p.local_id, 0, p.content.value_or(""));
      return core::ok();
    };
    coordinator_ = std::make_unique<pipeline::PipelineCoordinator>(pipeline::PipelineConfig{}, store_, storages,
                                                                   embed);
  }

  graph_client::GraphClient client() { return graph_client::GraphClient::from_token("graph-token", graph_.base()); }

  // One run with `provider`; the test fails when the run does.
  pipeline::PipelineResult sync(std::shared_ptr<pipeline::SyncProvider> provider) {
    coordinator_->register_provider(provider);
    auto outcome = coordinator_->run(provider->integration());
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error().message();
      return {};
    }
    return outcome.value();
  }

  std::set<std::string> strings(const std::string& sql) {
    std::set<std::string> out;
    auto rows = store_->fetch_rows(sql, {});
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const store::Value v = row.value(i);
        // Columns are selected as text (CAST them in the query).
        line += (i ? "|" : "") + (v.is_null() ? std::string("NULL") : v.text());
      }
      out.insert(line);
    }
    return out;
  }
  // The content ids of one source's index rows, in the chunk and full-text tables.
  std::set<std::string> indexed(std::string_view source) {
    const std::string s(source);
    auto chunks = strings("SELECT content_id FROM unified_embeddings WHERE source_type = '" + s + "'");
    auto fts = strings("SELECT content_id FROM unified_chunks_fts WHERE source_type = '" + s + "'");
    EXPECT_EQ(chunks, fts) << "chunk and full-text rows disagree for " << s;
    return chunks;
  }

  TempDir dir_;
  std::shared_ptr<store::Store> store_;
  FakeGraph graph_;
  std::unique_ptr<pipeline::PipelineCoordinator> coordinator_;
};

}  // namespace velmor::testing
