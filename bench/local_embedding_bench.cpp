// Chunks per second of the local embedding runner and of onnxruntime-node on
// the same model file, token ids and thread count, in one run: the small
// model the tests build, and the real multilingual model when it is in the
// data directory's cache.

#include "core/process.h"
#include "core/text.h"
#include "embeddings/model_cache.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace emb = velmor::embeddings;

namespace {

constexpr std::size_t kBatch = 32;

std::vector<std::string> chunk_texts() {
  const std::string base =
      "El informe trimestral de ventas muestra un crecimiento sostenido en la región norte, con nuevos clientes en "
      "el sector educativo y una mejora de los márgenes. La reunión del equipo revisará el presupuesto. ";
  std::vector<std::string> texts;
  for (int i = 0; i < 128; ++i) {
    std::string t;
    for (int k = 0; k < 2 + i % 6; ++k) t += base;
    texts.push_back(t + std::to_string(i));
  }
  return texts;
}

void bench(const std::string& label, const emb::ModelPaths& paths, int threads) {
  auto runtime = emb::OnnxRuntime::shared();
  if (!runtime.ok()) {
    std::cout << label << ": " << runtime.error().full_message() << "\n";
    return;
  }
  auto model = emb::OnnxEmbeddingModel::load(*runtime, paths, emb::RunnerOptions{emb::kMaxInputTokens, threads});
  if (!model.ok()) {
    std::cout << label << ": " << model.error().full_message() << "\n";
    return;
  }
  const auto texts = chunk_texts();
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& t : texts) ids.push_back((*model)->token_ids(t));
  const auto ids_file = std::filesystem::temp_directory_path() / "velmor-bench-ids.json";
  std::ofstream(ids_file) << ids.dump();

  (void)(*model)->embed(texts, kBatch);  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  auto out = (*model)->embed(texts, kBatch);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!out.ok()) {
    std::cout << label << ": " << out.error().full_message() << "\n";
    return;
  }

  velmor::core::ProcessOptions node;
  node.program = VELMOR_BENCH_NODE;
  node.args = {VELMOR_BENCH_NODE_SCRIPT, paths.model.string(), ids_file.string(), std::to_string(threads),
               std::to_string(kBatch)};
  auto peer = velmor::core::run_process(node);
  std::string peer_rate = peer.ok() && peer->success() ? std::string(velmor::core::trim(peer->stdout_text))
                                                       : "failed: " + (peer.ok() ? peer->stderr_text : peer.error().full_message());
  std::cout << fmt::format("{}: {} chunks, {} threads, batch {}: velmor {:.1f} chunks/s, onnxruntime-node {} chunks/s\n",
                           label, texts.size(), threads, kBatch, texts.size() / secs, peer_rate);
}

}  // namespace

int main() {
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  // The tests' small model, built here the same way.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-bench-model-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) {
    const std::filesystem::path dir = tmpl;
    std::ofstream(dir / "texts.json") << "[]";
    velmor::core::ProcessOptions py;
    py.program = "/usr/bin/python3";
    py.args = {VELMOR_BENCH_FIXTURE_SCRIPT, dir.string(), (dir / "texts.json").string()};
    auto built = velmor::core::run_process(py);
    if (built.ok() && built->success()) bench("small model", {dir / "model.onnx", dir / "tokenizer.json"}, threads);
    else std::cout << "small model: could not be built\n";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (auto cache = emb::fastembed_cache_dir(); cache.ok()) {
    auto real = emb::find_model_files(*cache, emb::kDefaultModelRepo);
    if (real.ok()) bench("multilingual-e5-small", *real, threads);
    else std::cout << "multilingual-e5-small: not in the cache, skipped\n";
  }
  return 0;
}
