// The local embedding runner beside ONNX Runtime called directly, in one run:
// - the tokenizer alone against sentencepiece's own encoder on the same texts
//   (a Python subprocess that times itself, one text at a time);
// - whole embeddings (tokenize, run, pool, normalise) against the runtime's
//   Run on the same token ids, thread count and batch, pooled by a plain
//   loop, with and without sentencepiece's tokenization time added, at 1 and
//   4 threads, on a small encoder that computes (bench/make_encoder_model.py);
// - the tests' table-lookup model, where the runtime does almost nothing and
//   the rest shows, and the real multilingual model when it is in the cache,
//   each beside onnxruntime-node too.
// A run whose ids or vectors differ from the anchor's gives no figure.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "core/text.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/model_cache.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"
#include "embeddings/unigram_tokenizer.h"
#include "onnx_direct.h"

namespace emb = velmor::embeddings;

namespace {

constexpr std::size_t kBatch = 32;
constexpr int kTokenizerPasses = 20;
constexpr int kRounds = 2;  // in each of two legs
const char* const kPython = "/usr/bin/python3";

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::vector<std::int64_t>>;
using Vectors = std::vector<std::vector<float>>;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-bench-embed-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

velmor::core::Result<std::string> run_python(std::vector<std::string> args) {
  velmor::core::ProcessOptions py;
  py.program = kPython;
  py.args = std::move(args);
  auto run = velmor::core::run_process(py);
  if (!run.ok()) return run.error();
  if (!run->success()) return velmor::core::Error(run->stderr_text);
  return std::string(velmor::core::trim(run->stdout_text));
}

nlohmann::json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// The anchor.
velmor::core::Result<Vectors> anchor_embed(emb::OnnxSession& session, const Ids& ids, bool token_types) {
  return velmor::bench::onnx_direct_embed(session, ids, token_types, kBatch);
}

velmor::core::Result<Vectors> ours_embed(emb::OnnxEmbeddingModel& model, const std::vector<std::string>& texts) {
  auto out = model.embed(texts, kBatch);
  if (!out.ok()) return out;
  for (auto& v : *out) v = emb::l2_normalize(std::move(v));
  return out;
}

std::string compare(const Vectors& got, const Vectors& want) {
  if (got.size() != want.size()) return fmt::format("{} vectors against {}", got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != want[i].size()) return fmt::format("vector {} has {} values", i, got[i].size());
    for (std::size_t j = 0; j < got[i].size(); ++j)
      if (!(std::fabs(got[i][j] - want[i][j]) <= 1e-4f))
        return fmt::format("vector {} differs at {}: {} against {}", i, j, got[i][j], want[i][j]);
  }
  return "";
}

std::string node_peer(const emb::ModelPaths& paths, const Ids& ids, int threads) {
  const TempDir scratch;
  const auto ids_file = scratch.path / "ids.json";
  std::ofstream(ids_file) << nlohmann::json(ids).dump();
  velmor::core::ProcessOptions node;
  node.program = VELMOR_BENCH_NODE;
  node.args = {VELMOR_BENCH_NODE_SCRIPT, paths.model.string(), ids_file.string(), std::to_string(threads),
               std::to_string(kBatch)};
  auto peer = velmor::core::run_process(node);
  if (peer.ok() && peer->success()) return std::string(velmor::core::trim(peer->stdout_text)) + " chunks/s";
  return "failed: " + (peer.ok() ? peer->stderr_text : peer.error().full_message());
}

