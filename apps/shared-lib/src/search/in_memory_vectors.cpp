#include "search/in_memory_vectors.h"

#include "core/cpus.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace velmor::search {
namespace {

constexpr std::string_view kMemoryModule = "vector_memory";
// vec0 keeps its rows' ids in this table and writes it row by row on every
// insert and delete, even when the whole table is emptied.
constexpr const char* kVectorRowsTable = "unified_vec_embeddings_rowids";
constexpr std::uint8_t kUnknownSourceType = static_cast<std::uint8_t>(embeddings_v2::kAllSourceTypes.size());
// Re-read before a scan; more than this and the scan leaves it to vec0 while
// the copy catches up in the background.
constexpr std::size_t kInlineRereads = 512;
// Rows re-read per step in the background, so a waiting scan waits little.
constexpr std::size_t kCatchUpStep = 512;
// Rows scanned per call of the distance kernel.
constexpr std::size_t kScanBlock = 256;
// A part of the scan for another thread: at least this many rows (below, a
// thread's start costs more than it saves), and as many parts as the
// process has CPUs: with the products summed in integers a thread reads
// faster than one core's share of the memory bandwidth, so only every core
// together fills it.
constexpr std::size_t kRowsPerPart = 8192;
std::size_t max_parts() {
  static const std::size_t parts = std::clamp<std::size_t>(core::usable_cpus(), 1, 64);
  return parts;
}

std::uint8_t source_code(std::string_view text) {
  auto type = embeddings_v2::parse_source_type(text);
  return type ? static_cast<std::uint8_t>(*type) : kUnknownSourceType;
}

// One re-read row: present with its values, or gone.
struct Reread {
  std::int64_t id = 0;
  bool present = false;
  std::uint8_t type = 0;
  std::vector<float> vector;
};

// One byte per value at the row's own scale; `slack` is the length of what
// the bytes leave out, so |q.v - scale * q.codes| <= |q| * slack.
void code_row(const float* v, signed char* codes, float& scale, float& norm, float& slack) {
  float largest = 0.0f;
  norm = 0.0f;
  for (std::size_t i = 0; i < InMemoryVectors::kDimension; ++i) {
    largest = std::max(largest, std::fabs(v[i]));
    norm += v[i] * v[i];
  }
  scale = largest / 127.0f;
  double rest = 0.0;
  for (std::size_t i = 0; i < InMemoryVectors::kDimension; ++i) {
    const float c = scale > 0.0f ? std::nearbyint(v[i] / scale) : 0.0f;
    codes[i] = static_cast<signed char>(std::clamp(c, -127.0f, 127.0f));
    const double left = double(v[i]) - double(scale) * double(codes[i]);
    rest += left * left;
  }
  slack = static_cast<float>(std::sqrt(rest));
}

// The query in the rows' coding, once per search; `error` is the length of
// what its bytes leave out. False for a query with a value that is not a
// finite number, which no bound holds for.
bool code_query(const std::vector<float>& query, CodedQuery& out) {
  float largest = 0.0f, norm = 0.0f;
  for (float f : query) {
    if (!std::isfinite(f)) return false;
    largest = std::max(largest, std::fabs(f));
    norm += f * f;
  }
  if (!std::isfinite(norm)) return false;
  out.codes.resize(query.size());
  out.scale = largest / 127.0f;
  out.length = std::sqrt(norm);
  double rest = 0.0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float c = out.scale > 0.0f ? std::nearbyint(query[i] / out.scale) : 0.0f;
    out.codes[i] = static_cast<signed char>(std::clamp(c, -127.0f, 127.0f));
    const double left = double(query[i]) - double(out.scale) * double(out.codes[i]);
    rest += left * left;
  }
  out.norm = norm;
  out.error = static_cast<float>(std::sqrt(rest));
  return true;
}

bool decode_vector(const store::Bytes& blob, std::vector<float>& out) {
  if (blob.size() != InMemoryVectors::kDimension * sizeof(float)) return false;
  out.resize(InMemoryVectors::kDimension);
  std::memcpy(out.data(), blob.data(), blob.size());  // little-endian float32, as vec0 keeps it
  return true;
}

}  // namespace

