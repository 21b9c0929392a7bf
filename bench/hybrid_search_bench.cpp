// Benchmark (not a test): the hybrid search and its vector stage over
// 100,000 chunks of distinct 384-float unit vectors, in clusters of about a
// hundred like the chunks of one subject, each text holding two words that
// about a hundred rows share. In one run, timed alternately:
// - the vector stage with the retrieval stage's own arguments (50 asked, a
//   0.3 floor, so 250 rows): the in-memory copy beside vec0's KNN query, the
//   copy's scan alone, and the bytes its first pass reads (the one-byte
//   coding with each row's bounds) read on one thread and on as many as the
//   scan runs on (the floor); recall of both top 50s against an exact scan
//   of the bench's own floats;
// - HybridSearch::search without a reranker at limits 1, 5 and 20 on a
//   selective two-word query, beside the raw vec0 KNN and FTS5 statements it
//   runs with its candidate pool, and its results' recall against the same
//   search on vec0;
// - the same search over real text (the files under /usr/share/doc cut by
//   the chunker, copied with a marking word up to the run's size) with a
//   selective and a broad word, its keyword half with and without the file
//   searches' source filter, beside raw FTS5, the filtered statement as it
//   was, and recoll over the same texts (up to 100,000), once both find as
//   many texts for each word: its query library in-process, and recollq's
//   whole run less its start on a word no text holds
//   (VELMOR_BENCH_REAL_TEXT=0 leaves it out).
// Every side of a round runs first in turn.
// With VELMOR_BENCH_GRAPH=1 (and hnswlib present at build time) a graph
// index over the same floats beside the exact scan: build time, memory,
// p50/p95 and recall of the top 50 for a range of search widths.
//
//   hybrid_search_bench [chunks]        VELMOR_BENCH_CHUNKS=1000000 for the large run,
//                                       VELMOR_BENCH_VECTORS=0 for the real-text section alone

#include "core/cpus.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "embeddings/smart_chunker.h"
#include "embeddings_v2/unified_schema.h"
#include "bench_support.h"
#include "graph_index.h"
#include "recoll_anchor.h"
#include "logger/log_state.h"
#include "search/fts_match_query.h"
#include "search/hybrid_search.h"
#include "search/in_memory_vectors.h"
#include "search/query_vectors.h"
#include "search/stages.h"
#include "search/vector_storage.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = search::InMemoryVectors::kDimension;
constexpr std::size_t kLimits[] = {1, 5, 20};
constexpr int kQueries = 8;
// The keyword statement the retrieval stage sends without a source filter:
// the best matches from the full-text table, then only their chunk rows.
constexpr const char* kFtsSql =
    "SELECT COALESCE(e.content_id, ''), COALESCE(e.source_type, ''), COALESCE(e.local_id, 0), "
    "COALESCE(e.chunk_text, ''), e.section_title, e.page_number, f.score FROM (SELECT rowid, "
    "bm25(unified_chunks_fts) AS score FROM unified_chunks_fts WHERE unified_chunks_fts MATCH ? "
    "ORDER BY score LIMIT ?) f LEFT JOIN unified_embeddings e ON f.rowid = e.id ORDER BY f.score";
// Its joined form, which reads every match's chunk row before the limit.
constexpr const char* kJoinedFtsSql =
    "SELECT e.content_id, e.source_type, e.local_id, e.chunk_text, e.section_title, e.page_number, "
    "bm25(unified_chunks_fts) as score FROM unified_chunks_fts f JOIN unified_embeddings e ON f.rowid = e.id "
    "WHERE unified_chunks_fts MATCH ? ORDER BY score LIMIT ?";
// Results asked of the keyword search and of recoll on real text.
constexpr std::size_t kRecollLimit = 20;
// The source filter of the file searches.
const std::optional<std::vector<search::SourceType>> kFileFilter =
    std::vector<search::SourceType>{search::SourceType::LocalFile};
// recoll indexes each text as a file of its own: up to this many.
constexpr std::size_t kRecollMaxTexts = 100000;
// recollq runs a round, each paired with a run that finds nothing.
constexpr int kRecollRuns = 3;
constexpr std::int64_t kPerTransaction = 1000;
constexpr std::int64_t kRowsPerWord = 100;
// A row's own part beside its cluster's centre, and a query's.
constexpr float kRowSpread = 1.5f;
constexpr float kQuerySpread = 0.5f;

void unit_vector(std::uint64_t seed, float* out) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  float norm = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    out[i] = n(rng);
    norm += out[i] * out[i];
  }
  for (std::size_t i = 0; i < kDim; ++i) out[i] /= std::sqrt(norm);
}

// normalise(centre + spread * a unit vector of `seed`)
void around(const float* centre, float spread, std::uint64_t seed, float* out) {
  unit_vector(seed, out);
  float norm = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    out[i] = centre[i] + spread * out[i];
    norm += out[i] * out[i];
  }
  for (std::size_t i = 0; i < kDim; ++i) out[i] /= std::sqrt(norm);
}

struct Corpus {
  std::int64_t chunks = 0;
  std::int64_t words = 0;  // clusters, and values of each of the two words
  std::vector<float> centres;
  std::vector<float> rows;  // row n is chunk id n + 1 (the table's rowid)
  const std::vector<std::string>* texts = nullptr;  // real text, one per row, when set

  std::int64_t cluster_of(std::int64_t n) const { return n % words; }
  std::string text_of(std::int64_t n) const {
    if (texts) return (*texts)[static_cast<std::size_t>(n)];
    return fmt::format("chunk {} of the vector benchmark about topic{} and theme{}", n, cluster_of(n),
                       (n / kRowsPerWord) % words);
  }
};

