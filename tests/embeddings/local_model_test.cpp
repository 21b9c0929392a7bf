// The local model end to end on the test's own small model: the runtime
// binding, the tokenizer against the trained tokenizer's own encoder, the
// runner's pooling, and the pool of instances.

#include "embeddings/embeddings_manager.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"
#include "embeddings/unigram_tokenizer.h"
#include "model_fixture.h"
#include "store/store_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace velmor::embeddings {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<OnnxRuntime> runtime() {
  auto rt = OnnxRuntime::shared();
  EXPECT_TRUE(rt.ok()) << rt.error().full_message();
  // A failed load is recorded above and gives null, so a test that uses the pointer itself must
  // assert on it first.
  return rt.ok() ? *rt : nullptr;
}

std::unique_ptr<OnnxEmbeddingModel> load_model(const std::string& file) {
  const auto& f = testing::model_fixture();
  // Only the model file differs between callers; the tokenizer is the fixture's own each time.
  auto m = OnnxEmbeddingModel::load(runtime(), ModelPaths{f.dir / file, f.tokenizer()}, RunnerOptions{});
  EXPECT_TRUE(m.ok()) << m.error().full_message();
  return m.ok() ? std::move(m).value() : nullptr;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want) {
  // A fatal failure here leaves only this helper; the calling test goes on with its next vector.
  // The sizes come first because the loop indexes both.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << "element " << i;
}

TEST(OnnxRuntimeBinding, LoadsThePinnedLibraryAndNamesAPathThatFails) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->version(), OnnxRuntime::expected_version());

  // The path has to appear in the error, so that a wrong setting can be found from the message.
  auto missing = OnnxRuntime::load("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().full_message(), HasSubstr("/nonexistent/libonnxruntime.so.1"));
  // A library that is not the runtime.
  auto other = OnnxRuntime::load(store::sqlite_vec_library_path());
  ASSERT_FALSE(other.ok());
  // This file exists, so the message has to name the entry point that was looked for, not just the
  // path.
  EXPECT_THAT(other.error().full_message(), HasSubstr("OrtGetApiBase"));
  EXPECT_FALSE(OnnxRuntime::load("relative/lib.so").ok());
}

TEST(UnigramTokenizer, GivesTheIdsOfTheTrainedTokenizersOwnEncoder) {
  const auto& f = testing::model_fixture();
  auto tok = UnigramTokenizer::from_file(f.tokenizer());
  ASSERT_TRUE(tok.ok()) << tok.error().full_message();
  const auto& texts = testing::fixture_texts();
  // The two lists are matched by index, so a fixture built from other texts must stop the test
  // here.
  ASSERT_EQ(f.peer_ids.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The trained encoder's ids come without the start and end ids, which encode() adds, so they
    // are put around them before the comparison.
    std::vector<std::int64_t> want{f.bos};
    want.insert(want.end(), f.peer_ids[i].begin(), f.peer_ids[i].end());
    want.push_back(f.eos);
    EXPECT_EQ(tok->encode(texts[i]), want) << "text " << i << ": " << texts[i];
  }
}

TEST(UnigramTokenizer, CutsTheContentSoTheWholeFitsTheLimit) {
  const auto& f = testing::model_fixture();
  auto tok = UnigramTokenizer::from_file(f.tokenizer());
  ASSERT_TRUE(tok.ok());
  const auto& peer = f.peer_ids.back();
  // The longest text must be well past the limit, or nothing would be cut and the test would prove
  // nothing.
  ASSERT_GT(peer.size(), 600u);
  auto ids = tok->encode(testing::fixture_texts().back(), kMaxInputTokens);
  // The start and end ids count towards the limit, which leaves kMaxInputTokens - 2 places for the
  // content.
  ASSERT_EQ(ids.size(), kMaxInputTokens);
  EXPECT_EQ(ids.front(), f.bos);
  EXPECT_EQ(ids.back(), f.eos);
  // The kept ids equal the beginning of the uncut result, so cutting must not change how the
  // earlier text is split.
  EXPECT_TRUE(std::equal(ids.begin() + 1, ids.end() - 1, peer.begin()));
}

