// The knowledge base as a user meets it, through the dispatcher on a real
// database with the small model and real folders: search answers that do not
// depend on the limit, chunk texts cut from the stored text as it stands, and
// the watchers of folders that the settings add or remove.

#include "config/config_json.h"
#include "desktop/files_fixture.h"
#include "embeddings/embedding_generator.h"
#include "search/hybrid_search.h"
#include "text_extractors_v2/office_fixtures.h"
#include "text_extractors_v2/picture_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using velmor::testing::eventually;

std::string quoted(const std::string& s) { return json(s).dump(); }

void write(const fs::path& p, const std::string& text) { velmor::testing::write_file(p, text); }

class KnowledgeBaseTest : public velmor::testing::FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    velmor::commands::register_file_search_commands(registry_);
    velmor::embeddings::EmbeddingConfig generator;
    generator.manager = app_state_->embeddings;
    app_state_->hybrid_search = std::make_shared<velmor::search::HybridSearch>(
        *store_, std::make_shared<velmor::embeddings::LocalEmbeddingGenerator>(generator), nullptr, pool_);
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
    // The only file with the word comes first, ahead of the long file whose
    // every chunk is near any query.
    EXPECT_EQ(widest.value[0]["file_name"], c.holder) << widest.value.dump();
    // A word is named only for a row whose own text holds it.
    for (const auto& hit : widest.value) {
      const bool holds = hit["content_preview"].get<std::string>().find(c.query) != std::string::npos;
      const auto& words = hit["matched_keywords"];
      EXPECT_EQ(std::find(words.begin(), words.end(), c.query) != words.end(), holds) << hit.dump();
    }
  }
}

// Where each chunk lies in `text`: every chunk is a slice of it, later
// chunks start later, and what no chunk covers is white space only.
void expect_chunks_cut_from(const std::string& text, const std::vector<std::string>& chunks) {
  ASSERT_FALSE(chunks.empty());
  auto blank = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  };
  std::size_t start = 0, covered = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    // The first place at or after the last start that leaves no gap of text.
    std::size_t at = text.find(chunks[i], start);
    while (at != std::string::npos && at > covered && !blank(std::string_view(text).substr(covered, at - covered)))
      at = std::string::npos;
    ASSERT_NE(at, std::string::npos) << "not a slice of the text: " << quoted(chunks[i]);
    start = at + (i == 0 ? 0 : 1);
    covered = std::max(covered, at + chunks[i].size());
  }
  EXPECT_TRUE(blank(std::string_view(text).substr(covered)));
}

TEST_F(KnowledgeBaseTest, ChunkTextsAreSlicesOfTheStoredText) {
  // Dots inside words, long enough for several chunks with their overlaps.
  std::string csv = "archivo,tamaño,nota\r\n";
  for (int i = 0; i < 120; ++i)
    csv += "presupuesto_" + std::to_string(2026 + i) + ".xlsx,2.1 KB,revisado por el equipo!\r\n";
  std::string code = "#include <stdio.h>\nimport csv\n";
  for (int i = 0; i < 80; ++i)
    code += "rows_" + std::to_string(i) + " = csv.DictReader(f)  # version 1.2.3?\n";
  std::string html = "<html><body><!-- nota: interna --><h1>Informe</h1>";
  for (int i = 0; i < 60; ++i) html += "<p>El archivo informe_" + std::to_string(i) + ".pdf pesa 2.1 MB. Listo!</p>";
  html += "</body></html>";
  std::string md = "# Notas\n\nEl archivo datos.json pesa 3.5 KB.\n";
  for (int i = 0; i < 40; ++i) md += "## Parte " + std::to_string(i) + "\n" + common_sentences(6) + "\n";
  std::string book = "Nombre,Archivo\n";
  for (int i = 0; i < 60; ++i) book += "Fila " + std::to_string(i) + ",hoja_" + std::to_string(i) + ".v2.xlsx\n";

  write(at("datos.csv"), csv);
  write(at("script.py"), code);
  write(at("rutina.c"), code);
  write(at("pagina.html"), html);
  write(at("notas.md"), md);
  fs::copy_file(velmor::testing::office_fixture("kb_libro.csv", book, "xlsx"), at("libro.xlsx"));
  fs::copy_file(velmor::testing::office_fixture("kb_informe.html", html, "docx"), at("informe.docx"));
  velmor::testing::write_png(at("foto.png"), 40, 30);
  run_files();

  for (const char* name : {"datos.csv", "script.py", "rutina.c", "pagina.html", "notas.md", "libro.xlsx",
                           "informe.docx", "foto.png"}) {
    SCOPED_TRACE(name);
    auto stored = store_->fetch_rows("SELECT text_excerpt FROM files WHERE path = ?", {at(name)});
    ASSERT_TRUE(stored.ok() && !stored->empty());
    const std::string text = stored->front().value(0).text();
    auto rows = store_->fetch_rows("SELECT chunk_text FROM unified_embeddings WHERE content_id = ? ORDER BY chunk_index",
                                   {at(name)});
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> chunks;
    for (const auto& row : *rows) chunks.push_back(row.value(0).text());
    expect_chunks_cut_from(text, chunks);
  }
}