Corpus make_corpus(std::int64_t chunks) {
  Corpus c;
  c.chunks = chunks;
  c.words = std::max<std::int64_t>(1, chunks / kRowsPerWord);
  c.centres.resize(static_cast<std::size_t>(c.words) * kDim);
  for (std::int64_t w = 0; w < c.words; ++w)
    unit_vector(1000000000ull + static_cast<std::uint64_t>(w), c.centres.data() + w * kDim);
  c.rows.resize(static_cast<std::size_t>(chunks) * kDim);
  std::vector<std::thread> workers;
  const std::int64_t parts = 4;
  for (std::int64_t p = 0; p < parts; ++p)
    workers.emplace_back([&, p] {
      for (std::int64_t n = p; n < chunks; n += parts)
        around(c.centres.data() + c.cluster_of(n) * kDim, kRowSpread, static_cast<std::uint64_t>(n),
               c.rows.data() + n * kDim);
    });
  for (auto& w : workers) w.join();
  return c;
}

struct Query {
  std::string text;
  std::vector<float> vector;
};

// Near one cluster's centre, with its topic word and another rows' theme word.
Query make_query(const Corpus& c, int q) {
  const std::int64_t cluster = (static_cast<std::int64_t>(q) * 7919 + 13) % c.words;
  Query out;
  out.text = fmt::format("topic{} theme{}", cluster, (static_cast<std::int64_t>(q) * 31 + 5) % c.words);
  out.vector.resize(kDim);
  around(c.centres.data() + cluster * kDim, kQuerySpread, 900000000ull + static_cast<std::uint64_t>(q),
         out.vector.data());
  return out;
}

store::Bytes blob_of(const float* v) {
  store::Bytes out(kDim * 4);
  std::memcpy(out.data(), v, out.size());
  return out;
}

core::Status fill(const store::Store& store, const Corpus& c) {
  for (std::int64_t done = 0; done < c.chunks;) {
    const std::int64_t end = std::min(c.chunks, done + kPerTransaction);
    VELMOR_TRY(store.transaction(
        [&](const store::Executor& tx) -> core::Status {
          for (std::int64_t n = done; n < end; ++n) {
            const store::Bytes blob = blob_of(c.rows.data() + n * kDim);
            const std::string content_id = fmt::format("/bench/file-{}.txt", n / 10);
            const std::string text = c.text_of(n);
            VELMOR_ASSIGN_OR_RETURN(
                store::ExecResult chunk,
                tx.execute("INSERT INTO unified_embeddings (id, content_id, source_type, local_id, chunk_index, "
                           "chunk_text, vector) VALUES (?, ?, 'LocalFile', ?, ?, ?, ?)",
                           {n + 1, content_id, n / 10, n % 10, text, blob}));
            VELMOR_TRY(tx.execute(
                "INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, 'LocalFile')",
                {chunk.last_insert_rowid, blob}));
            VELMOR_TRY(
                tx.execute("INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
                           "VALUES (?, ?, ?, 'LocalFile', NULL)",
                           {chunk.last_insert_rowid, text, content_id}));
          }
          return core::ok();
        },
        store::TransactionMode::Immediate));
    done = end;
    // The write-ahead log back to empty now and then: a large fill outgrows
    // the disk before the program's own checkpoints catch up.
    if (done % (50 * kPerTransaction) == 0) VELMOR_TRY(store.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  return core::ok();
}

// The exact top k of the bench's own floats, one thread, as chunk ids.
std::vector<std::int64_t> exact_top(const Corpus& c, const float* query, std::size_t k) {
  constexpr std::size_t kBlock = 1024;
  std::vector<float> d(kBlock);
  std::vector<std::pair<float, std::int64_t>> best;  // max-heap of the best k
  best.reserve(k + 1);
  const auto n = static_cast<std::size_t>(c.chunks);
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t count = std::min(kBlock, n - start);
    search::squared_distances(query, c.rows.data() + start * kDim, count, kDim, d.data());
    for (std::size_t j = 0; j < count; ++j) {
      if (best.size() < k) {
        best.emplace_back(d[j], static_cast<std::int64_t>(start + j + 1));
        std::push_heap(best.begin(), best.end());
      } else if (d[j] < best.front().first) {
        std::pop_heap(best.begin(), best.end());
        best.back() = {d[j], static_cast<std::int64_t>(start + j + 1)};
        std::push_heap(best.begin(), best.end());
      }
    }
  }
  std::sort_heap(best.begin(), best.end());
  std::vector<std::int64_t> out;
  for (const auto& b : best) out.push_back(b.second);
  return out;
}

// The share of `expected` found in `got`.
double recall(const std::vector<std::int64_t>& expected, const std::vector<std::int64_t>& got) {
  if (expected.empty()) return got.empty() ? 1.0 : 0.0;
  const std::set<std::int64_t> seen(got.begin(), got.end());
  std::size_t found = 0;
  for (auto id : expected) found += seen.count(id);
  return double(found) / double(expected.size());
}

struct Figures {
  double p50 = 0, p95 = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The arrays the in-memory copy's first pass reads, of the same sizes and
// layout, for the floor: the codes one after another and a float array per
// bound.
struct FloorBytes {
  std::vector<signed char> codes;
  std::vector<float> scales, norms, slack;
  std::vector<std::uint8_t> types;

  explicit FloorBytes(const Corpus& c)
      : codes(c.rows.size()),
        scales(static_cast<std::size_t>(c.chunks), 1.0f),
        norms(static_cast<std::size_t>(c.chunks), 1.0f),
        slack(static_cast<std::size_t>(c.chunks), 0.01f),
        types(static_cast<std::size_t>(c.chunks), 1) {
    for (std::size_t i = 0; i < codes.size(); ++i)
      codes[i] = static_cast<signed char>(std::clamp(c.rows[i] * 1000.0f, -127.0f, 127.0f));
  }

  // Every byte of rows [begin, end), summed so none is skipped.
  std::uint64_t read(std::size_t begin, std::size_t end) const {
    return sum_bytes(codes.data() + begin * kDim, (end - begin) * kDim) +
           sum_bytes(scales.data() + begin, (end - begin) * 4) + sum_bytes(norms.data() + begin, (end - begin) * 4) +
           sum_bytes(slack.data() + begin, (end - begin) * 4) + sum_bytes(types.data() + begin, end - begin);
  }

  [[gnu::target("avx2")]] static std::uint64_t sum_bytes(const void* from, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(from);
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
      a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
      b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a, b));
    std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < bytes; ++i) sum += p[i];
    return sum;
  }
};