std::shared_ptr<InMemoryVectors> InMemoryVectors::start(store::Store store, core::TaskPool& pool, FirstFill first) {
  std::shared_ptr<InMemoryVectors> self(new InMemoryVectors(store, pool));
  std::weak_ptr<InMemoryVectors> weak = self;
  self->subscription_ =
      store.pool().changes().subscribe(kVectorRowsTable, [weak](const std::vector<std::int64_t>& ids) {
        if (auto copy = weak.lock()) copy->changed(ids);
      });
  if (first == FirstFill::OnPool) pool.spawn_blocking([self] { self->fill(); });
  return self;
}

void InMemoryVectors::begin_first_fill() {
  if (first_fill_begun_.exchange(true)) return;
  // vec0 answers meanwhile.
  pool_->spawn_dedicated([self = shared_from_this()] {
    (void)core::yield_this_thread_to_others();
    self->fill();
  });
}

bool InMemoryVectors::wait_until_filled() {
  std::unique_lock lock(state_mu_);
  state_cv_.wait(lock, [&]() VELMOR_REQUIRES(state_mu_) { return state_ != State::Filling; });
  return state_ == State::Ready;
}

std::size_t InMemoryVectors::size() const {
  std::shared_lock lock(rows_mu_);
  return ids_.size();
}

InMemoryVectors::TypeRows InMemoryVectors::rows_of(embeddings_v2::SourceType type, float tolerance) const {
  const auto code = static_cast<std::uint8_t>(type);
  std::shared_lock lock(rows_mu_);
  TypeRows out;
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] != code) continue;
    ++out.count;
    if (!(std::fabs(norms_[i] - 1.0f) <= tolerance)) out.unit_length = false;
  }
  return out;
}

void InMemoryVectors::changed(const std::vector<std::int64_t>& ids) {
  {
    std::lock_guard g(state_mu_);
    pending_.insert(ids.begin(), ids.end());
  }
  schedule_catch_up();
}

void InMemoryVectors::schedule_catch_up() {
  {
    std::lock_guard g(state_mu_);
    if (catching_up_ || state_ != State::Ready || pending_.empty()) return;
    catching_up_ = true;
  }
  pool_->spawn_blocking([self = shared_from_this()] { self->catch_up(); });
}

void InMemoryVectors::fill() {
  {
    // The read below starts after this: every write announced so far is in it.
    std::lock_guard g(state_mu_);
    pending_.clear();
  }
  std::vector<float> vectors;
  std::vector<std::int64_t> ids;
  std::vector<std::uint8_t> types;
  std::size_t odd_rows = 0;
  core::Status read = [&]() -> core::Status {
    VELMOR_ASSIGN_OR_RETURN(store::PooledConnection conn, store_.acquire());
    return conn.connection().run([&](store::Database& db) {
      // Room for every row at once: no regrowth copies of the whole array.
      // Only a size hint: when the count fails the arrays grow as they read.
      (void)db.query("SELECT COUNT(*) FROM unified_vec_embeddings_rowids", {}, [&](store::Row&& row) {
        if (row.value(0).storage_class() == store::StorageClass::Integer && row.value(0).integer() > 0) {
          const auto rows = static_cast<std::size_t>(row.value(0).integer());
          vectors.reserve(rows * kDimension);
          ids.reserve(rows);
          types.reserve(rows);
        }
        return false;
      });
      std::vector<float> one;
      return db.query("SELECT embedding_id, embedding, source_type FROM unified_vec_embeddings", {},
                      [&](store::Row&& row) {
                        if (row.value(0).storage_class() != store::StorageClass::Integer ||
                            row.value(1).storage_class() != store::StorageClass::Blob ||
                            !decode_vector(row.value(1).blob(), one)) {
                          ++odd_rows;
                          return true;
                        }
                        ids.push_back(row.value(0).integer());
                        vectors.insert(vectors.end(), one.begin(), one.end());
                        const store::Value& type = row.value(2);
                        types.push_back(type.storage_class() == store::StorageClass::Text ? source_code(type.text())
                                                                                          : kUnknownSourceType);
                        return true;
                      });
    });
  }();
  // A row of another shape would make the copy answer apart from vec0.
  if (read.ok() && odd_rows > 0)
    read = core::Error(fmt::format("{} vector rows are not {} floats", odd_rows, kDimension));
  if (!read.ok()) {
    logger::write_log_entry(logger::kWarn, kMemoryModule,
                            fmt::format("Vector search stays on vec0: {}", read.error().full_message()));
    std::lock_guard g(state_mu_);
    state_ = State::Failed;
    state_cv_.notify_all();
    return;
  }
  const std::size_t rows = ids.size();
  std::vector<signed char> codes(rows * kDimension);
  std::vector<float> scales(rows), norms(rows), slack(rows);
  for (std::size_t i = 0; i < rows; ++i)
    code_row(vectors.data() + i * kDimension, codes.data() + i * kDimension, scales[i], norms[i], slack[i]);
  {
    std::unique_lock lock(rows_mu_);
    vectors_ = std::move(vectors);
    codes_ = std::move(codes);
    scales_ = std::move(scales);
    norms_ = std::move(norms);
    slack_ = std::move(slack);
    ids_ = std::move(ids);
    types_ = std::move(types);
    slots_.clear();
    slots_.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) slots_[ids_[i]] = i;
  }
  logger::debug(kMemoryModule, fmt::format("Vector copy filled: {} rows, {} kernel", rows,
                                           distance_kernel_name()));
  {
    std::lock_guard g(state_mu_);
    state_ = State::Ready;
    state_cv_.notify_all();
  }
  schedule_catch_up();
}

