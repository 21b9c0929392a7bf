// Benchmark (not a test): a whole files run (discovery, extraction, storage,
// chunking, embeddings with the tests' small model, index writes) over a
// folder of mixed files, beside the extraction of the same files alone, on
// one thread and on as many threads as the run's pool has. Every file must
// extract and the run must store and embed every file, or no figure is given.
//
//   files_indexing_bench [files]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/config_access.h"
#include "core/cpus.h"
#include "core/process.h"
#include "core/task_pool.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"
#include "pipeline/worker_count.h"
#include "pipeline_runner/pipeline_runner.h"
#include "state/app_state.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "support/fake_app.h"
#include "text_extractors_v2/extract.h"
#include "watcher/files_indexing.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string paragraph(std::size_t i, int sentences) {
  static const char* const kWords[] = {
      "informe",     "reunión",      "presupuesto", "alumnado",  "horario",    "proyecto", "evaluación", "biblioteca",
      "laboratorio", "departamento", "calendario",  "matrícula", "asignatura", "tutoría",  "seminario",  "práctica"};
  std::string out;
  std::size_t seed = i * 7919 + 13;
  for (int s = 0; s < sentences; ++s) {
    out += "El ";
    for (int w = 0; w < 14; ++w) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      out += kWords[(seed >> 33) % 16];
      out += w == 13 ? ". " : " ";
    }
  }
  return out + "\n";
}

// Text kinds written here, and office files from a small python script
// (python3-docx and openpyxl), each kind in turn.
void write_corpus(const fs::path& root, std::size_t n) {
  fs::create_directories(root);
  const fs::path templates = root.parent_path() / "templates";
  fs::create_directories(templates);
  // A JSON string is a Python string literal as well.
  const std::string text = nlohmann::json(paragraph(1, 3)).dump();
  const std::string out = nlohmann::json(templates.string()).dump();
  const std::string script =
      "import docx, openpyxl, os\n"
      "d = docx.Document()\n"
      "for i in range(40): d.add_paragraph(" +
      text +
      ")\n"
      "d.save(os.path.join(" +
      out +
      ", 't.docx'))\n"
      "w = openpyxl.Workbook(); s = w.active\n"
      "for r in range(200): s.append(['fila %d' % r, r, r * 2.5, 'curso %d' % (r % 7)])\n"
      "w.save(os.path.join(" +
      out + ", 't.xlsx'))\n";
  core::ProcessOptions py;
  py.program = "/usr/bin/python3";
  py.args = {"-c", script};
  auto made = core::run_process(py);
  const bool office = made.ok() && made->success();
  if (!office) std::cout << "office templates could not be written; text kinds only\n";

  for (std::size_t i = 0; i < n; ++i) {
    const fs::path dir = root / fmt::format("carpeta_{:02}", i % 20);
    fs::create_directories(dir);
    const std::string stem = fmt::format("archivo_{:04}", i);
    switch (i % (office ? 8 : 6)) {
      case 0:
        std::ofstream(dir / (stem + ".txt")) << paragraph(i, 20 + i % 30);
        break;
      case 1:
        std::ofstream(dir / (stem + ".md")) << "# Acta " << i << "\n\n"
                                            << paragraph(i, 15) << "\n## Notas\n\n"
                                            << paragraph(i + 1, 10);
        break;
      case 2: {
        std::ofstream f(dir / (stem + ".csv"));
        f << "nombre,curso,nota\n";
        for (int r = 0; r < 120; ++r)
          f << "persona_" << r << ",curso_" << (r + i) % 9 << "," << (r * 7 + i) % 10 << "\n";
        break;
      }
      case 3: {
        std::ofstream f(dir / (stem + ".json"));
        f << "{\"id\": " << i << ", \"items\": [";
        for (int r = 0; r < 60; ++r) f << (r ? "," : "") << "{\"clave\": \"valor " << r << "\", \"n\": " << r << "}";
        f << "]}";
        break;
      }
      case 4:
        std::ofstream(dir / (stem + ".py"))
            << "def calcular_" << i << "(x):\n    \"\"\"" << paragraph(i, 2) << "\"\"\"\n    return x * " << i << "\n";
        break;
      case 5:
        std::ofstream(dir / (stem + ".html"))
            << "<html><body><h1>Página " << i << "</h1><p>" << paragraph(i, 12) << "</p></body></html>";
        break;
      case 6:
        fs::copy_file(templates / "t.docx", dir / (stem + ".docx"));
        break;
      case 7:
        fs::copy_file(templates / "t.xlsx", dir / (stem + ".xlsx"));
        break;
    }
  }
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// Extraction of every file, on `threads` threads; false when one fails.
bool extract_all(const std::vector<fs::path>& files, unsigned threads, double& secs) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        auto doc = text_extractors_v2::extract_by_extension(files[i], 30000);
        if (!doc.ok() || doc->content.empty()) failed = true;
      }
    });
  for (auto& w : workers) w.join();
  secs = seconds_since(t0);
  return !failed;
}