TEST_F(KnowledgeBaseTest, FoldersAddedOrRemovedInTheSettingsAreWatchedOrLeftAlone) {
  const std::string added = (dir_.path() / "added").string();
  write(added + "/tabla.csv", "nombre,valor\nborrableunico,1\n");
  write(added + "/cambia.txt", "antiguounico words");
  auto watchers = [&] { return call("get_active_watchers", json::object()).value; };
  auto with_added = [&](velmor::config::AppConfig& c) {
    velmor::config::FolderConfig f;
    f.path = added;
    f.name = "Added";
    c.folders.push_back(f);
  };

  ASSERT_TRUE(update_config(with_added).ok);
  ASSERT_TRUE(eventually([&] { return watchers() == json::array({added}); }));
  ASSERT_TRUE(eventually([&] { return !app_.recorder.payloads("pipeline://completed").empty(); }));
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->is_complete(added); }));
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {added + "/tabla.csv"}), 1);

  // The watcher records what changes; a run then brings the index up to date.
  fs::remove(added + "/tabla.csv");
  write(added + "/cambia.txt", "nuevounico words");
  write(added + "/nuevo.md", "# Nuevo\n\nrecienunico");
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->count(added) >= 3; }));
  EXPECT_FALSE(app_.recorder.payloads("files-pending-changes").empty());
  run_files();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {added + "/tabla.csv"}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE content_id = ?", {added + "/tabla.csv"}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%nuevounico%'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM unified_embeddings WHERE chunk_text LIKE '%antiguounico%'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE path = ?", {added + "/nuevo.md"}), 1);

  // Removed from the list: its watcher stops with it.
  ASSERT_TRUE(update_config([&](velmor::config::AppConfig& c) {
                std::erase_if(c.folders, [&](const auto& f) { return f.path == added; });
              }).ok);
  EXPECT_EQ(watchers(), json::array());

  // Without automatic indexing no watcher starts, as at start-up.
  ASSERT_TRUE(update_config([&](velmor::config::AppConfig& c) {
                c.auto_indexing_enabled = false;
                with_added(c);
              }).ok);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watchers(), json::array());
}

TEST_F(KnowledgeBaseTest, ProgressEventsTellOnePhaseAndCountsThatMatchTheirMessages) {
  for (int i = 0; i < 24; ++i) write(at("f" + std::to_string(i) + ".txt"), "texto " + std::to_string(i) + " palabras");
  // Slow enough for the 100 ms samples to see every phase.
  model_->set_hook([] { std::this_thread::sleep_for(15ms); });
  run_files();
  model_->set_hook(nullptr);

  const auto events = app_.recorder.payloads("pipeline://progress");
  ASSERT_GE(events.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"syncing", "discovery"}, {"indexing", "storage"}, {"generating_embeddings", "embeddings"},
      {"completed", "completed"}};
  std::string last_phase;
  double last_percentage = 0;
  bool saw_embeddings_count = false;
  for (const auto& e : events) {
    SCOPED_TRACE(e.dump());
    const std::string phase = e["pipelinePhase"];
    auto known = std::find_if(phases.begin(), phases.end(), [&](const auto& p) { return p.first == phase; });
    ASSERT_NE(known, phases.end());
    EXPECT_EQ(e["phase"], known->second);
    // Within one phase the percentage never goes back.
    const double percentage = e["percentage"];
    if (phase == last_phase) {
      EXPECT_GE(percentage, last_percentage);
    }
    last_phase = phase;
    last_percentage = percentage;
    // A message with a count carries the event's own counters.
    const std::string message = e["message"];
    if (auto open = message.rfind(" ("); open != std::string::npos && message.ends_with(")")) {
      EXPECT_EQ(message.substr(open), " (" + e["current"].dump() + "/" + e["total"].dump() + ")");
      saw_embeddings_count = saw_embeddings_count || phase == "generating_embeddings";
    }
  }
  EXPECT_TRUE(saw_embeddings_count);
  EXPECT_EQ(events.back()["pipelinePhase"], "completed");
  EXPECT_EQ(events.back()["phase"], "completed");
  EXPECT_EQ(events.back()["percentage"], 100.0);
}