double time_ms(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) bench::fail("a timed call failed or found nothing");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The heap in use: the resident size would also count the database's
// mapped pages, which come and go.
double heap_mb() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / 1e6;
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

template <typename Hits>
std::vector<std::int64_t> ids_of(const Hits& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

std::vector<std::string> keys_of(const std::vector<search::SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(fmt::format("{}#{}", r.content_id, r.content));
  return out;
}

// Chunk texts of the plain-text files under /usr/share/doc, cut by the
// program's own chunker, in a fixed order; at most `want`.
std::vector<std::string> real_chunk_texts(std::size_t want) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->path().extension() == ".gz") continue;
    const auto size = it->file_size(ec);
    if (!ec && size > 0 && size < (512u << 10)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  const auto& tokenizer = text_extractors_v2::load_cl100k_tokenizer();
  std::vector<std::string> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Not text, or not UTF-8: the extractors hand the chunker valid UTF-8 only.
    if (text.find('\0') != std::string::npos || !core::is_valid_utf8(text)) continue;
    for (auto& chunk : embeddings::smart_chunk(text, embeddings_v2::SourceType::LocalFile, tokenizer)) {
      out.push_back(std::move(chunk.text));
      if (out.size() >= want) return out;
    }
  }
  // Fewer than the size asks for: the texts again, each copy ending in a
  // word of its own, so no two texts are the same and every word keeps its
  // share of the texts.
  const std::size_t distinct = out.size();
  for (std::size_t copy = 1; distinct > 0 && out.size() < want; ++copy)
    for (std::size_t i = 0; i < distinct && out.size() < want; ++i)
      out.push_back(fmt::format("{} velmorcopy{}", out[i], copy));
  return out;
}

// The words of a chunk as FTS5's default tokenizer splits them (bytes past
// ASCII belong to words), lower-cased, each once; only words of four or
// more ASCII letters are kept.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto in_word = [&](std::size_t at) {
      const auto ch = static_cast<unsigned char>(text[at]);
      return std::isalnum(ch) || ch >= 0x80;
    };
    if (!in_word(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool letters = true;
    std::string word;
    for (; end < text.size() && in_word(end); ++end) {
      const auto ch = static_cast<unsigned char>(text[end]);
      letters = letters && std::isalpha(ch);
      word += static_cast<char>(std::tolower(ch));
    }
    if (letters && word.size() >= 4) out.insert(std::move(word));
    i = end;
  }
  return out;
}