TEST(UnigramTokenizer, RefusesWhatItCannotReadAsItIs) {
  struct Case {
    const char* name;
    const char* json;
  };
  // Apart from the broken JSON, each case holds something this tokenizer does not carry out or
  // lacks something it needs. It has to fail at load, since ignoring it would give wrong ids with
  // no error.
  const Case cases[] = {
      {"NotJson", "{"},
      {"BpeModel", R"({"model": {"type": "BPE", "vocab": {}}})"},
      {"UnknownNormalizer", R"({"normalizer": {"type": "NFD"}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0]]}})"},
      {"RegexReplace", R"({"normalizer": {"type": "Replace", "pattern": {"Regex": "a+"}, "content": ""}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0]]}})"},
      {"NoUnknownPiece", R"({"model": {"type": "Unigram", "vocab": [["a", -1]]}})"},
      {"UnknownOutside", R"({"model": {"type": "Unigram", "unk_id": 5, "vocab": [["a", -1]]}})"},
      {"ByteFallback", R"({"model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true, "vocab": [["<unk>", 0]]}})"},
      {"BadCharsmap", R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAA/w=="}, "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0]]}})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(UnigramTokenizer::from_json_text(c.json).ok()) << c.name;
}

// Pieces that share their first bytes, one listed twice (the first keeps it),
// a two-byte character and characters no piece starts with.
TEST(UnigramTokenizer, SegmentsOverPiecesThatShareTheirStart) {
  // An id is the position in this list: "ab" is 2, "bc" is 5, "ñ" is 8 and "ña" is 9. The repeated
  // "ab" at position 7 must never appear in a result. There is no normaliser or template, so
  // nothing is added around the ids.
  auto tok = UnigramTokenizer::from_json_text(R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [
      ["<unk>", 0], ["a", -1.0], ["ab", -1.5], ["abc", -4.0], ["b", -1.0], ["bc", -1.2], ["c", -1.0],
      ["ab", -0.1], ["ñ", -1.0], ["ña", -1.1], ["x", -1.0]]}})");
  ASSERT_TRUE(tok.ok()) << tok.error().full_message();
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;
  };
  // The split with the highest sum of scores wins. For "ña" the single piece at -1.1 beats "ñ" and
  // "a" at -2. Taking the longest match first would fail on "abc", where the best split starts
  // with the shorter "a".
  const Case cases[] = {
      {"abc", {1, 5}},         // a|bc -2.2 beats ab|c -2.5 and abc -4; the second "ab" would give -1.1
      {"ab", {2}},             // ab -1.5 beats a|b -2
      {"abcabc", {1, 5, 1, 5}},
      {"ña", {9}},
      {"ñxa", {8, 10, 1}},
      {"zzab", {0, 2}},        // unknown characters fused into one piece
      {"ab\xE2\x98\x83z", {2, 0}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tok->encode(c.text), c.ids) << c.text;
}

