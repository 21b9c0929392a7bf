// Benchmark (not a test): a whole files run (discovery, extraction, storage,
// chunking, embeddings, index writes) over a folder of mixed files, beside
// the extraction of the same files alone, on one thread and on as many
// threads as the run's workers, and beside ONNX Runtime's Run called directly
// on the run's own chunks in the runner's batches, on one session with all
// usable CPUs. Each round runs the anchors and then the run on a fresh
// database, so both sides see the same load; the medians close. recollindex
// over the same folder runs in every round when it is installed, on a fresh
// index, before the run in one round and after it in the next. Every
// file must extract and the run must store and embed every file, or no
// figure is given.
//
// The model is the tests' small one, or with --encoder LAYERS one that
// bench/make_encoder_model.py builds (width 384, a token table of the local
// model's 250,037 rows), or with --model DIR the model.onnx and
// tokenizer.json of DIR. With a model other than the small one the direct
// anchor takes at most the first 1,000 chunks.
//
// It runs on the CPUs of VELMOR_BENCH_CPUS ("3-5"), else on the first three
// it may use.
//
//   files_indexing_bench [files] [--encoder LAYERS | --model DIR] [--rounds N] [--no-recollindex]

#include <fmt/format.h>
#include <sched.h>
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
#include "logger/log_state.h"
#include "logger/logger.h"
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
    const auto options =
        embeddings::runner_options_of(i, n, core::usable_cpus(), embeddings::model_file_bytes(paths_in(dir)));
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
// our tokenizer gives each record's chunks, in the runner's batches (texts
// in order, cut where the next would pass the runner's token budget),
// mean-pooled and normalised by a plain loop: chunks per second, or a
// negative number on failure.
double runtime_direct(const fs::path& dir, const std::vector<std::vector<std::string>>& records) {
  auto runtime = embeddings::OnnxRuntime::shared();
  if (!runtime.ok()) return -1;
  const int threads = static_cast<int>(core::usable_cpus());
  auto model = embeddings::OnnxEmbeddingModel::load(*runtime, paths_in(dir), {embeddings::kMaxInputTokens, 1, true});
  auto session = (*runtime)->open_session(dir / "model.onnx", threads);
  if (!model.ok() || !session.ok()) return -1;
  bool token_types = false;
  for (const auto& name : (*session)->input_names()) token_types = token_types || name == "token_type_ids";
  std::vector<std::vector<std::vector<std::int64_t>>> ids;
  std::size_t texts = 0;
  for (const auto& record : records) {
    ids.emplace_back();
    for (const std::string& t : record) ids.back().push_back((*model)->token_ids("passage: " + t));
    texts += record.size();
  }
  const auto t0 = Clock::now();
  for (const auto& record : ids) {
    for (const auto& [from, to] : embeddings::runner_batches(record, embeddings::kRunnerBatchSize)) {
      const std::vector<std::vector<std::int64_t>> batch(record.begin() + static_cast<std::ptrdiff_t>(from),
                                                         record.begin() + static_cast<std::ptrdiff_t>(to));
      auto vectors = bench::onnx_direct_embed(**session, batch, token_types, batch.size());
      if (!vectors.ok() || vectors->size() != batch.size() || std::isnan((*vectors)[0][0])) return -1;
    }
  }
  return static_cast<double>(texts) / seconds_since(t0);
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

// The bench runs on VELMOR_BENCH_CPUS ("3-5", "0,2,4") when set, else on
// the first three CPUs it may use: never over every core of a shared
// machine. False when the setting cannot be applied.
bool pin_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t want;
  CPU_ZERO(&want);
  if (const char* list = std::getenv("VELMOR_BENCH_CPUS"); list && *list) {
    std::string text = list;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find(',', at), text.size());
      const std::string part = text.substr(at, end - at);
      const std::size_t dash = part.find('-');
      char* stop = nullptr;
      const long first = std::strtol(part.c_str(), &stop, 10);
      const long last = dash == std::string::npos ? first : std::strtol(part.c_str() + dash + 1, nullptr, 10);
      if (stop == part.c_str() || first < 0 || last < first || last >= CPU_SETSIZE) return false;
      for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &want);
      at = end + 1;
    }
  } else {
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 3; ++c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &want);
        ++taken;
      }
  }
  return ::sched_setaffinity(0, sizeof want, &want) == 0;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One whole files run on a fresh database of its own.