// Real text under the same random clustered vectors (no embedding model
// runs here): a selective word and a broad one (in 1-10 % of the chunks),
// HybridSearch::search and its keyword half alone beside the raw FTS5
// statement it sends, the joined form and recoll over the same texts.
int real_text_section(std::int64_t wanted, core::TaskPool& pool, const std::filesystem::path& dir) {
  const std::vector<std::string> texts = real_chunk_texts(static_cast<std::size_t>(wanted));
  if (texts.size() < 1000) {
    fmt::print("\nreal text: only {} chunks under /usr/share/doc, section skipped\n", texts.size());
    return 0;
  }
  Corpus corpus = make_corpus(static_cast<std::int64_t>(texts.size()));
  corpus.texts = &texts;
  auto opened = store::Store::open(dir / "real.db");
  if (!opened.ok() || !store::create_schema(*opened).ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) {
    fmt::print(stderr, "real text: opening its database failed\n");
    return 1;
  }
  store::Store store = std::move(opened).value();
  if (auto filled = fill(store, corpus); !filled.ok()) {
    fmt::print(stderr, "real text: filling its database failed: {}\n", filled.error().full_message());
    return 1;
  }
  auto memory = search::InMemoryVectors::start(store, pool);
  if (!memory->wait_until_filled()) {
    fmt::print(stderr, "real text: the in-memory copy did not fill\n");
    return 1;
  }

  std::unordered_map<std::string, std::size_t> df;
  for (const auto& t : texts)
    for (const auto& w : words_of(t)) ++df[w];
  const double n = static_cast<double>(texts.size());
  // Four words of each kind, the same ones every run (sorted by name).
  std::map<std::string, std::size_t> broad, selective;
  for (const auto& [w, count] : df) {
    if (search::build_fts_match_query(w).empty()) continue;  // a stop word: the search drops it
    const double share = double(count) / n;
    if (share >= 0.01 && share <= 0.10) broad.emplace(w, count);
    if (count >= 5 && share <= 0.002) selective.emplace(w, count);
  }
  auto pick = [](const std::map<std::string, std::size_t>& from) {
    std::vector<std::pair<std::string, std::size_t>> out;
    if (from.empty()) return out;
    const std::size_t step = std::max<std::size_t>(1, from.size() / 4);
    std::size_t i = 0;
    for (const auto& kv : from)
      if (i++ % step == 0 && out.size() < 4) out.push_back(kv);
    return out;
  };
  const auto broad_words = pick(broad), selective_words = pick(selective);
  if (broad_words.empty() || selective_words.empty()) {
    fmt::print("\nreal text: no words of both kinds, section skipped\n");
    return 0;
  }
  std::unordered_map<std::string, std::vector<float>> vectors;
  int q = 0;
  for (const auto* words : {&broad_words, &selective_words})
    for (const auto& [w, count] : *words) vectors[w] = make_query(corpus, 5000 + q++).vector;
  auto generator =
      std::make_shared<testing::QueryVectors>([&](const std::string& text) -> core::Result<std::vector<float>> {
        auto it = vectors.find(text);
        if (it == vectors.end()) return core::Error("unknown query");
        return it->second;
      });
  search::HybridSearch hybrid(store, generator, nullptr, pool, memory);
  // The same search with no query vector: its keyword half alone, as recoll has.
  auto no_vectors = std::make_shared<testing::QueryVectors>(
      [](const std::string&) -> core::Result<std::vector<float>> { return core::Error("no query vector"); });
  search::HybridSearch keyword_only(store, no_vectors, nullptr, pool, memory);
  const std::string fts_sql = kFtsSql, joined_sql = kJoinedFtsSql;
  // The filtered keyword statement as it was: every match joined to its
  // chunk row, filtered, sorted, then limited.
  const std::string joined_filtered_sql = fmt::format(
      "SELECT e.content_id, e.source_type, e.local_id, e.chunk_text, e.section_title, e.page_number, "
      "bm25(unified_chunks_fts) as score FROM unified_chunks_fts f JOIN unified_embeddings e ON f.rowid = e.id "
      "WHERE unified_chunks_fts MATCH ? {} ORDER BY score LIMIT ?",
      search::source_filter("e.source_type", kFileFilter));
  const auto pool_size = static_cast<std::int64_t>(search::kCandidatePool);

  // The outside anchor over the same texts, one file each; both sides must
  // find as many texts for every word before any figure is shown.
  std::string why;
  std::optional<bench::RecollAnchor> recoll;
  if (texts.size() <= kRecollMaxTexts)
    recoll = bench::RecollAnchor::build(dir / "recoll", texts, why);
  else
    why = fmt::format("indexed only up to {} texts (one file each), this run has {}", kRecollMaxTexts, texts.size());
  auto recoll_lib = recoll ? bench::RecollInProcess::start(recoll->conf, kRecollLimit) : std::nullopt;
  const std::string no_hit = "velmorbenchnohitword";
  auto fts_hits = [&](const std::string& word) {
    auto count = store.fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH ?",
        {search::build_fts_match_query(word)});
    return count.ok() ? static_cast<std::size_t>(*count) : std::size_t(-1);
  };
  // Every word's texts as the chunk table's porter tokenizer matches them.
  std::map<std::string, std::size_t> exact_hits;
  std::vector<std::string> checked;
  for (const auto* words : {&selective_words, &broad_words})
    for (const auto& kv : *words) checked.push_back(kv.first);
  checked.push_back(no_hit);
  for (const auto& w : checked) exact_hits[w] = fts_hits(w);
  bool same_hits = true;
  if (recoll) {
    fmt::print("\nrecoll {} over the same {} texts (one file each, English stems): indexed in {:.1f} s\n",
               recoll->recollq().string(), texts.size(), recoll->index_s);
    std::string line = "texts found, FTS5 / recoll:";
    for (const auto& w : checked) {
      const std::size_t ours = exact_hits[w];
      const auto theirs = recoll->hits(w);
      // The two stemmers and tokenizers differ at the edges: within 2 %.
      const bool close =
          theirs && (ours == *theirs || (ours > 0 && std::max(ours, *theirs) - std::min(ours, *theirs) <=
                                                         std::max<std::size_t>(1, ours / 50)));
      same_hits = same_hits && close && exact_hits[no_hit] == 0;
      line += fmt::format(" {} {}/{}{}", w, ours, theirs ? std::to_string(*theirs) : "?", close ? "" : " (differs)");
    }
    fmt::print("{}\n", line);
    if (!same_hits) fmt::print("recoll finds other texts than FTS5: its figures are left out\n");
  } else {
    fmt::print("\nrecoll: {}; its figures are left out\n", why);
  }
  const bool with_recoll = recoll && same_hits;
  if (with_recoll && !recoll_lib)
    fmt::print("recoll's query library (python3-recoll) did not start: only the recollq figures are shown\n");

  fmt::print("\nreal text: {} chunks of the files under /usr/share/doc (cut by the chunker), random clustered "
             "vectors; one-word queries, 30 rounds alternated\n",
             texts.size());
  fmt::print("{:<64} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  for (const auto& [label, words] : {std::pair{"selective", &selective_words}, std::pair{"broad", &broad_words}}) {
    std::vector<double> ours, keyword, filtered, joined_filtered, raw, joined, lib, whole, net;
    std::size_t rows = 0, fetched = 0;
    for (const auto& kv : *words) rows += exact_hits[kv.first];
    for (int round = -2; round < 30; ++round) {
      const auto& word = (*words)[static_cast<std::size_t>(round + 2) % words->size()].first;
      const std::string match = search::build_fts_match_query(word);
      double a = 0, b = 0, c = 0, g = 0, k = 0, kf = 0, gf = 0;
      std::vector<std::function<void()>> sides = {
          [&] {
            a = time_ms([&] {
              auto out = hybrid.search(word, std::nullopt, kRecollLimit);
              return out.ok() && !out->results.empty();
            });
          },
          [&] {
            k = time_ms([&] {
              auto out = keyword_only.search(word, std::nullopt, kRecollLimit);
              if (!out.ok() || out->results.empty())
                fmt::print(stderr, "keyword half alone on {}: {}\n", word,
                           out.ok() ? "no results" : out.error().full_message());
              return out.ok() && !out->results.empty();
            });
          },
          [&] {
            kf = time_ms([&] {
              auto out = keyword_only.search(word, kFileFilter, kRecollLimit);
              return out.ok() && !out->results.empty();
            });
          },
          [&] { gf = time_ms([&] { return store.execute(joined_filtered_sql, {match, pool_size}).ok(); }); },
          [&] { b = time_ms([&] { return store.execute(fts_sql, {match, pool_size}).ok(); }); },
          [&] { g = time_ms([&] { return store.execute(joined_sql, {match, pool_size}).ok(); }); }};
      if (with_recoll) {
        // A process start varies by more than the query takes: several runs
        // a round, each beside a run on the word no text holds.
        sides.push_back([&] {
          for (int i = 0; i < kRecollRuns; ++i) {
            const bool word_first = i % 2 == 0;
            const double first = recoll->run_ms(word_first ? word : no_hit, kRecollLimit);
            const double second = recoll->run_ms(word_first ? no_hit : word, kRecollLimit);
            const double with_word = word_first ? first : second, empty = word_first ? second : first;
            if (round < 0) continue;
            whole.push_back(with_word);
            net.push_back(with_word - empty);
          }
        });
        if (recoll_lib)
          sides.push_back([&] {
            auto answer = recoll_lib->query(word);
            if (!answer) bench::fail("recoll's query library stopped answering");
            c = answer->ms;
            fetched = answer->fetched;
          });
      }
      // Each side first in turn.
      for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + static_cast<std::size_t>(round + 2)) % sides.size()]();
      if (round < 0) continue;
      ours.push_back(a);
      keyword.push_back(k);
      filtered.push_back(kf);
      joined_filtered.push_back(gf);
      raw.push_back(b);
      joined.push_back(g);
      if (with_recoll) {
        if (recoll_lib) lib.push_back(c);
        if (recoll_lib && fetched != std::min<std::size_t>(kRecollLimit, exact_hits[word]))
          bench::fail(fmt::format("{}: recoll fetched {} texts of {}", word, fetched, exact_hits[word]));
      }
    }
    const Figures f = figures(ours), r = figures(raw), kw = figures(keyword);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}\n",
               fmt::format("HybridSearch::search limit {}, {} ({:.2f} % of chunks)", kRecollLimit, label,
                           100.0 * double(rows) / double(words->size()) / n),
               f.p50, f.p95);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}\n", "the same, keyword half alone (no query vector)", kw.p50, kw.p95);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio {:.2f}\n",
               fmt::format("raw FTS5 statement, limit {} (anchor)", pool_size), r.p50, r.p95, f.p50 / r.p50);
    const Figures kwf = figures(filtered), jf = figures(joined_filtered);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio to raw FTS5 {:.2f}\n",
               "keyword half alone with a source filter (files)", kwf.p50, kwf.p95, kwf.p50 / r.p50);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio to raw FTS5 {:.2f}\n",
               "the filtered statement as it was (join, filter, sort, limit)", jf.p50, jf.p95, jf.p50 / r.p50);
    const Figures j = figures(joined);
    fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio {:.2f}\n", "raw FTS5 joined to every match's chunk, then limited",
               j.p50, j.p95, f.p50 / j.p50);
    if (!with_recoll) continue;
    if (recoll_lib) {
      const Figures l = figures(lib);
      fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio {:.2f}, keyword half {:.2f}\n",
                 fmt::format("recoll query library in-process, top {} (anchor)", kRecollLimit), l.p50, l.p95,
                 f.p50 / l.p50, kw.p50 / l.p50);
    }
    // Each run less the start beside it (the same run on a word no text holds).
    const Figures w = figures(whole), q = figures(net);
    const std::string recollq_label =
        fmt::format("recollq top {} less its start, {} pairs (whole run {:.2f})", kRecollLimit, net.size(), w.p50);
    if (q.p50 > 0)
      fmt::print("{:<64} {:>9.2f} {:>9.2f}   ratio {:.2f}, keyword half {:.2f}\n", recollq_label, q.p50, q.p95,
                 f.p50 / q.p50, kw.p50 / q.p50);
    else
      fmt::print("{:<64} {:>9.2f} {:>9.2f}   (within the start's noise)\n", recollq_label, q.p50, q.p95);
  }
  memory.reset();
  return 0;
}