// Ours and the anchor on the same batches, `kRounds` rounds after a warm-up.
// `tokenize_secs` is the anchor tokenizer's time for all texts, added in the
// second anchor figure (0: none).
bool bench_embedding(const std::string& label, const emb::ModelPaths& paths, const std::vector<std::string>& texts,
                     const Ids& anchor_ids, double tokenize_secs, int threads, bool with_node) {
  auto runtime = emb::OnnxRuntime::shared();
  if (!runtime.ok()) {
    std::cout << label << ": " << runtime.error().full_message() << "\n";
    return false;
  }
  // Two legs, each side's session made first in one of them (two sessions
  // of one model can differ by a few per cent on this machine).
  // Within a leg, batch by batch, each side first in every other turn, so
  // that both meet the same load on this shared machine; the times of all
  // rounds added up.
  double ours = 0, anchor = 0;
  for (int leg = 0; leg < 2; ++leg) {
    velmor::core::Result<std::unique_ptr<emb::OnnxSession>> session = velmor::core::Error("not opened");
    if (leg == 1) session = (*runtime)->open_session(paths.model, threads);
    auto model = emb::OnnxEmbeddingModel::load(*runtime, paths, emb::RunnerOptions{emb::kMaxInputTokens, threads});
    if (leg == 0) session = (*runtime)->open_session(paths.model, threads);
    if (!model.ok() || !session.ok()) {
      std::cout << label << ": " << (model.ok() ? session.error() : model.error()).full_message() << "\n";
      return false;
    }
    const auto& names = (*session)->input_names();
    const bool token_types = std::find(names.begin(), names.end(), "token_type_ids") != names.end();
    for (int round = 0; round <= kRounds; ++round) {
      for (std::size_t start = 0, turn = 0; start < texts.size(); start += kBatch, ++turn) {
        const std::size_t end = std::min(texts.size(), start + kBatch);
        const std::vector<std::string> batch(texts.begin() + start, texts.begin() + end);
        const Ids batch_ids(anchor_ids.begin() + start, anchor_ids.begin() + end);
        velmor::core::Result<Vectors> got = Vectors{}, want = Vectors{};
        double ours_secs = 0, anchor_secs = 0;
        auto run_ours = [&] {
          const auto t0 = Clock::now();
          got = ours_embed(**model, batch);
          ours_secs = since(t0);
        };
        auto run_anchor = [&] {
          const auto t0 = Clock::now();
          want = anchor_embed(**session, batch_ids, token_types);
          anchor_secs = since(t0);
        };
        if ((round + turn) % 2 == 0) {
          run_ours();
          run_anchor();
        } else {
          run_anchor();
          run_ours();
        }
        if (!got.ok() || !want.ok()) {
          std::cout << label << ": " << (got.ok() ? want.error() : got.error()).full_message() << "\n";
          return false;
        }
        if (std::string diff = compare(*got, *want); !diff.empty()) {
          std::cout << label << ": wrong result at text " << start << " on, " << diff << "\n";
          return false;
        }
        if (round == 0) continue;  // warm-up
        ours += ours_secs;
        anchor += anchor_secs;
      }
    }
  }
  const double n = static_cast<double>(texts.size() * kRounds * 2);
  std::string line = fmt::format(
      "{}: {} chunks, {} threads, batch {}: velmor {:.1f} chunks/s, onnxruntime direct {:.1f} chunks/s ({:.2f}x)",
      label, texts.size(), threads, kBatch, n / ours, n / anchor, anchor / ours);
  if (tokenize_secs > 0)
    line += fmt::format(", with sentencepiece tokenizing {:.1f} chunks/s ({:.2f}x)",
                        n / (anchor + 2 * kRounds * tokenize_secs), (anchor + 2 * kRounds * tokenize_secs) / ours);
  if (with_node) line += ", onnxruntime-node " + node_peer(paths, anchor_ids, threads);
  std::cout << line << std::endl;
  return true;
}

Ids cut_ids(const nlohmann::json& peer) {
  const auto bos = peer["bos"].get<std::int64_t>(), eos = peer["eos"].get<std::int64_t>();
  Ids ids;
  for (const auto& row : peer["ids"]) {
    std::vector<std::int64_t> r{bos};
    for (std::size_t i = 0; i < row.size() && i + 2 < emb::kMaxInputTokens; ++i)
      r.push_back(row[i].get<std::int64_t>());
    r.push_back(eos);
    ids.push_back(std::move(r));
  }
  return ids;
}

// Our tokenizer beside sentencepiece on the same texts; answers the anchor's
// time for one pass, or a negative number when the ids differ.
double bench_tokenizer(const std::filesystem::path& dir, const std::vector<std::string>& texts, Ids& anchor_ids) {
  auto tok = emb::UnigramTokenizer::from_file(dir / "tokenizer.json");
  if (!tok.ok()) {
    std::cout << "tokenizer: " << tok.error().full_message() << "\n";
    return -1;
  }
  std::size_t bytes = 0, tokens = 0;
  for (const auto& t : texts) bytes += t.size();
  auto ours_pass = [&] {
    double best = 1e300;
    for (int p = 0; p < kTokenizerPasses; ++p) {
      tokens = 0;
      const auto t0 = Clock::now();
      for (const auto& t : texts) tokens += tok->encode(t).size();
      best = std::min(best, since(t0));
    }
    return best;
  };
  double ours = ours_pass();
  auto spm = run_python({VELMOR_BENCH_SPM_SCRIPT, (dir / "spm.model").string(), (dir / "texts.json").string(),
                         (dir / "peer.json").string(), std::to_string(kTokenizerPasses)});
  ours = std::min(ours, ours_pass());
  if (!spm.ok()) {
    std::cout << "tokenizer: sentencepiece failed: " << spm.error().full_message() << "\n";
    return -1;
  }
  const double anchor = std::strtod(spm->c_str(), nullptr);
  const nlohmann::json peer = read_json(dir / "peer.json");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::int64_t> want{peer["bos"].get<std::int64_t>()};
    for (const auto& id : peer["ids"][i]) want.push_back(id.get<std::int64_t>());
    want.push_back(peer["eos"].get<std::int64_t>());
    if (tok->encode(texts[i]) != want) {
      std::cout << "tokenizer: wrong ids for text " << i << "\n";
      return -1;
    }
  }
  anchor_ids = cut_ids(peer);
  std::cout << fmt::format(
                   "tokenizer: {} texts, {:.0f} KB, {} tokens, {} pieces: velmor {:.1f} MB/s, sentencepiece {:.1f} "
                   "MB/s ({:.2f}x)",
                   texts.size(), bytes / 1e3, tokens, tok->vocab_size(), bytes / ours / 1e6, bytes / anchor / 1e6,
                   anchor / ours)
            << std::endl;
  return anchor;
}

}  // namespace