TEST(OnnxEmbeddingModel, PoolsTheHiddenStatesOverTheMaskInBatchesOfMixedLengths) {
  const auto& f = testing::model_fixture();
  const auto& texts = testing::fixture_texts();
  struct Case {
    const char* file;
    bool types;
  };
  // The flag must fit the file, because the expected vectors are computed from it.
  for (const Case& c : {Case{"model.onnx", false}, Case{"model_types.onnx", true}}) {
    SCOPED_TRACE(c.file);
    auto model = load_model(c.file);
    ASSERT_TRUE(model);
    // Short and long texts in one batch: padding must not reach the mean.
    std::vector<std::string> batch = {texts[0], texts.back(), texts[1], texts[8]};
    // With at most 3 rows in a run, four texts need at least two runs, so this also checks that
    // the vectors come back in the order of the texts.
    auto vectors = model->embed(batch, 3);
    ASSERT_TRUE(vectors.ok()) << vectors.error().full_message();
    ASSERT_EQ(vectors->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
      expect_near((*vectors)[i], f.expected(model->token_ids(batch[i]), c.types));
  }
}

TEST(OnnxEmbeddingModel, ALargeBatchPoolsEachRowAsItWouldAlone) {
  const auto& texts = testing::fixture_texts();
  auto model = load_model("model.onnx");
  ASSERT_TRUE(model);
  // Enough rows and tokens for the batch to go to the model in several runs.
  std::string long_text;
  while (model->token_ids(long_text).size() < 400) long_text += texts.back() + " ";
  std::vector<std::string> batch;
  // The long text sits among shorter ones, so rows that share a run with it carry a lot of
  // padding.
  for (std::size_t i = 0; i < 16; ++i) batch.push_back(i == 5 ? long_text : texts[i % texts.size()]);
  auto together = model->embed(batch, batch.size());
  ASSERT_TRUE(together.ok()) << together.error().full_message();
  ASSERT_EQ(together->size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto alone = model->embed({batch[i]}, 1);
    ASSERT_TRUE(alone.ok());
    // The comparison is exact, without the tolerance of expect_near: neither padding nor the way
    // rows are grouped may change a single bit.
    EXPECT_EQ((*together)[i], alone->front()) << "row " << i;
  }
}

// Every text in exactly one run, in order; a run grows while it stays within
// the row limit and the token slots, and a text too long for them runs alone.
TEST(OnnxEmbeddingModel, RunnerBatchesCoverEveryTextOnceWithinTheirLimits) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t max_rows;
    Runs want;
  };
  // A run costs its rows times its longest text, since shorter rows are padded. Two rows of half
  // fill the slots exactly. A row of half + 1 cannot even share with a text of 10, as 2 * (half +
  // 1) is over the limit.
  const std::size_t half = kBatchTokenSlots / 2;
  const Case cases[] = {
      {"none", {}, 32, {}},
      {"short texts up to the row limit", {3, 5, 4, 2, 6}, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {"two halves fill one run", {half, half, half}, 32, {{0, 2}, {2, 3}}},
      {"a long text after short ones starts a run", {10, 10, half + 1, 10}, 32, {{0, 2}, {2, 3}, {3, 4}}},
      {"longer than the slots runs alone", {kBatchTokenSlots + 8, 4}, 32, {{0, 1}, {1, 2}}},
      {"a row limit of 0 counts as 1", {1, 1}, 0, {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::int64_t>> ids;
    // Only the lengths differ between cases; the id 7 is a filler.
    for (std::size_t n : c.lengths) ids.emplace_back(n, 7);
    const Runs got = runner_batches(ids, c.max_rows);
    EXPECT_EQ(got, c.want);
    // Each run must start where the last one ended and hold at least one text, and the last must
    // end at the final text. Together that rules out gaps, repeats and empty runs.
    std::size_t next = 0;
    for (const auto& [from, to] : got) {
      ASSERT_EQ(from, next);
      ASSERT_LT(from, to);
      next = to;
    }
    EXPECT_EQ(next, ids.size());
  }
}

// The threads of this process now.
int process_threads() {
  // Linux reports the count in a line such as "Threads:  12". The label is 8 characters long, and
  // atoi skips the blanks after it.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Instances on the shared pool start no threads of their own and, running at
// the same time from two threads, give the vectors of an instance alone.
TEST(OnnxEmbeddingModel, InstancesOnTheSharedPoolGiveTheVectorsOfAnInstanceAlone) {
  const auto& f = testing::model_fixture();
  const auto& texts = testing::fixture_texts();
  auto rt = runtime();
  ASSERT_TRUE(rt);
  EXPECT_GE(rt->shared_pool_threads(), 1);
  // This instance has default options and gives the reference vectors.
  auto alone = load_model("model.onnx");
  ASSERT_TRUE(alone);
  auto want = alone->embed(texts, 4);
  ASSERT_TRUE(want.ok()) << want.error().full_message();
  RunnerOptions shared;
  shared.shared_pool = true;
  shared.intra_threads = 4;  // no effect on the shared pool
  // The count is taken after the reference instance has loaded and run, so its threads are in both
  // readings and only the two new instances can change the number.
  const int threads_before = process_threads();
  std::vector<std::unique_ptr<OnnxEmbeddingModel>> instances;
  for (int i = 0; i < 2; ++i) {
    auto m = OnnxEmbeddingModel::load(rt, ModelPaths{f.model(), f.tokenizer()}, shared);
    ASSERT_TRUE(m.ok()) << m.error().full_message();
    instances.push_back(std::move(m).value());
  }
  // This has to come before the test starts its own two threads, which would be counted too.
  EXPECT_EQ(process_threads(), threads_before);
  // The slots start as errors, so one that no thread filled fails the check below.
  std::vector<core::Result<std::vector<std::vector<float>>>> got(2, core::Error("not run"));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      // Several rounds make it likely that the two instances run at the same time. Each thread
      // writes only its own slot, so the results need no lock, and the last round is the one
      // compared.
      for (int round = 0; round < 3; ++round) got[i] = instances[i]->embed(texts, 4);
    });
  // Both threads must have ended before their slots are read.
  for (auto& r : runs) r.join();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "instance " << i);
    ASSERT_TRUE(got[i].ok()) << got[i].error().full_message();
    ASSERT_EQ(got[i]->size(), want->size());
    for (std::size_t t = 0; t < want->size(); ++t) expect_near((*got[i])[t], (*want)[t]);
  }
}