// The graph index beside the exact scans, on the same floats.
int graph_section(const Corpus& c, search::InMemoryVectors& memory, const store::Store& store) {
  constexpr std::size_t kTop = 50, kM = 16, kEfConstruction = 200;
  constexpr int kGraphQueries = 100;
  const std::size_t threads = std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  const double before_mb = heap_mb();
  const auto build_start = Clock::now();
  auto graph =
      bench::build_graph_index(c.rows.data(), static_cast<std::size_t>(c.chunks), kDim, kM, kEfConstruction, threads);
  if (!graph) {
    fmt::print("graph index: not built in (hnswlib's header was not found when the bench was configured)\n");
    return 0;
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  const double graph_mb = heap_mb() - before_mb;

  std::vector<Query> queries;
  std::vector<std::vector<std::int64_t>> exact;
  std::vector<double> one_thread_ms, copy_ms;
  auto conn = store.acquire();
  if (!conn.ok()) return 1;
  for (int q = 0; q < kGraphQueries; ++q) {
    queries.push_back(make_query(c, 1000 + q));
    std::vector<std::int64_t> top;
    one_thread_ms.push_back(time_ms([&] {
      top = exact_top(c, queries.back().vector.data(), kTop);
      return true;
    }));
    std::vector<search::NearRow> near;
    copy_ms.push_back(time_ms([&] {
      auto found = memory.nearest(*conn, queries.back().vector, kTop, std::nullopt);
      if (found) near = std::move(*found);
      return found.has_value();
    }));
    if (recall(top, ids_of(near)) < 0.99) {
      fmt::print(stderr, "the in-memory copy's top 50 differs from the exact scan's\n");
      return 1;
    }
    exact.push_back(std::move(top));
  }

  fmt::print("\ngraph index (hnswlib HNSW, M {}, ef_construction {}, {} threads, AVX2 build) over {} rows\n", kM,
             kEfConstruction, threads, c.chunks);
  fmt::print(
      "built in {:.1f} s ({:.0f} rows/s, {:.2f} ms of one thread per row added); heap grew by {:.0f} MB "
      "(the floats alone are {:.0f} MB; the in-memory copy holds its own)\n",
      build_s, double(c.chunks) / build_s, build_s * 1e3 * double(threads) / double(c.chunks), graph_mb,
      double(c.chunks) * kDim * 4 / 1e6);
  fmt::print("{:<58} {:>9} {:>9} {:>8}\n", fmt::format("top {}, {} queries", kTop, kGraphQueries), "p50 ms", "p95 ms",
             "recall");
  const Figures one = figures(one_thread_ms), copy = figures(copy_ms);
  fmt::print("{:<58} {:>9.2f} {:>9.2f} {:>8.4f}\n", "exact: one thread over the floats", one.p50, one.p95, 1.0);
  fmt::print("{:<58} {:>9.2f} {:>9.2f} {:>8.4f}\n", "exact: InMemoryVectors::nearest (parts on up to 8 threads)",
             copy.p50, copy.p95, 1.0);
  std::optional<std::size_t> enough;
  Figures enough_f;
  for (std::size_t ef : {50, 100, 200, 400, 800}) {
    std::vector<double> ms;
    double sum = 0;
    for (int round = 0; round < 2; ++round)  // the first round warms the graph's pages
      for (int q = 0; q < kGraphQueries; ++q) {
        std::vector<std::int64_t> got;
        const double t = time_ms([&] {
          got = graph->nearest(queries[q].vector.data(), kTop, ef);
          return true;
        });
        if (round == 0) continue;
        for (auto& id : got) ++id;  // row i is chunk id i + 1
        ms.push_back(t);
        sum += recall(exact[q], got);
      }
    const Figures f = figures(ms);
    const double r = sum / kGraphQueries;
    fmt::print("{:<58} {:>9.2f} {:>9.2f} {:>8.4f}\n", fmt::format("graph: ef {}, one thread", ef), f.p50, f.p95, r);
    if (!enough && r >= 0.99) enough = ef, enough_f = f;
  }
  if (enough)
    fmt::print("smallest ef with recall >= 0.99: {}, p50 {:.2f} ms against the copy's {:.2f} ms ({:.1f}x faster)\n",
               *enough, enough_f.p50, copy.p50, copy.p50 / enough_f.p50);
  else
    fmt::print("no ef tried reaches recall 0.99\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t chunks = std::atoll(argc > 1 ? argv[1] : env_or("VELMOR_BENCH_CHUNKS", "100000"));
  const bool with_graph = std::string(env_or("VELMOR_BENCH_GRAPH", "0")) == "1";
  if (chunks < 1000) {
    fmt::print(stderr, "usage: hybrid_search_bench [chunks >= 1000]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the large size runs for minutes: each line as it comes
  const int rounds = chunks > 200000 ? 20 : 40;
  // A folder of this run's own under the system's temporary folder: two runs never share one.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-search-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  if (std::string(env_or("VELMOR_BENCH_VECTORS", "1")) == "0") {
    // The real-text section alone: at the large size both databases at once
    // outgrow a small disk.
    core::TaskPool pool(core::TaskPoolOptions{std::max(2u, std::thread::hardware_concurrency())});
    const int status = real_text_section(chunks, pool, dir);
    pool.shutdown();
    std::filesystem::remove_all(dir);
    return status;
  }

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok() || !store::create_schema(*opened).ok() || !embeddings_v2::ensure_unified_schema(*opened).ok()) {
    fmt::print(stderr, "opening the database failed\n");
    return 1;
  }
  store::Store store = std::move(opened).value();
  const Corpus corpus = make_corpus(chunks);
  const auto fill_start = Clock::now();
  if (auto filled = fill(store, corpus); !filled.ok()) {
    fmt::print(stderr, "filling the database failed: {}\n", filled.error().full_message());
    return 1;
  }
  fmt::print(
      "wrote {} chunks in {:.1f} s: {} clusters of about {} rows, each text with two words about {} rows "
      "share{}\n",
      chunks, std::chrono::duration<double>(Clock::now() - fill_start).count(), corpus.words, kRowsPerWord,
      kRowsPerWord,
      chunks < 1000000 ? " (VELMOR_BENCH_CHUNKS=1000000 runs the 1,000,000-chunk size; it takes minutes to fill)" : "");

  core::TaskPool pool(core::TaskPoolOptions{std::max(2u, std::thread::hardware_concurrency())});
  const auto copy_start = Clock::now();
  auto memory = search::InMemoryVectors::start(store, pool);
  if (!memory->wait_until_filled() || memory->size() != static_cast<std::size_t>(chunks)) {
    fmt::print(stderr, "the in-memory copy did not fill\n");
    return 1;
  }
  const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - copy_start).count();
  // Per row: the floats, their one-byte coding, three floats of bounds, the id and its slot.
  fmt::print("in-memory copy filled in {:.0f} ms: {} rows, about {:.0f} MB, kernels {} and {}\n", copy_ms, memory->size(),
             double(memory->size() * (kDim * 5 + 12 + 8 + 1 + 32)) / 1e6, search::distance_kernel_name(),
             search::code_dot_kernels().front().name);

  const search::UnifiedVectorStorage plain(store);
  const search::UnifiedVectorStorage copied(store, memory);
  std::vector<Query> queries;
  std::unordered_map<std::string, std::size_t> query_index;
  for (int q = 0; q < kQueries; ++q) {
    queries.push_back(make_query(corpus, q));
    query_index[queries.back().text] = queries.size() - 1;
  }
  auto generator =
      std::make_shared<testing::QueryVectors>([&](const std::string& text) -> core::Result<std::vector<float>> {
        auto it = query_index.find(text);
        if (it == query_index.end()) return core::Error("unknown query");
        return queries[it->second].vector;
      });
  search::HybridSearch hybrid_vec0(store, generator, nullptr, pool);
  search::HybridSearch hybrid_memory(store, generator, nullptr, pool, memory);

  // Results first, then speed: both top 50s against an exact scan, and the
  // searches' results with the copy against the same searches on vec0.
  double memory_recall = 0, vec0_recall = 0, search_recall = 0;
  int same_order = 0;
  std::size_t keyword_rows = 0, passing_rows = 0;
  {
    auto conn = store.acquire();
    if (!conn.ok()) return 1;
    for (const Query& q : queries) {
      const auto exact = exact_top(corpus, q.vector.data(), 50);
      auto a = plain.knn_search(*conn, q.vector, 50, std::nullopt, std::nullopt);
      auto b = copied.knn_search(*conn, q.vector, 50, std::nullopt, std::nullopt);
      auto floor = copied.knn_search(*conn, q.vector, search::kCandidatePool, std::nullopt, 0.3f);
      auto matching =
          store.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_chunks_fts WHERE unified_chunks_fts MATCH ?",
                                           {search::build_fts_match_query(q.text)});
      if (!a.ok() || !b.ok() || !floor.ok() || !matching.ok()) return 1;
      vec0_recall += recall(exact, ids_of(*a)) / kQueries;
      memory_recall += recall(exact, ids_of(*b)) / kQueries;
      passing_rows += floor->size();
      keyword_rows += static_cast<std::size_t>(*matching);
      auto with_vec0 = hybrid_vec0.search(q.text, std::nullopt, 20);
      auto with_copy = hybrid_memory.search(q.text, std::nullopt, 20);
      if (!with_vec0.ok() || !with_copy.ok() || with_copy->results.empty()) {
        fmt::print(stderr, "a search failed or found nothing\n");
        return 1;
      }
      const auto ka = keys_of(with_vec0->results), kb = keys_of(with_copy->results);
      same_order += ka == kb;
      const std::set<std::string> seen(kb.begin(), kb.end());
      std::size_t found = 0;
      for (const auto& key : ka) found += seen.count(key);
      search_recall += double(found) / double(std::max<std::size_t>(1, ka.size())) / kQueries;
    }
  }
  if (memory_recall < 0.99 || vec0_recall < 0.99 || search_recall < 0.99) {
    fmt::print(stderr, "results differ from exact search: recall in-memory {:.3f}, vec0 {:.3f}, search {:.3f}\n",
               memory_recall, vec0_recall, search_recall);
    return 1;
  }

  // The floor: the bytes the scan's first pass reads and nothing more, each
  // row's one-byte coding, its three bounds and its type (397 bytes a row),
  // read on one thread and on as many as the scan runs its parts on.
  const std::size_t row_count = memory->size();
  FloorBytes floor_bytes(corpus);
  const std::size_t scan_parts =
      std::clamp<std::size_t>(row_count / 8192, 1, std::clamp<std::size_t>(core::usable_cpus(), 1, 64));
  std::atomic<std::uint64_t> sink{0};
  auto stream_once = [&] {
    sink += floor_bytes.read(0, row_count);
    return true;
  };
  auto stream_in_parts = [&] {
    const std::size_t per_part = (row_count + scan_parts - 1) / scan_parts;
    std::vector<core::TaskHandle<void>> others;
    for (std::size_t part = 1; part < scan_parts; ++part)
      others.push_back(pool.spawn_blocking(
          [&, part] { sink += floor_bytes.read(part * per_part, std::min(row_count, (part + 1) * per_part)); }));
    sink += floor_bytes.read(0, std::min(row_count, per_part));
    for (auto& other : others)
      if (!other.wait().ok()) return false;
    return true;
  };

  // The statements the retrieval stage sends, with its own arguments: the
  // candidate pool whatever the limit, and vec0 asked for 5n without a
  // source filter.
  const auto n = static_cast<std::int64_t>(search::kCandidatePool);
  const std::int64_t k = std::max<std::int64_t>(5 * n, 50);
  const std::string fts_sql = kFtsSql;
  const std::string knn_sql =
      "SELECT e.id, e.content_id, e.source_type, e.local_id, e.chunk_index, e.chunk_text, e.section_title, "
      "e.page_number, v.distance FROM unified_vec_embeddings v JOIN unified_embeddings e ON v.embedding_id = e.id "
      "WHERE v.embedding MATCH ? AND k = ? ORDER BY v.distance ASC";

  std::vector<double> vec0_stage_ms, memory_stage_ms, scan_ms, floor_ms, floor_parts_ms, raw_fts_ms, raw_knn_ms, search_vec0_ms;
  std::vector<std::vector<double>> search_ms(std::size(kLimits));
  std::vector<std::size_t> hits(std::size(kLimits));
  for (int round = -2; round < rounds; ++round) {  // two warm-up rounds
    const Query& q = queries[static_cast<std::size_t>(round + 2) % queries.size()];
    const std::string match = search::build_fts_match_query(q.text);
    const std::string vector_json = nlohmann::json(q.vector).dump();
    double vs = 0, ms = 0, sc = 0, fl = 0, ft = 0, sv = 0, rf = 0, rk = 0;
    std::vector<double> s(std::size(kLimits));
    auto with_connection = [&](double& into, const std::function<bool(const store::Executor&)>& run) {
      auto conn = store.acquire();
      if (!conn.ok()) bench::fail("no connection");
      into = time_ms([&] { return run(*conn); });
    };
    std::vector<std::function<void()>> sides = {
        [&] {
          with_connection(vs, [&](const store::Executor& db) {
            return plain.knn_search(db, q.vector, n, std::nullopt, 0.3f).ok();
          });
        },
        [&] {
          with_connection(ms, [&](const store::Executor& db) {
            return copied.knn_search(db, q.vector, n, std::nullopt, 0.3f).ok();
          });
        },
        [&] {
          with_connection(sc, [&](const store::Executor& db) {
            return memory->nearest(db, q.vector, 5 * n, std::nullopt).has_value();
          });
        },
        [&] { fl = time_ms(stream_once); },
        [&] { ft = time_ms(stream_in_parts); },
        [&] {
          for (std::size_t i = 0; i < std::size(kLimits); ++i)
            s[i] = time_ms([&] {
              auto out = hybrid_memory.search(q.text, std::nullopt, kLimits[i]);
              if (out.ok()) hits[i] = out->results.size();
              return out.ok();
            });
        },
        [&] { sv = time_ms([&] { return hybrid_vec0.search(q.text, std::nullopt, 20).ok(); }); },
        [&] { rf = time_ms([&] { return store.execute(fts_sql, {match, n}).ok(); }); },
        [&] { rk = time_ms([&] { return store.execute(knn_sql, {vector_json, k}).ok(); }); },
    };
    // Each side first in turn, so none always runs on the caches another left.
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(i + static_cast<std::size_t>(round + 2)) % sides.size()]();
    if (round < 0) continue;
    vec0_stage_ms.push_back(vs);
    memory_stage_ms.push_back(ms);
    scan_ms.push_back(sc);
    floor_ms.push_back(fl);
    floor_parts_ms.push_back(ft);
    for (std::size_t i = 0; i < s.size(); ++i) search_ms[i].push_back(s[i]);
    search_vec0_ms.push_back(sv);
    raw_fts_ms.push_back(rf);
    raw_knn_ms.push_back(rk);
  }

  auto line = [](const std::string& name, const std::vector<double>& ms) {
    const Figures f = figures(ms);
    fmt::print("{:<58} {:>9.2f} {:>9.2f}\n", name, f.p50, f.p95);
    return f;
  };
  fmt::print(
      "\nvector stage over {} chunks: {} asked, {} rows read for the 0.3 floor ({:.0f} pass it on average), "
      "{} rounds\n",
      chunks, n, k, double(passing_rows) / kQueries, rounds);
  fmt::print("{:<58} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  const Figures ms = line("in-memory stage, with the chunk rows", memory_stage_ms);
  const Figures sc = line("in-memory scan alone", scan_ms);
  const Figures vs = line("vec0 KNN stage, with the chunk rows (anchor)", vec0_stage_ms);
  line("one thread reading the same bytes the scan reads (floor)", floor_ms);
  const Figures ft = line(fmt::format("{} threads reading the same bytes (floor, anchor)", scan_parts), floor_parts_ms);
  fmt::print("scan alone / {}-thread floor: {:.2f}x, goal <= 1.50x: {}\n", scan_parts, sc.p50 / ft.p50,
             sc.p50 <= 1.5 * ft.p50 ? "met" : "missed");
  fmt::print("recall of the top 50 against an exact scan: in-memory {:.4f}, vec0 {:.4f}\n", memory_recall, vec0_recall);

  fmt::print("\nhybrid search, candidate pool {}, two-word queries matching {:.0f} rows on average\n", n,
             double(keyword_rows) / kQueries);
  fmt::print("{:<58} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  const Figures rf = figures(raw_fts_ms), rk = figures(raw_knn_ms);
  std::vector<Figures> limits;
  for (std::size_t i = 0; i < std::size(kLimits); ++i)
    limits.push_back(line(fmt::format("HybridSearch::search limit {} ({} hits)", kLimits[i], hits[i]), search_ms[i]));
  line("HybridSearch::search limit 20 on vec0", search_vec0_ms);
  line("raw vec0 KNN statement, k 250 (anchor)", raw_knn_ms);
  line("raw FTS5 statement, limit 50 (anchor)", raw_fts_ms);
  fmt::print("results with the copy against the same search on vec0 (limit 20): recall {:.4f}, same order {} of {}\n",
             search_recall, same_order, kQueries);

  bool pool_met = true, search_met = true;
  for (const Figures& f : limits) {
    pool_met = pool_met && f.p50 <= 1.3 * std::max(rf.p50, rk.p50);
    search_met = search_met && f.p50 <= 25.0 && f.p95 <= 40.0;
  }
  if (chunks != 100000) fmt::print("\n(the time goals below are set for 100,000 chunks)");
  fmt::print("\nvector stage p50 {:.2f} ms ({:.3f}x vec0's), goal <= 10 ms: {}\n", ms.p50, ms.p50 / vs.p50,
             ms.p50 <= 10.0 ? "met" : "missed");
  fmt::print("hybrid search p50 / slower raw statement's p50: {:.2f}x / {:.2f}x / {:.2f}x, goal <= 1.30x: {}\n",
             limits[0].p50 / std::max(rf.p50, rk.p50), limits[1].p50 / std::max(rf.p50, rk.p50),
             limits[2].p50 / std::max(rf.p50, rk.p50), pool_met ? "met" : "missed");
  // With the copy the vector side is no longer vec0's statement: the search
  // beside the slower of its two halves as run here.
  const double halves = std::max(rf.p50, ms.p50);
  fmt::print("hybrid search p50 / slower of raw FTS5 and the in-memory stage: {:.2f}x / {:.2f}x / {:.2f}x\n",
             limits[0].p50 / halves, limits[1].p50 / halves, limits[2].p50 / halves);
  fmt::print("hybrid search <= 25 ms p50 and <= 40 ms p95 at every limit: {}\n", search_met ? "met" : "missed");

  int status = 0;
  if (std::string(env_or("VELMOR_BENCH_REAL_TEXT", "1")) != "0") status = real_text_section(chunks, pool, dir);
  if (status == 0 && with_graph)
    status = graph_section(corpus, *memory, store);
  else
    fmt::print("(VELMOR_BENCH_GRAPH=1 adds a graph index over the same floats beside the exact scan)\n");
  memory.reset();
  pool.shutdown();
  std::filesystem::remove_all(dir);
  return status;
}
