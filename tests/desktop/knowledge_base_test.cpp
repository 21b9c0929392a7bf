// The knowledge base as a user meets it, through the dispatcher on a real
// database with the small model and real folders: search answers that do not
// depend on the limit, chunk texts cut from the stored text as it stands, and
// the watchers of folders that the settings add or remove.

#include "commands/commands.h"
#include "commands/settings_commands.h"
#include "config/config_json.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "desktop/pipeline_fixture.h"
#include "embeddings/embedding_generator.h"
#include "ipc/dispatcher.h"
#include "search/hybrid_search.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/picture_fixtures.h"
#include "watcher/files_indexing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class KnowledgeBaseTest : public velmor::testing::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    velmor::watcher::register_files_provider(app_state_, *pipeline_);
    velmor::commands::register_pipeline_commands(registry_);
    velmor::commands::register_files_watcher_commands(registry_);
    velmor::commands::register_config_commands(registry_);
    velmor::commands::register_file_search_commands(registry_);
    root_ = (dir_.path() / "docs").string();
    fs::create_directories(root_);
    app_state_->config->write([&](velmor::config::AppConfig& c) {
      velmor::config::FolderConfig f;
      f.path = root_;
      f.name = "Docs";
      f.index_status = velmor::config::IndexStatus::Completed;
      c.folders = {f};
    });
    load_model();
    velmor::embeddings::EmbeddingConfig generator;
    generator.manager = app_state_->embeddings;
    app_state_->hybrid_search = std::make_shared<velmor::search::HybridSearch>(
        *store_, std::make_shared<velmor::embeddings::LocalEmbeddingGenerator>(generator), nullptr, pool_);
  }
  void TearDown() override { app_state_->watchers->clear(); }

  velmor::testing::IpcAnswer call(const std::string& name, json args) {
    return velmor::testing::call_command(dispatcher_, name, std::move(args), &app_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  std::int64_t scalar(const std::string& sql, velmor::store::Params p = {}) {
    auto rows = store_->fetch_rows(sql, p);
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() && !rows->empty() ? rows->front().value(0).integer() : -1;
  }
  void run_files() {
    auto r = call("pipeline_start", {{"integration", "files"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  // The configuration with `change` applied, sent as the settings page does.
  velmor::testing::IpcAnswer update_config(const std::function<void(velmor::config::AppConfig&)>& change) {
    json config;
    app_state_->config->read([&](const velmor::config::AppConfig& c) {
      auto copy = c;
      change(copy);
      config = json::parse(velmor::config::write_config_text(copy));
    });
    return call("update_config", {{"config", config}});
  }

  velmor::core::TaskPool pool_{velmor::core::TaskPoolOptions{.workers = 2}};
  velmor::ipc::CommandRegistry registry_;
  velmor::ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
  std::string root_;
};

// Ordinary words that every file of the corpus shares.
std::string common_sentences(int n) {
  static const char* const kSentences[] = {
      "The team reviewed the figures of the quarter with care.",
      "Students and staff met in the main hall for the weekly session.",
      "The budget of the department was discussed at length.",
      "Every report was read twice before the meeting ended.",
      "The schedule for the next term was agreed by everyone.",
  };
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(kSentences[i % 5]) + (i % 7 == 6 ? "\n" : " ");
  return out;
}

TEST_F(KnowledgeBaseTest, SearchAnswersDoNotDependOnTheLimit) {
  // One long file full of the corpus's common words, short files each with
  // a word of its own, and the rare word in one short file only.
  write(at("largo.txt"), common_sentences(400));
  write(at("inventario.csv"), "material,cantidad\nzirconave,12\nmadera,40\n");
  write(at("rutinas.c"), "#include <stdio.h>\n/* gravelonia */\nint main(void) { return 0; }\n");
  for (int i = 0; i < 12; ++i)
    write(at("nota_" + std::to_string(i) + ".md"),
          "Nota " + std::to_string(i) + ": palabra" + std::string(1, char('a' + i)) + "unica. " + common_sentences(3));
  run_files();
  ASSERT_GT(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ?", {at("largo.txt")}), 5);

  struct Case {
    const char* query;
    const char* holder;  // the only file with the word
  };
  const Case cases[] = {
      {"zirconave", "inventario.csv"},
      {"gravelonia", "rutinas.c"},
      {"palabracunica", "nota_2.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto widest = call("rag_search", {{"query", c.query}, {"limit", 20}});
    ASSERT_TRUE(widest.ok) << widest.value.dump();
    ASSERT_FALSE(widest.value.empty());
    for (int limit = 1; limit <= 20; ++limit) {
      SCOPED_TRACE(limit);
      const auto hits = call("rag_search", {{"query", c.query}, {"limit", limit}});
      ASSERT_TRUE(hits.ok) << hits.value.dump();
      // The answer for a limit is the start of the answer for a larger one.
      ASSERT_EQ(hits.value.size(), std::min<std::size_t>(limit, widest.value.size()));
      for (std::size_t i = 0; i < hits.value.size(); ++i)
        EXPECT_EQ(hits.value[i]["file_path"], widest.value[i]["file_path"]) << i;
    }
    // Found by its word, after at most the long file whose many chunks add
    // up in fusion.
    const auto holder = std::find_if(widest.value.begin(), widest.value.end(),
                                     [&](const auto& hit) { return hit["file_name"] == c.holder; });
    ASSERT_NE(holder, widest.value.end());
    EXPECT_LE(holder - widest.value.begin(), 1);
    // A word is named only for a row whose own text holds it.
    for (const auto& hit : widest.value) {
      const bool holds = hit["content_preview"].get<std::string>().find(c.query) != std::string::npos;
      const auto& words = hit["matched_keywords"];
      EXPECT_EQ(std::find(words.begin(), words.end(), c.query) != words.end(), holds) << hit.dump();
    }
  }
}

}  // namespace