void InMemoryVectors::catch_up() {
  for (;;) {
    // The connection first: a scan holding one may be waiting for reread_mu_.
    std::optional<store::PooledConnection> conn;
    if (auto acquired = store_.acquire(); acquired.ok()) conn.emplace(std::move(acquired).value());
    std::unique_lock reread_guard(reread_mu_);
    const std::size_t held = size();
    std::vector<std::int64_t> ids;
    {
      std::lock_guard g(state_mu_);
      if (!conn || state_ != State::Ready || pending_.empty()) {
        catching_up_ = false;  // without a connection, the next write or scan tries again
        return;
      }
      // Most rows changed (a reset, a large import): one scan of the table
      // costs less than a lookup per row.
      if (pending_.size() > std::max<std::size_t>(20000, held / 4)) {
        state_ = State::Filling;
        catching_up_ = false;
      } else {
        for (auto it = pending_.begin(); it != pending_.end() && ids.size() < kCatchUpStep;)
          ids.push_back(*it), it = pending_.erase(it);
      }
    }
    if (ids.empty()) {
      reread_guard.unlock();  // scans meanwhile go to vec0 and need not wait
      conn.reset();           // the fill takes a connection of its own
      fill();
      return;
    }
    if (!reread(*conn, ids)) {
      std::lock_guard g(state_mu_);
      pending_.insert(ids.begin(), ids.end());
      catching_up_ = false;  // the next write or scan tries again
      return;
    }
  }
}

bool InMemoryVectors::reread(const store::Executor& db, const std::vector<std::int64_t>& ids) {
  std::vector<Reread> rows;
  rows.reserve(ids.size());
  for (std::int64_t id : ids) {
    // vec0 finds a row fast only by its id.
    auto found = db.fetch_rows("SELECT embedding, source_type FROM unified_vec_embeddings WHERE embedding_id = ?",
                               {id}, 1);
    if (!found.ok()) {
      logger::debug(kMemoryModule, fmt::format("Re-reading vector row {} failed: {}", id, found.error().message()));
      return false;
    }
    Reread r;
    r.id = id;
    if (!found->empty()) {
      const store::Row& row = found->front();
      if (row.value(0).storage_class() != store::StorageClass::Blob || !decode_vector(row.value(0).blob(), r.vector))
        return false;
      r.present = true;
      r.type = row.value(1).storage_class() == store::StorageClass::Text ? source_code(row.value(1).text())
                                                                        : kUnknownSourceType;
    }
    rows.push_back(std::move(r));
  }
  std::unique_lock lock(rows_mu_);
  for (const Reread& r : rows) {
    if (r.present) put(r.id, r.vector.data(), r.type);
    else drop(r.id);
  }
  return true;
}