struct Run {
  bool complete = false;
  double secs = 0, cpu = 0;
  std::int64_t chunks = 0;
  std::map<std::string, double> phases;
  std::vector<std::vector<std::string>> records;  // each record's chunk texts, in order
};

Run files_run(const fs::path& base, int round, const fs::path& root, std::size_t files,
              const std::shared_ptr<embeddings::EmbeddingsManager>& manager) {
  Run out;
  auto opened = store::Store::open(base / fmt::format("velmor-{}.db", round));
  if (!opened.ok() || !store::create_schema(*opened).ok()) {
    std::cout << "database: " << (opened.ok() ? "schema failed" : opened.error().full_message()) << "\n";
    return out;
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
  // Each run's log in a file of its own: its phases are read from it.
  logger::reset_for_tests(logger::kDefaultMaxLogSize, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // log files are named by the second

  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto outcome = pipeline_runner::run_pipeline(app, pipeline::IntegrationType::Files,
                                               pipeline_runner::TriggerSource::PipelineCommands);
  out.secs = seconds_since(t0);
  out.cpu = process_cpu_seconds() - cpu0;
  const std::int64_t stored = scalar(*db, "SELECT COUNT(*) FROM files");
  const std::int64_t embedded = scalar(*db, "SELECT COUNT(DISTINCT content_id) FROM unified_embeddings");
  const bool ran = std::holds_alternative<pipeline_runner::PipelineResultResponse>(outcome);
  if (!ran || stored != static_cast<std::int64_t>(files) || embedded != static_cast<std::int64_t>(files)) {
    std::cout << fmt::format("run incomplete (run ok: {}, stored {}, embedded {} of {}): no figure\n", ran, stored,
                             embedded, files);
    return out;
  }
  out.complete = true;
  out.chunks = scalar(*db, "SELECT COUNT(*) FROM unified_embeddings");
  out.phases = phase_seconds(logger::current_log_path());
  auto rows = db->fetch_rows("SELECT content_id, chunk_text FROM unified_embeddings ORDER BY content_id, chunk_index", {});
  std::string last;
  if (rows.ok())
    for (const auto& r : *rows) {
      if (out.records.empty() || r.value(0).text() != last) out.records.emplace_back();
      last = r.value(0).text();
      out.records.back().push_back(r.value(1).text());
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000;
  int layers = 0, rounds = 5;
  fs::path model_dir;
  bool recoll_anchor = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--encoder" && i + 1 < argc) layers = std::atoi(argv[++i]);
    else if (a == "--model" && i + 1 < argc) model_dir = fs::absolute(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-recollindex") recoll_anchor = false;
    else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && a != "0")
      n = std::strtoul(argv[i], nullptr, 10);
    else {
      std::cerr << "usage: files_indexing_bench [FILES] [--encoder LAYERS] [--model DIR] [--rounds N] "
                   "[--no-recollindex]\n";
      return 2;
    }
  }
  if (!pin_cpus()) {
    std::cout << "VELMOR_BENCH_CPUS could not be applied: no figure\n";
    return 1;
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
  // Loaded once, as the program does at start.
  auto manager = load_pool(model_dir);
  if (!manager) return 1;
  const auto run_threads =
      static_cast<unsigned>(pipeline::worker_thread_count(config::AppConfig::default_config().background_priority));
  const std::string model = small        ? "the tests' small model"
                            : layers > 0 ? fmt::format("a {}-layer encoder of width 384", layers)
                                         : "the model in " + model_dir.string();
  std::cout << fmt::format("{} files, {}; the run's workers: {}, usable CPUs: {}; {} rounds, each the anchors and "
                           "the run in turn on a fresh database\n",
                           files.size(), model, run_threads, core::usable_cpus(), rounds);

  std::vector<double> vs_one, vs_many, vs_direct, vs_recoll;
  bool recoll_failed = !recoll_anchor;
  for (int round = 1; round <= rounds; ++round) {
    const std::string load = load_text();
    double one = 0, many = 0;
    if (!extract_all(files, 1, one) || !extract_all(files, run_threads, many)) {
      std::cout << "a file did not extract: no figure\n";
      return 1;
    }
    // recollindex on a fresh index of its own each round, before the run in
    // odd rounds and after it in even ones, so that neither side always
    // comes first to a cold or a warm page cache.
    double recoll = -1;
    const auto recoll_side = [&] {
      if (recoll_failed) return;
      const fs::path dir = base / fmt::format("recoll-{}", round);
      recoll = recollindex_seconds(dir, root);
      if (recoll <= 0) recoll_failed = true;
      std::error_code gone;
      fs::remove_all(dir, gone);
    };
    if (round % 2 == 1) recoll_side();
    Run run = files_run(base, round, root, files.size(), manager);
    if (!run.complete) return 1;
    if (round % 2 == 0) recoll_side();
    auto& ph = run.phases;
    vs_one.push_back(run.secs / one);
    if (recoll > 0) {
      vs_recoll.push_back(run.secs / recoll);
      std::cout << fmt::format("round {}: recollindex over the same files {:.2f} s ({}), the run = {:.2f}x\n", round,
                               recoll, round % 2 == 1 ? "before the run" : "after the run", run.secs / recoll);
    }
    vs_many.push_back(run.secs / many);
    std::cout << fmt::format(
        "round {} (load {}): extraction alone {:.2f} s on 1 thread, {:.2f} s on {}; whole files run {:.2f} s = "
        "{:.2f}x extraction on 1 thread, {:.2f}x on {}; {} chunks; CPU {:.2f} s = {:.2f} CPUs busy\n",
        round, load, one, many, run_threads, run.secs, run.secs / one, run.secs / many, run_threads, run.chunks,
        run.cpu, run.cpu / run.secs);
    std::cout << fmt::format(
        "  phases: sync (discovery, extraction, storage) {:.2f} s, index {:.2f} s, embedding (chunking, embedding, "
        "index writes) {:.2f} s; summed over the records (whole ms each, rounded down): chunking {:.2f} s and "
        "embedding {:.2f} s on the workers, index writes {:.2f} s on the run's writer\n",
        ph["sync"], ph["index"], ph["embedding"], ph["jobs' chunk"], ph["jobs' embed"], ph["jobs' store"]);
    if (ph["embedding"] > 0) {
      // The anchor on the same records' chunks right after the run; with a
      // large model at most the first 1,000 chunks.
      std::vector<std::vector<std::string>> records;
      std::size_t taken = 0;
      for (auto& r : run.records) {
        if (!small && taken >= 1000) break;
        taken += r.size();
        records.push_back(std::move(r));
      }
      const double ours = static_cast<double>(run.chunks) / ph["embedding"];
      const double direct = runtime_direct(model_dir, records);
      if (direct > 0) {
        vs_direct.push_back(direct / ours);
        std::cout << fmt::format(
            "  embedding throughput: the run {:.1f} chunks/s (its whole embedding phase), onnxruntime Run direct "
            "{:.1f} chunks/s on {} chunks in the runner's batches, {} threads = {:.2f}x\n",
            ours, direct, taken, core::usable_cpus(), direct / ours);
      } else {
        std::cout << "  onnxruntime direct: failed\n";
      }
    }
  }
  std::cout << fmt::format("median of {} rounds: whole files run = {:.2f}x extraction alone on 1 thread, {:.2f}x on "
                           "{} threads",
                           rounds, median(vs_one), median(vs_many), run_threads);
  if (!vs_direct.empty())
    std::cout << fmt::format("; onnxruntime direct = {:.2f}x the run's embedding throughput", median(vs_direct));
  std::cout << "\n";
  if (!recoll_failed && !vs_recoll.empty())
    std::cout << fmt::format("recollindex over the same files, alternated with the run (anchor): median of {} rounds, "
                             "the run = {:.2f}x recollindex's time\n",
                             vs_recoll.size(), median(vs_recoll));
  else if (recoll_anchor)
    std::cout << "recollindex: not installed or failed, no second anchor\n";
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