// What a folder's filter lets in decides what stays in the index: a changed
// filter re-walks the folder at once, the watcher records only what passes,
// and a file that grew past the limit leaves on the next run.
TEST_F(KnowledgeBaseTest, FolderFiltersDecideWhatStaysIndexed) {
  write(at("nota.md"), "# Nota\n\nnotaunica");
  write(at("lista.txt"), "listaunica palabras");
  write(at("datos.csv"), "nombre,valor\ndatosunicos,1\n");
  ASSERT_TRUE(call("start_file_watcher", {{"folderPath", root_}}).ok);
  run_files();
  ASSERT_TRUE(app_state_->pending_changes->is_complete(root_));

  auto indexed = [&](const std::string& table, const std::string& column) {
    std::set<std::string> out;
    auto rows = store_->fetch_rows("SELECT DISTINCT " + column + " FROM " + table, {});
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (const auto& r : *rows) out.insert(fs::path(r.value(0).text()).filename().string());
    return out;
  };
  auto set_filters = [&](const velmor::config::FolderFilterConfig& filters) {
    const std::size_t runs = app_.recorder.payloads("pipeline://completed").size();
    ASSERT_TRUE(update_config([&](velmor::config::AppConfig& c) { c.folders[0].filters = filters; }).ok);
    // The run that the change starts.
    ASSERT_TRUE(eventually([&] { return app_.recorder.payloads("pipeline://completed").size() > runs; }));
    ASSERT_TRUE(eventually([&] { return !coordinator().is_running(velmor::pipeline::IntegrationType::Files); }));
  };
  auto filters = [](std::optional<std::vector<std::string>> allowed, std::vector<std::string> excluded) {
    velmor::config::FolderFilterConfig f;
    f.allowed_extensions = std::move(allowed);
    f.excluded_extensions = std::move(excluded);
    return f;
  };
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    velmor::config::FolderFilterConfig filters;
    Names expected;
  };
  const Case cases[] = {
      {"only Markdown", filters(std::vector<std::string>{".md"}, {}), {"nota.md"}},
      {"no restriction again", filters(std::nullopt, {}), {"nota.md", "lista.txt", "datos.csv"}},
      {"Markdown left out", filters(std::nullopt, {".md"}), {"lista.txt", "datos.csv"}},
      {"excluded wins over allowed", filters(std::vector<std::string>{".md", ".csv"}, {".csv"}), {"nota.md"}},
      {"empty allowed list", filters(std::vector<std::string>{}, {}), {"nota.md", "lista.txt", "datos.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_filters(c.filters);
    EXPECT_EQ(indexed("files", "path"), c.expected);
    EXPECT_EQ(indexed("unified_embeddings", "content_id"), c.expected);
    // A re-run keeps to the filter.
    run_files();
    EXPECT_EQ(indexed("files", "path"), c.expected);
  }

  // The watcher records only what passes the filter; events go in order, so
  // when the last is counted the one before it was seen.
  velmor::config::FolderFilterConfig md_up_to_1mb = filters(std::vector<std::string>{".md"}, {});
  md_up_to_1mb.max_file_size_mb = 1;
  set_filters(md_up_to_1mb);
  ASSERT_EQ(indexed("files", "path"), (Names{"nota.md"}));
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->is_complete(root_); }));
  write(at("nueva.md"), "nuevaunica");
  write(at("nueva.txt"), "fueraunica");
  write(at("ultima.md"), "ultimaunica");
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->count(root_) >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_state_->pending_changes->count(root_), 2u);
  run_files();
  EXPECT_EQ(indexed("files", "path"), (Names{"nota.md", "nueva.md", "ultima.md"}));

  // Grown past the folder's limit: out of the index on the next run.
  write(at("nota.md"), std::string(1200 * 1024, 'a'));
  ASSERT_TRUE(eventually([&] { return app_state_->pending_changes->count(root_) >= 1; }));
  run_files();
  EXPECT_EQ(indexed("files", "path"), (Names{"nueva.md", "ultima.md"}));
  EXPECT_EQ(indexed("unified_embeddings", "content_id"), (Names{"nueva.md", "ultima.md"}));
}

// One query of pending records holds at most 1,000: the run goes on until
// every file is embedded, and its embedding count never goes back.
TEST_F(KnowledgeBaseTest, RunOverMoreFilesThanOneQueryHoldsEmbedsThemAll) {
  constexpr int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i) write(at("n" + std::to_string(i) + ".txt"), "nota " + std::to_string(i));
  const auto r = call("pipeline_start", {{"integration", "files"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["items_synced"], kFiles) << r.value.dump();
  EXPECT_EQ(r.value["items_embedded"], kFiles) << r.value.dump();
  EXPECT_EQ(r.value["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE has_embeddings = 1"), kFiles);
  const auto stats = call("get_total_embedding_info", json::object());
  if (stats.ok) {
    EXPECT_EQ(stats.value["total_files_with_embeddings"], kFiles) << stats.value.dump();
  }
  std::uint64_t last = 0;
  for (const auto& e : app_.recorder.payloads("pipeline://progress")) {
    if (e["pipelinePhase"] != "generating_embeddings") continue;
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["total"], kFiles);
    EXPECT_GE(e["current"].get<std::uint64_t>(), last);
    last = e["current"].get<std::uint64_t>();
  }
}

}  // namespace