void InMemoryVectors::put(std::int64_t id, const float* vector, std::uint8_t type) {
  auto it = slots_.find(id);
  std::size_t slot = 0;
  if (it != slots_.end()) {
    slot = it->second;
  } else {
    slot = ids_.size();
    slots_[id] = slot;
    ids_.push_back(id);
    types_.push_back(type);
    vectors_.resize(vectors_.size() + kDimension);
    codes_.resize(codes_.size() + kDimension);
    scales_.push_back(0.0f);
    norms_.push_back(0.0f);
    slack_.push_back(0.0f);
  }
  types_[slot] = type;
  std::copy(vector, vector + kDimension, vectors_.begin() + static_cast<std::ptrdiff_t>(slot * kDimension));
  code_row(vector, codes_.data() + slot * kDimension, scales_[slot], norms_[slot], slack_[slot]);
}

void InMemoryVectors::drop(std::int64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  const std::size_t slot = it->second;
  const std::size_t last = ids_.size() - 1;
  slots_.erase(it);
  if (slot != last) {
    // The last row takes the freed place.
    std::copy(vectors_.begin() + static_cast<std::ptrdiff_t>(last * kDimension), vectors_.end(),
              vectors_.begin() + static_cast<std::ptrdiff_t>(slot * kDimension));
    std::copy(codes_.begin() + static_cast<std::ptrdiff_t>(last * kDimension), codes_.end(),
              codes_.begin() + static_cast<std::ptrdiff_t>(slot * kDimension));
    ids_[slot] = ids_[last];
    types_[slot] = types_[last];
    scales_[slot] = scales_[last];
    norms_[slot] = norms_[last];
    slack_[slot] = slack_[last];
    slots_[ids_[slot]] = slot;
  }
  ids_.pop_back();
  types_.pop_back();
  scales_.pop_back();
  norms_.pop_back();
  slack_.pop_back();
  vectors_.resize(last * kDimension);
  codes_.resize(last * kDimension);
}

std::optional<std::vector<NearRow>> InMemoryVectors::nearest(
    const store::Executor& db, const std::vector<float>& query, std::size_t k,
    const std::optional<std::vector<embeddings_v2::SourceType>>& types) {
  CodedQuery coded;
  if (query.size() != kDimension || k == 0 || !code_query(query, coded)) return std::nullopt;
  {
    std::lock_guard reread_guard(reread_mu_);
    std::vector<std::int64_t> ids;
    {
      std::lock_guard g(state_mu_);
      if (state_ == State::Failed) {
        // The table may exist now (a schema made later, a repaired file).
        state_ = State::Filling;
        pool_->spawn_blocking([self = shared_from_this()] { self->fill(); });
        return std::nullopt;
      }
      if (state_ != State::Ready) return std::nullopt;
      if (pending_.size() > kInlineRereads) {
        if (!catching_up_) {
          catching_up_ = true;
          pool_->spawn_blocking([self = shared_from_this()] { self->catch_up(); });
        }
        return std::nullopt;
      }
      ids.assign(pending_.begin(), pending_.end());
      pending_.clear();
    }
    if (!ids.empty() && !reread(db, ids)) {
      std::lock_guard g(state_mu_);
      pending_.insert(ids.begin(), ids.end());
      return std::nullopt;
    }
  }

  std::uint32_t allowed = 0;
  if (types) {
    for (embeddings_v2::SourceType t : *types) allowed |= 1u << static_cast<unsigned>(t);
  } else {
    allowed = ~0u;  // vec0 without a filter returns rows of any type
  }

  std::shared_lock lock(rows_mu_);
  const std::size_t n = ids_.size();
  // Large copies are cut into parts scanned at once; the lock held here keeps
  // the rows still until every part is done.
  const std::size_t parts = std::clamp<std::size_t>(n / kRowsPerPart, 1, max_parts());
  const std::size_t per_part = (n + parts - 1) / parts;
  std::vector<std::vector<Candidate>> found(parts);
  std::vector<core::TaskHandle<void>> others;
  auto scan = [&](std::size_t part) VELMOR_REQUIRES_SHARED(rows_mu_) {
    found[part] = scan_rows(query.data(), coded, part * per_part, std::min(n, (part + 1) * per_part), k, allowed);
  };
  // The pool's threads scan under the lock this one holds for them.
  for (std::size_t part = 1; part < parts; ++part)
    others.push_back(pool_->spawn_blocking([&, part]() VELMOR_NO_THREAD_SAFETY_ANALYSIS { scan(part); }));
  scan(0);
  for (std::size_t part = 1; part < parts; ++part)
    if (!others[part - 1].wait().ok()) scan(part);  // the pool refused it: scanned here instead
  lock.unlock();

  std::vector<Candidate> best;
  for (auto& f : found) best.insert(best.end(), f.begin(), f.end());
  const std::size_t keep = std::min(k, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end());
  best.resize(keep);
  std::vector<NearRow> out;
  out.reserve(best.size());
  for (const auto& [d2, id] : best) out.push_back({id, std::sqrt(d2)});
  return out;
}