TEST(OnnxEmbeddingModel, ACancelledStopEndsARunAndTheNextRunIsNotStopped) {
  const auto& f = testing::model_fixture();
  auto rt = runtime();
  ASSERT_TRUE(rt);
  auto session = rt->open_session(f.model());
  ASSERT_TRUE(session.ok()) << session.error().full_message();
  // Both inputs have the shape 1 by 2: one text of two tokens, with neither masked out.
  const std::vector<Int64Input> in = {{"input_ids", {0, 5}, 1, 2}, {"attention_mask", {1, 1}, 1, 2}};
  bool used = false;
  // The callback gets the output while it is still in place; the flag records whether it was
  // reached at all.
  auto use = [&](const std::vector<std::int64_t>&, const float*) -> core::Status {
    used = true;
    return core::ok();
  };
  core::CancellationToken stop;
  // Cancelling before the run makes the outcome the same each time, with no race against a short
  // model.
  stop.cancel();
  auto stopped = (*session)->run_in_place(in, "last_hidden_state", use, stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(core::ErrorKind::Cancelled));
  // A stopped run must not hand any output to the callback.
  EXPECT_FALSE(used);
  // The same session runs again without a token, so a stop left behind by the first run would show
  // up here.
  auto next = (*session)->run_in_place(in, "last_hidden_state", use);
  EXPECT_TRUE(next.ok()) << next.error().full_message();
  EXPECT_TRUE(used);
}

TEST(OnnxEmbeddingModel, AModelWithAnotherInputIsALoadError) {
  const auto& f = testing::model_fixture();
  // An input the runner cannot fill is refused at load and named, so it does not first appear when
  // a text is embedded.
  auto m = OnnxEmbeddingModel::load(runtime(), ModelPaths{f.dir / "model_extra_input.onnx", f.tokenizer()}, {});
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().full_message(), HasSubstr("unexpected input pixel_values"));
  // The tokenizer file stands in for the model: it can be read but does not hold one, which
  // separates this from a missing file.
  auto broken = OnnxEmbeddingModel::load(runtime(), ModelPaths{f.tokenizer(), f.tokenizer()}, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().full_message(), HasSubstr("Failed to load model"));
}

// A model that records what it is asked and answers fixed vectors.
struct Calls {
  // One record is shared by all instances of a pool, so `seen` holds the order of calls across
  // them. The mutex is needed because instances may run on different threads.
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> seen;  // instance, texts
};

class RecordingModel final : public EmbeddingModel {
 public:
  RecordingModel(std::size_t index, std::shared_ptr<Calls> calls, std::size_t width = 384)
      : index_(index), calls_(std::move(calls)), width_(width) {}
  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts, std::size_t) override {
    std::lock_guard g(calls_->mu);
    calls_->seen.emplace_back(index_, texts);
    // The vectors are deliberately not of length 1, so a test can tell whether the caller
    // normalised them.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(width_, 2.0f));
  }

 private:
  std::size_t index_;
  std::shared_ptr<Calls> calls_;
  std::size_t width_;
};

