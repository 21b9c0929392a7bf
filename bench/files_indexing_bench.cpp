// Benchmark (not a test): a whole files run (discovery, extraction, storage,
// chunking, embeddings, index writes) over a folder of mixed files, beside
// the extraction of the same files alone, on one thread and on as many
// threads as the run's pool has, and beside recollindex over the same folder
// when it is installed. Every file must extract and the run must store and
// embed every file, or no figure is given.
//
// The model is the tests' small one, or with --encoder LAYERS one that
// bench/make_encoder_model.py builds (width 384, a token table of the local
// model's 250,037 rows), or with --model DIR the model.onnx and
// tokenizer.json of DIR. With a model other than the small one the run's
// embedding throughput is given beside ONNX Runtime's Run called directly on
// the same chunks' token ids, on one session with all usable CPUs.
//
//   files_indexing_bench [files] [--encoder LAYERS | --model DIR] [--no-recollindex]

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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
#include "onnx_direct.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double process_cpu_seconds() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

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

bool run_python(std::vector<std::string> args) {
  core::ProcessOptions py;
  py.program = "/usr/bin/python3";
  py.args = std::move(args);
  auto built = core::run_process(py);
  if (built.ok() && !built->success()) std::cout << built->stderr_text;
  return built.ok() && built->success();
}

// The model folder of the run: the tests' small model, or an encoder of
// `layers` layers, written into `dir`.
bool make_model(const fs::path& dir, int layers) {
  fs::create_directories(dir);
  if (layers > 0) return run_python({VELMOR_BENCH_ENCODER_SCRIPT, dir.string(), std::to_string(layers), "250037"});
  std::ofstream(dir / "texts.json") << "[]";
  return run_python({VELMOR_BENCH_FIXTURE_SCRIPT, dir.string(), (dir / "texts.json").string()});
}

embeddings::ModelPaths paths_in(const fs::path& dir) { return {dir / "model.onnx", dir / "tokenizer.json"}; }

std::shared_ptr<embeddings::EmbeddingsManager> load_pool(const fs::path& dir) {
  // The program's own pool at the default background priority: its instance
  // count and its sizing of their threads.
  const bool low = config::AppConfig::default_config().background_priority == config::BackgroundPriority::Low;
  const std::size_t instances = low ? 1 : 2;
  embeddings::PoolSettings settings;
  settings.cache_dir = dir;
  settings.loader = [dir](const fs::path&, std::size_t i,
                          std::size_t n) -> core::Result<std::unique_ptr<embeddings::EmbeddingModel>> {
    VELMOR_ASSIGN_OR_RETURN(auto runtime, embeddings::OnnxRuntime::shared());
    const auto options = embeddings::runner_options_of(i, n, core::usable_cpus());
    VELMOR_ASSIGN_OR_RETURN(auto model, embeddings::OnnxEmbeddingModel::load(runtime, paths_in(dir), options));
    return std::unique_ptr<embeddings::EmbeddingModel>(std::move(model));
  };
  auto pool = embeddings::init_embedding_model_pool(instances, settings);
  if (!pool.ok()) {
    std::cout << "model: " << pool.error().full_message() << "\n";
    return nullptr;
  }
  return *pool;
}

// The run's phases as its log tells them, in seconds.
std::map<std::string, double> phase_seconds(const fs::path& log) {
  std::map<std::string, double> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool phase = line.find("Phase complete") != std::string::npos;
    const bool job = line.find("\"embedding_processor\"") != std::string::npos;
    if (!phase && !job) continue;
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    const std::string message = entry.value("message", "");
    if (job) {
      // "... | chunk=1ms embed=2ms store=3ms total=6ms": summed over the jobs.
      for (const char* part : {"chunk", "embed", "store"}) {
        const auto at = message.find(std::string(" ") + part + "=");
        if (at != std::string::npos)
          out[std::string("jobs' ") + part] += std::strtod(message.c_str() + at + std::strlen(part) + 2, nullptr) / 1000.0;
      }
      continue;
    }
    auto data = nlohmann::json::parse(message.substr(std::min(message.find('{'), message.size())), nullptr, false);
    if (data.is_discarded() || !data.contains("phase")) continue;
    out[data["phase"].get<std::string>()] = data.value("elapsed_ms", 0.0) / 1000.0;
  }
  return out;
}

// ONNX Runtime's Run on one session with every usable CPU, on the token ids
// our tokenizer gives, the batch the runner uses, mean-pooled and normalised
// by a plain loop: chunks per second, or a negative number on failure.
double runtime_direct(const fs::path& dir, const std::vector<std::string>& texts) {
  auto runtime = embeddings::OnnxRuntime::shared();
  if (!runtime.ok()) return -1;
  const int threads = static_cast<int>(core::usable_cpus());
  auto model = embeddings::OnnxEmbeddingModel::load(*runtime, paths_in(dir), {embeddings::kMaxInputTokens, 1, true});
  auto session = (*runtime)->open_session(dir / "model.onnx", threads);
  if (!model.ok() || !session.ok()) return -1;
  bool token_types = false;
  for (const auto& name : (*session)->input_names()) token_types = token_types || name == "token_type_ids";
  std::vector<std::vector<std::int64_t>> ids;
  for (const std::string& t : texts) ids.push_back((*model)->token_ids("passage: " + t));
  const auto t0 = Clock::now();
  auto vectors = bench::onnx_direct_embed(**session, ids, token_types, embeddings::kRunnerBatchSize);
  if (!vectors.ok() || vectors->size() != texts.size() || std::isnan((*vectors)[0][0])) return -1;
  return static_cast<double>(texts.size()) / seconds_since(t0);
}