std::shared_ptr<embeddings::EmbeddingsManager> small_model(const fs::path& dir) {
  std::ofstream(dir / "texts.json") << "[]";
  core::ProcessOptions py;
  py.program = "/usr/bin/python3";
  py.args = {VELMOR_BENCH_FIXTURE_SCRIPT, dir.string(), (dir / "texts.json").string()};
  auto built = core::run_process(py);
  if (!built.ok() || !built->success()) return nullptr;
  auto runtime = embeddings::OnnxRuntime::shared();
  if (!runtime.ok()) return nullptr;
  // Two instances sharing the cores, as the program starts them at the
  // default background priority.
  constexpr std::size_t kInstances = 2;
  embeddings::RunnerOptions options;
  options.intra_threads = static_cast<int>(std::max<std::size_t>(1, core::usable_cpus() / kInstances));
  options.spin = false;
  std::vector<std::unique_ptr<embeddings::EmbeddingModel>> instances;
  for (std::size_t i = 0; i < kInstances; ++i) {
    auto model = embeddings::OnnxEmbeddingModel::load(
        *runtime, embeddings::ModelPaths{dir / "model.onnx", dir / "tokenizer.json"}, options);
    if (!model.ok()) return nullptr;
    instances.push_back(std::move(model).value());
  }
  return std::make_shared<embeddings::EmbeddingsManager>(std::move(instances));
}

std::int64_t scalar(const store::Store& db, const std::string& sql) {
  auto rows = db.fetch_rows(sql, {});
  return rows.ok() && !rows->empty() ? rows->front().value(0).integer() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::string tmpl = (fs::temp_directory_path() / "velmor-bench-indexing-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path base = tmpl;
  const fs::path root = base / "docs";
  write_corpus(root, n);
  const auto files = files_under(root);

  auto manager = small_model(base);
  if (!manager) {
    std::cout << "the small model could not be built: no figure\n";
    return 1;
  }
  auto opened = store::Store::open(base / "velmor.db");
  if (!opened.ok() || !store::create_schema(*opened).ok()) {
    std::cout << "database: " << (opened.ok() ? "schema failed" : opened.error().full_message()) << "\n";
    return 1;
  }
  auto db = std::make_shared<store::Store>(std::move(opened).value());

  auto app_state = std::make_shared<state::AppState>();
  app_state->store = db;
  app_state->embeddings = manager;
  app_state->config = std::make_shared<config::LockedConfig>(config::AppConfig::default_config(),
                                                             [](const config::AppConfig&) { return core::ok(); });
  app_state->config->write([&](config::AppConfig& c) {
    config::FolderConfig f;
    f.path = root.string();
    f.name = "Docs";
    c.folders = {f};
  });
  auto pipeline = std::make_shared<state::PipelineState>();
  velmor::testing::FakeApp app;
  app.managed.manage(app_state);
  app.managed.manage(pipeline);
  watcher::register_files_provider(app_state, *pipeline);
  // The run's own width: its extraction and embedding workers.
  const auto run_threads =
      static_cast<unsigned>(pipeline::worker_thread_count(config::AppConfig::default_config().background_priority));

  double one = 0, many = 0;
  const bool extracted = extract_all(files, 1, one) && extract_all(files, run_threads, many);

  const auto t0 = Clock::now();
  auto outcome = pipeline_runner::run_pipeline(app, pipeline::IntegrationType::Files,
                                               pipeline_runner::TriggerSource::PipelineCommands);
  const double run = seconds_since(t0);

  const std::int64_t stored = scalar(*db, "SELECT COUNT(*) FROM files");
  const std::int64_t embedded = scalar(*db, "SELECT COUNT(DISTINCT content_id) FROM unified_embeddings");
  const auto* result = std::get_if<pipeline_runner::PipelineResultResponse>(&outcome);
  if (!extracted || !result || stored != static_cast<std::int64_t>(files.size()) ||
      embedded != static_cast<std::int64_t>(files.size())) {
    std::cout << fmt::format(
        "run incomplete (extracted all: {}, run ok: {}, stored {}, embedded {} of {}): no figure\n", extracted,
        result != nullptr, stored, embedded, files.size());
    return 1;
  }
  const std::int64_t chunks = scalar(*db, "SELECT COUNT(*) FROM unified_embeddings");
  std::cout << fmt::format("{} files, {} chunks; the run's workers: {}\n", files.size(), chunks, run_threads);
  std::cout << fmt::format("extraction alone: {:.2f} s on 1 thread, {:.2f} s on {} threads\n", one, many, run_threads);
  std::cout << fmt::format("whole files run: {:.2f} s = {:.2f}x extraction on 1 thread, {:.2f}x on {} threads\n", run,
                           run / one, run / many, run_threads);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