TEST(EmbeddingsPool, LogsItsSizeAndGoesRoundRobinWithQueriesOnInstanceZero) {
  testing::TempDir dir;
  // Sizes 1 and 2 cover both the singular and the plural wording of the log lines.
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    auto calls = std::make_shared<Calls>();
    testing::LogCapture log;
    PoolSettings settings;
    settings.cache_dir = dir.path();
    // The pool never has more instances than CPUs, so the count is set here; on a machine with one
    // CPU the case of 2 would otherwise shrink.
    settings.cpus = 2;
    // The loader takes the place of reading a model from disk, which is why an empty directory is
    // enough for the cache.
    settings.loader = [calls](const std::filesystem::path&, std::size_t i,
                              std::size_t) -> core::Result<std::unique_ptr<EmbeddingModel>> {
      return std::unique_ptr<EmbeddingModel>(std::make_unique<RecordingModel>(i, calls));
    };
    auto pool = init_embedding_model_pool(n, settings);
    ASSERT_TRUE(pool.ok()) << pool.error().full_message();
    const std::string s = n > 1 ? "s" : "";
    EXPECT_EQ(log.count("Initializing embedding model pool (" + std::to_string(n) + " instance" + s + ")"), 1u);
    // The estimate is 500 MB an instance, so two instances log "~1000MB".
    EXPECT_EQ(log.count("Embedding model pool ready: " + std::to_string(n) + " instance" + s + " (~" +
                        std::to_string(n * 500) + "MB estimated)"),
              1u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*pool)->embed_texts_pooled({"t"}).ok());
    auto q = (*pool)->generate_query_embedding_blocking("dónde");
    ASSERT_TRUE(q.ok());
    // All 384 values are 2, so the length is 2 * sqrt(384), and dividing by it leaves 1 /
    // sqrt(384), about 0.051.
    EXPECT_NEAR((*q)[0], 1.0f / std::sqrt(384.0f), 1e-6);  // normalised
    std::vector<std::size_t> order;
    for (auto& [instance, texts] : calls->seen) order.push_back(instance);
    // The first four entries are the pooled calls, which take the instances in turn, and the fifth
    // is the query.
    if (n == 1) EXPECT_EQ(order, (std::vector<std::size_t>{0, 0, 0, 0, 0}));
    else EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 0, 1, 0}));
    // The model receives the query with a "query: " prefix that the caller did not write.
    EXPECT_EQ(calls->seen.back().second, std::vector<std::string>{"query: dónde"});
  }
}

// The instances' operator threads together use every usable CPU, never more,
// and each has at least one. A lone instance keeps threads of its own, which
// spin; several share the runtime's pool.
TEST(EmbeddingsPool, InstancesShareOutTheCpus) {
  struct Case {
    std::size_t count, cpus;
    std::vector<int> threads;
  };
  // The remainder goes to the first instances: 8 CPUs over 3 give 2 each and 2 left over, so 3, 3,
  // 2. Two instances on one CPU still get a thread each. A count of 0 is treated as one instance.
  const Case cases[] = {
      {1, 1, {1}}, {1, 3, {3}}, {2, 3, {2, 1}}, {2, 4, {2, 2}}, {3, 8, {3, 3, 2}}, {2, 1, {1, 1}}, {0, 2, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " instances on " << c.cpus << " CPUs");
    std::vector<int> got;
    for (std::size_t i = 0; i < std::max<std::size_t>(c.count, 1); ++i) {
      got.push_back(intra_threads_of(i, c.count, c.cpus));
      // kSmallModelBytes itself already counts as large; one byte less, below, is small.
      const RunnerOptions options = runner_options_of(i, c.count, c.cpus, kSmallModelBytes);
      EXPECT_EQ(options.intra_threads, got.back());
      EXPECT_EQ(options.shared_pool, c.count > 1);
      EXPECT_EQ(options.spin, c.count <= 1);
      // A small model runs on its caller's thread alone.
      const RunnerOptions small = runner_options_of(i, c.count, c.cpus, kSmallModelBytes - 1);
      EXPECT_EQ(small.intra_threads, 1);
      EXPECT_FALSE(small.shared_pool);
      EXPECT_FALSE(small.spin);
    }
    EXPECT_EQ(got, c.threads);
  }
}

TEST(EmbeddingsPool, AnInstanceThatCannotLoadNamesItsNumber) {
  testing::TempDir dir;
  PoolSettings settings;
  settings.cache_dir = dir.path() / "cache";
  // No loader is set, so the default one looks in a directory that holds nothing and has to report
  // that as an error.
  auto empty = init_embedding_model_pool(1, settings);  // nothing installed, nothing fetched
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Failed to initialize embedding model instance 0");
  EXPECT_THAT(empty.error().full_message(), HasSubstr("not installed"));

  settings.cpus = 2;
  settings.loader = [](const std::filesystem::path&, std::size_t i,
                       std::size_t) -> core::Result<std::unique_ptr<EmbeddingModel>> {
    // The first instance loads and the second does not. The whole call must then fail, not return
    // a smaller pool, and the number in the message counts from 0.
    if (i == 1) return core::Error("corrupt");
    return std::unique_ptr<EmbeddingModel>(std::make_unique<RecordingModel>(i, std::make_shared<Calls>()));
  };
  auto second = init_embedding_model_pool(2, settings);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full_message(), "Failed to initialize embedding model instance 1: corrupt");
}