std::vector<InMemoryVectors::Candidate> InMemoryVectors::scan_rows(const float* query, const CodedQuery& coded,
                                                                   std::size_t begin, std::size_t end, std::size_t k,
                                                                   std::uint32_t allowed) const {
  // First pass over the bytes (a quarter of the floats' traffic): each row's
  // distance within known bounds. The k-th smallest upper bound caps the
  // true k-th distance, so a row whose lower bound lies above it cannot be
  // among the k; the second pass measures the others exactly.
  //
  // With q = qs * qc + eq and v = s * c + ev (qc, c the bytes),
  //   q.v - qs * s * (qc.c) = q.ev + eq.(s c),
  // at most |q| * slack + |eq| * (|v| + slack), and |v| <= (|v|^2 + 1) / 2.
  const float query_norm = coded.norm;
  const float query_length = coded.length;
  std::vector<float> uppers;  // a max-heap of the k smallest upper bounds
  uppers.reserve(k + 1);
  std::vector<std::pair<float, std::size_t>> lowers;  // (lower bound, row)
  std::int32_t dots[kScanBlock];
  float lower[kScanBlock], upper[kScanBlock];
  const float scale = coded.scale, error = coded.error;
  for (std::size_t start = begin; start < end; start += kScanBlock) {
    const std::size_t count = std::min(kScanBlock, end - start);
    code_dots(coded.codes.data(), codes_.data() + start * kDimension, count, kDimension, dots);
    // The bounds of the whole block first, in one loop without branches
    // that the compiler turns into vector code.
    const float* norms = norms_.data() + start;
    const float* scales = scales_.data() + start;
    const float* slack = slack_.data() + start;
    for (std::size_t j = 0; j < count; ++j) {
      const float estimate = query_norm + norms[j] - 2.0f * (scales[j] * scale) * static_cast<float>(dots[j]);
      // The codings' bound, and room for the rounding of these sums.
      const float off = 2.0f * (query_length * slack[j] + error * (0.5f * (norms[j] + 1.0f) + slack[j])) +
                        1e-4f * (query_norm + norms[j] + 1.0f);
      lower[j] = estimate - off;
      upper[j] = estimate + off;
    }
    for (std::size_t j = 0; j < count; ++j) {
      // A row whose lower bound lies above the cap cannot move it either:
      // most rows end here once the cap has settled.
      if (uppers.size() == k && !(lower[j] <= uppers.front())) continue;
      const std::size_t i = start + j;
      if (!((allowed >> types_[i]) & 1u)) continue;
      if (uppers.size() < k) {
        uppers.push_back(upper[j]);
        std::push_heap(uppers.begin(), uppers.end());
      } else if (upper[j] < uppers.front()) {
        std::pop_heap(uppers.begin(), uppers.end());
        uppers.back() = upper[j];
        std::push_heap(uppers.begin(), uppers.end());
      }
      // The cap only falls: a row above it now stays above it.
      if (uppers.size() < k || lower[j] <= uppers.front()) lowers.emplace_back(lower[j], i);
    }
  }
  const float cap = uppers.size() < k ? std::numeric_limits<float>::infinity() : uppers.front();

  // A max-heap of the best k so far: the worst of them on top.
  std::vector<Candidate> best;
  best.reserve(k + 1);
  float distance = 0.0f;
  for (const auto& [lower, i] : lowers) {
    if (lower > cap) continue;
    squared_distances(query, vectors_.data() + i * kDimension, 1, kDimension, &distance);
    if (best.size() < k) {
      best.emplace_back(distance, ids_[i]);
      std::push_heap(best.begin(), best.end());
    } else if (distance < best.front().first) {
      std::pop_heap(best.begin(), best.end());
      best.back() = {distance, ids_[i]};
      std::push_heap(best.begin(), best.end());
    }
  }
  return best;
}

}  // namespace velmor::search