// recollindex over the same folder, its configuration and index in `dir`:
// seconds, or a negative number when it is not installed or fails.
double recollindex_seconds(const fs::path& dir, const fs::path& root) {
  const fs::path program = "/usr/bin/recollindex";
  if (!fs::exists(program)) return -1;
  fs::create_directories(dir);
  std::ofstream(dir / "recoll.conf") << "topdirs = " << root.string() << "\n";
  core::ProcessOptions p;
  p.program = program.string();
  p.args = {"-c", dir.string(), "-z"};
  const auto t0 = Clock::now();
  auto ran = core::run_process(p);
  const double secs = seconds_since(t0);
  if (!ran.ok() || !ran->success()) return -1;
  return secs;
}

std::int64_t scalar(const store::Store& db, const std::string& sql) {
  auto rows = db.fetch_rows(sql, {});
  return rows.ok() && !rows->empty() ? rows->front().value(0).integer() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000;
  int layers = 0;
  fs::path model_dir;
  bool recoll_anchor = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--encoder" && i + 1 < argc) layers = std::atoi(argv[++i]);
    else if (a == "--model" && i + 1 < argc) model_dir = fs::absolute(argv[++i]);
    else if (a == "--no-recollindex") recoll_anchor = false;
    else n = std::strtoul(argv[i], nullptr, 10);
  }
  std::string tmpl = (fs::temp_directory_path() / "velmor-bench-indexing-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path base = tmpl;
  // The run's log and every helper's own files stay in the temporary folder.
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::setenv(v, base.c_str(), 1);
  const fs::path root = base / "docs";
  write_corpus(root, n);
  const auto files = files_under(root);

  const bool small = model_dir.empty() && layers <= 0;
  if (model_dir.empty()) {
    model_dir = base / "model";
    if (!make_model(model_dir, layers)) {
      std::cout << "the model could not be built: no figure\n";
      return 1;
    }
  }
  auto manager = load_pool(model_dir);
  if (!manager) return 1;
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

  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto outcome = pipeline_runner::run_pipeline(app, pipeline::IntegrationType::Files,
                                               pipeline_runner::TriggerSource::PipelineCommands);
  const double run = seconds_since(t0);
  const double run_cpu = process_cpu_seconds() - cpu0;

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
  auto phases = phase_seconds(base / "Velmor" / "logs" / "latest.log");
  const std::string model = small        ? "the tests' small model"
                            : layers > 0 ? fmt::format("a {}-layer encoder of width 384", layers)
                                         : "the model in " + model_dir.string();
  std::cout << fmt::format("{} files, {} chunks, {}; the run's workers: {}, usable CPUs: {}\n", files.size(), chunks,
                           model, run_threads, core::usable_cpus());
  std::cout << fmt::format("extraction alone: {:.2f} s on 1 thread, {:.2f} s on {} threads\n", one, many, run_threads);
  std::cout << fmt::format("whole files run: {:.2f} s = {:.2f}x extraction on 1 thread, {:.2f}x on {} threads\n", run,
                           run / one, run / many, run_threads);
  std::cout << fmt::format("the run's CPU time (user and system, all threads): {:.2f} s = {:.2f} CPUs busy on average\n",
                           run_cpu, run_cpu / run);
  std::cout << fmt::format("the run's phases: sync (discovery, extraction, storage) {:.2f} s, index {:.2f} s, "
                           "embedding (chunking, embedding, index writes) {:.2f} s\n",
                           phases["sync"], phases["index"], phases["embedding"]);
  std::cout << fmt::format("the embedding jobs' time summed over the records (whole milliseconds a record, rounded "
                           "down; chunking and embedding on the workers, writes on the run's writer): chunking "
                           "{:.2f} s, embedding {:.2f} s, index writes {:.2f} s\n",
                           phases["jobs' chunk"], phases["jobs' embed"], phases["jobs' store"]);
  if (!small && phases["embedding"] > 0) {
    // The anchor on the same chunks, at most the first 1,000 of them.
    auto rows = db->fetch_rows("SELECT chunk_text FROM unified_embeddings ORDER BY id LIMIT 1000", {});
    std::vector<std::string> texts;
    if (rows.ok())
      for (const auto& r : *rows) texts.push_back(r.value(0).text());
    const double ours = static_cast<double>(chunks) / phases["embedding"];
    const double direct = runtime_direct(model_dir, texts);
    if (direct > 0)
      std::cout << fmt::format(
          "embedding throughput: the run {:.1f} chunks/s (its whole embedding phase), onnxruntime Run direct "
          "{:.1f} chunks/s on {} chunks, {} threads, batch {} = {:.2f}x\n",
          ours, direct, texts.size(), core::usable_cpus(), embeddings::kRunnerBatchSize, direct / ours);
    else
      std::cout << "onnxruntime direct: failed\n";
  }
  const double recoll = recoll_anchor ? recollindex_seconds(base / "recoll", root) : -1;
  if (recoll > 0)
    std::cout << fmt::format("recollindex over the same files: {:.2f} s; the whole files run = {:.2f}x\n", recoll,
                             run / recoll);
  else
    std::cout << "recollindex: not installed or failed, no second anchor\n";
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