// More instances than CPUs would only queue for the same cores.
TEST(EmbeddingsPool, HasNoMoreInstancesThanCpus) {
  testing::TempDir dir;
  for (std::size_t cpus : {1u, 2u}) {
    SCOPED_TRACE(cpus);
    PoolSettings settings;
    settings.cache_dir = dir.path();
    settings.cpus = cpus;
    settings.loader = [](const std::filesystem::path&, std::size_t i,
                         std::size_t) -> core::Result<std::unique_ptr<EmbeddingModel>> {
      return std::unique_ptr<EmbeddingModel>(std::make_unique<RecordingModel>(i, std::make_shared<Calls>()));
    };
    // Three instances are asked for each time, more than either CPU count allows.
    auto pool = init_embedding_model_pool(3, settings);
    ASSERT_TRUE(pool.ok()) << pool.error().full_message();
    // The extra instances are left out without an error.
    EXPECT_EQ((*pool)->size(), cpus);
  }
}

TEST(EmbeddingsPool, RealInstancesGiveUnitVectorsAndAZeroVectorStaysZero) {
  testing::TempDir dir;
  testing::install_fixture_model(dir.path(), "model_zero_shift.onnx");
  PoolSettings settings;
  settings.cache_dir = dir.path();
  auto pool = init_embedding_model_pool(2, settings);
  ASSERT_TRUE(pool.ok()) << pool.error().full_message();
  auto vectors = (*pool)->embed_texts_pooled({"Hola mundo", "☃☃☃"});
  ASSERT_TRUE(vectors.ok()) << vectors.error().full_message();
  // The sum of squares is compared with 1 directly; a vector whose square sum is 1 also has length
  // 1.
  float norm = 0;
  for (float v : (*vectors)[0]) norm += v * v;
  EXPECT_NEAR(norm, 1.0f, 1e-5);
  // Start, end, word-start and unknown pieces embed to zero in this model.
  for (float v : (*vectors)[1]) ASSERT_EQ(v, 0.0f);
}

TEST(EmbeddingsPool, ACancelStopsARealRunAndTheInstanceStaysUsable) {
  const auto& texts = testing::fixture_texts();
  std::vector<std::unique_ptr<EmbeddingModel>> models;
  models.push_back(load_model("model.onnx"));
  ASSERT_TRUE(models.back());
  EmbeddingsManager manager(std::move(models));
  // These vectors are taken before any cancel and are the reference for the last step.
  auto alone = manager.embed_texts_pooled({texts[0], texts[1]});
  ASSERT_TRUE(alone.ok()) << alone.error().full_message();

  // Cancelled before the call and during it: either way the call ends
  // cancelled, long before this many texts could be embedded.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "during");
    // Each round needs its own token, because the one from the round before is already cancelled.
    core::CancellationToken token;
    if (before) token.cancel();
    // The thread holds a reference to the token, so it is joined before the token goes out of
    // scope.
    std::thread canceller([&] { token.cancel(); });
    std::vector<std::string> many(20000, texts.back());
    auto r = manager.embed_texts_pooled(many, &token);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Embedding cancelled");
    EXPECT_TRUE(r.error().is(core::ErrorKind::Cancelled));
  }
  // The stop flag of the last run does not reach the next one.
  core::CancellationToken fresh;
  auto again = manager.embed_texts_pooled({texts[0], texts[1]}, &fresh);
  ASSERT_TRUE(again.ok()) << again.error().full_message();
  // Exact equality shows that the cancelled runs left nothing behind in the instance.
  EXPECT_EQ(*again, *alone);
}