int main() {
  velmor::core::ProcessOptions uptime;
  uptime.program = "/usr/bin/uptime";
  if (auto up = velmor::core::run_process(uptime); up.ok())
    std::cout << "machine load: " << velmor::core::trim(up->stdout_text) << "\n";
  {
    TempDir dir;
    auto built = run_python({VELMOR_BENCH_ENCODER_SCRIPT, dir.path.string(), "2"});
    if (dir.path.empty() || !built.ok()) {
      std::cout << "encoder model: could not be built: " << (built.ok() ? "" : built.error().full_message()) << "\n";
    } else {
      std::vector<std::string> texts = read_json(dir.path / "texts.json").get<std::vector<std::string>>();
      Ids anchor_ids;
      const double tokenize = bench_tokenizer(dir.path, texts, anchor_ids);
      if (tokenize >= 0) {
        // Ours tokenizes inside the run; the anchor's one pass over the texts.
        for (int threads : {1, 4})
          bench_embedding("encoder, 2 layers", {dir.path / "model.onnx", dir.path / "tokenizer.json"}, texts,
                          anchor_ids, tokenize, threads, threads == 4);
      }
    }
  }
  {
    // The tests' table-lookup model, built the same way; the anchor gets our ids.
    TempDir dir;
    std::ofstream(dir.path / "texts.json") << "[]";
    auto built = run_python({VELMOR_BENCH_FIXTURE_SCRIPT, dir.path.string(), (dir.path / "texts.json").string()});
    if (!dir.path.empty() && built.ok()) {
      const emb::ModelPaths paths{dir.path / "model.onnx", dir.path / "tokenizer.json"};
      std::vector<std::string> texts;
      const std::string base =
          "El informe trimestral de ventas muestra un crecimiento sostenido en la región norte, con nuevos clientes "
          "en el sector educativo y una mejora de los márgenes. La reunión del equipo revisará el presupuesto. ";
      for (int i = 0; i < 128; ++i) {
        std::string t;
        for (int k = 0; k < 2 + i % 6; ++k) t += base;
        texts.push_back(t + std::to_string(i));
      }
      auto tok = emb::UnigramTokenizer::from_file(paths.tokenizer);
      Ids ids;
      for (const auto& t : texts) ids.push_back(tok->encode(t, emb::kMaxInputTokens));
      for (int threads : {1, 4}) bench_embedding("table model", paths, texts, ids, 0, threads, threads == 4);
    } else {
      std::cout << "table model: could not be built\n";
    }
  }
  if (auto cache = emb::fastembed_cache_dir(); cache.ok()) {
    auto real = emb::find_model_files(*cache, emb::kDefaultModelRepo);
    if (real.ok()) {
      auto tok = emb::UnigramTokenizer::from_file(real->tokenizer);
      std::vector<std::string> texts;
      for (int i = 0; i < 64; ++i)
        texts.push_back(fmt::format("passage: El informe {} muestra un crecimiento sostenido en la región norte. ", i));
      Ids ids;
      if (tok.ok())
        for (const auto& t : texts) ids.push_back(tok->encode(t, emb::kMaxInputTokens));
      for (int threads : {1, 4})
        if (tok.ok()) bench_embedding("multilingual-e5-small", *real, texts, ids, 0, threads, threads == 4);
    } else {
      std::cout << "multilingual-e5-small: not in the cache, skipped\n";
    }
  }
  return 0;
}