// While the ticket's instance is busy a call runs on a free one instead of
// waiting; each call still runs exactly once.
TEST(EmbeddingsPool, ACallWhoseInstanceIsBusyRunsOnAFreeOne) {
  // The flags are read and written under `mu`, and one condition variable serves both the test and
  // the held call. `entered` and `third` tell the test how far the calls have come; `open` lets
  // the held one go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, third = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<Calls>();
  // Instance 0 holds its first call until the gate opens.
  struct Held final : EmbeddingModel {
    std::size_t index;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<Calls> calls;
    bool stoppable() const override { return true; }
    core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& t, std::size_t) override {
      {
        // The call is recorded before it can be held, and this lock is released before the gate's
        // is taken. Otherwise the held call would keep other instances from recording theirs.
        std::lock_guard g(calls->mu);
        calls->seen.emplace_back(index, t);
      }
      std::unique_lock g(gate->mu);
      // This is set on whichever instance the third call reaches, so the test can go on in either
      // case; the record shows later which one it was.
      if (t.front() == "third") gate->third = true;
      gate->cv.notify_all();
      if (index == 0 && t.front() == "first") {
        gate->entered = true;
        // Waiting releases the gate's mutex, so calls on the other instance can pass through while
        // this one is held.
        gate->cv.wait(g, [&] { return gate->open; });
      }
      return std::vector<std::vector<float>>(t.size(), std::vector<float>(384, 1.0f));
    }
  };
  std::vector<std::unique_ptr<EmbeddingModel>> models;
  for (std::size_t i = 0; i < 2; ++i) {
    auto m = std::make_unique<Held>();
    m->index = i;
    m->gate = gate;
    m->calls = calls;
    models.push_back(std::move(m));
  }
  EmbeddingsManager manager(std::move(models));
  std::thread holder([&] { EXPECT_TRUE(manager.embed_texts_pooled({"first"}).ok()); });  // ticket 0
  {
    std::unique_lock g(gate->mu);
    // Going on only once the first call is inside the model makes sure that it has ticket 0 and
    // that instance 0 is really busy.
    gate->cv.wait(g, [&] { return gate->entered; });
  }
  // This call finishes before the next one starts, so instance 1 is free again when the third call
  // looks for a place.
  EXPECT_TRUE(manager.embed_texts_pooled({"second"}).ok());  // ticket 1: instance 1
  std::thread third([&] { EXPECT_TRUE(manager.embed_texts_pooled({"third"}).ok()); });  // ticket 2: instance 0 is busy
  {
    // Only a guard against a hang: a call that waited for instance 0 is
    // seen there once the gate opens.
    std::unique_lock g(gate->mu);
    gate->cv.wait_for(g, std::chrono::seconds(30), [&] { return gate->third; });
    // The gate opens even if the wait above ran out, since otherwise neither join below could
    // return.
    gate->open = true;
  }
  gate->cv.notify_all();
  // Both calls have ended after the joins, so the record can be read without its lock.
  third.join();
  holder.join();
  std::vector<std::pair<std::size_t, std::string>> seen;
  for (auto& [instance, texts] : calls->seen) seen.emplace_back(instance, texts.front());
  // The third call appears once, on instance 1, though its ticket pointed at instance 0.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{{0, "first"}, {1, "second"}, {1, "third"}}));
  // Tickets count calls, not the instances they ended up on.
  EXPECT_EQ(manager.tickets(), 3u);
}

TEST(EmbeddingsPool, ACancelledWaitEndsWithEmbeddingCancelled) {
  std::mutex gate;
  // The test holds this lock for the whole call, so the model cannot finish and only the cancel
  // can end the wait.
  gate.lock();
  struct Blocking final : EmbeddingModel {
    // The model only points at the mutex, which is declared first in the test and so outlives it.
    std::mutex* gate;
    core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& t, std::size_t) override {
      std::lock_guard g(*gate);
      return std::vector<std::vector<float>>(t.size(), std::vector<float>(384, 1.0f));
    }
  };
  auto model = std::make_unique<Blocking>();
  model->gate = &gate;
  std::vector<std::unique_ptr<EmbeddingModel>> models;
  models.push_back(std::move(model));
  core::TaskPool pool(core::TaskPoolOptions{.workers = 1});
  auto manager = std::make_shared<EmbeddingsManager>(std::move(models), pool);
  core::CancellationToken token;
  // The cancel may come before the call or while it waits; the result has to be the same.
  std::thread canceller([&] { token.cancel(); });
  auto r = manager->embed_texts_pooled({"x"}, &token);
  canceller.join();
  // The lock is released before the shutdown, so a worker still inside embed can return.
  gate.unlock();
  pool.shutdown();
  // The checks come after the cleanup, because a fatal failure returns at once and would leave a
  // worker blocked on the lock.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Embedding cancelled");
}

}  // namespace
}  // namespace velmor::embeddings
