/*
 * Carries an embedding job from text to committed index rows. A job is first prepared, which
 * chunks the text and embeds the chunks without touching the database, and then written, which
 * replaces the item's rows in one transaction. Both transaction writers take the same process-wide
 * mutex, so the slow model work stays outside it. With a time limit the job runs on the pool, and
 * an atomic state shared by worker and waiter settles whether it commits or is abandoned.
 */
#include "embeddings/embedding_processor.h"

#include "core/mutex.h"
#include "core/text.h"
#include "embeddings/embedding_generator.h"
#include "embeddings/smart_chunker.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace velmor::embeddings {

using embeddings_v2::EmbeddingError;
using embeddings_v2::source_type_name;

// Shifting the bits out makes the byte order little-endian on any host: 1.0f has the bits
// 0x3F800000 and is written as 00 00 80 3F. The result is four bytes per element, and an empty
// vector gives an empty blob.
std::vector<std::uint8_t> vector_blob(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// An empty vector gives "[]", and {0.5, 1.5} gives "[0.5,1.5]". There is no check for finite
// values here, and NaN or infinity has no JSON number form, so callers must pass finite elements.
std::string vector_json(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}", v[i]);
  }
  out += ']';
  return out;
}

// A function-local static is created on first use, safely even when several threads arrive at
// once, and does not depend on the initialisation order of other globals. Not recursive as far as
// callers may assume: do not call a chunk writer while holding it.
core::Mutex& index_write_mutex() {
  static core::Mutex mu;
  return mu;
}

namespace {

// One item's rows replaced on `tx`: its old rows deleted, one chunk, vector
// and full-text row per chunk. `own_error` is set when the failure is ours
// (already in the embeddings side's texts).
core::Status replace_item_rows(const store::Executor& tx, std::string_view content_id,
                               embeddings_v2::SourceType source, std::int64_t local_id,
                               const std::vector<EmbeddedChunk>& chunks, bool& own_error) {
  const std::string type(source_type_name(source));
  const std::string id_text(content_id);
  // Marks the error as already worded, so that the writer does not wrap it in a second database
  // error after the rollback.
  auto fail = [&](core::Error e) -> core::Status {
    own_error = true;
    return e;
  };
  auto db_error = [](const core::Error& e) {
    return EmbeddingError::database(e.full_message()).caused_by(e).to_error();
  };
  // The vector goes to vec0 as the same little-endian float32 blob the chunk
  // row keeps, so nothing is formatted or parsed as text.
  auto deleted = embeddings_v2::delete_content_index_rows(tx, content_id, type);
  if (!deleted.ok()) return fail(db_error(deleted.error()));
  // With no chunks the item ends up with its old rows deleted and no new ones.
  for (const EmbeddedChunk& c : chunks) {
    store::Bytes blob = vector_blob(c.vector);
    auto row = tx.execute(
        "INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, "
        "start_token, end_token, section_title, page_number, vector) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id_text, type, local_id, static_cast<std::int64_t>(c.chunk_index), c.text,
         static_cast<std::int64_t>(c.start_token), static_cast<std::int64_t>(c.end_token), c.section_title,
         c.page_number ? std::optional<std::int64_t>(*c.page_number) : std::nullopt, blob});
    if (!row.ok()) return fail(db_error(row.error()));
    // This id joins the three tables: it is embedding_id in the vector table and rowid in the
    // full-text table.
    const std::int64_t id = row->last_insert_rowid;
    // The chunk row is already inserted at this point, but the error leaves the transaction
    // callback, so that row and the deletes before it are undone too.
    for (float f : c.vector)
      if (!std::isfinite(f))
        return fail(EmbeddingError::storage("vec0 serialize: a vector element is not finite").to_error());
    // The blob's last use, so it is moved; the chunk row above needed its own copy.
    auto vec = tx.execute("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, ?)",
                          {id, std::move(blob), type});
    if (!vec.ok()) return fail(db_error(vec.error()));
    auto fts = tx.execute(
        "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, c.text, id_text, type, c.section_title});
    if (!fts.ok()) return fail(db_error(fts.error()));
  }
  return core::ok();
}

}  // namespace

core::Status write_content_chunks(const store::Store& store, std::string_view content_id,
                                  embeddings_v2::SourceType source, std::int64_t local_id,
                                  const std::vector<EmbeddedChunk>& chunks, const std::function<bool()>& keep_going,
                                  const std::function<void(const store::Executor&)>& on_written) {
  // The whole item is one unit on the connection's worker: no thread hop per
  // statement.
  bool own_error = false;
  // Taken before the transaction opens and held until it has ended, so writes through the two
  // writers here follow one another.
  std::lock_guard writing(index_write_mutex());
  core::Status written = store.transaction(
      [&](const store::Executor& tx) -> core::Status {
        VELMOR_TRY(replace_item_rows(tx, content_id, source, local_id, chunks, own_error));
        // Runs inside the transaction and before the last keep_going question. What it writes
        // through tx is therefore committed or rolled back with the rows, while an effect outside
        // tx would survive a rollback.
        if (on_written) on_written(tx);
        // Rolled back on this answer.
        if (keep_going && !keep_going()) {
          own_error = true;
          return EmbeddingError::cancelled().to_error();
        }
        return core::ok();
      },
      store::TransactionMode::Immediate);
  // A failure without own_error came from the store itself, such as opening or committing the
  // transaction, and gets its database wording here.
  if (!written.ok() && !own_error)
    return EmbeddingError::database(written.error().full_message()).caused_by(written.error()).to_error();
  return written;
}

// All items share one transaction, so a failure in any of them rolls back the others as well, even
// those whose on_written has already run. If an item occurs twice, the later entry deletes the
// earlier one's rows and wins. The chunks pointers must be non-null and stay valid until the call
// returns.
core::Status write_content_chunks_together(const store::Store& store, const std::vector<ChunkWrite>& items) {
  bool own_error = false;
  std::lock_guard writing(index_write_mutex());
  core::Status written = store.transaction(
      [&](const store::Executor& tx) -> core::Status {
        for (const ChunkWrite& item : items) {
          VELMOR_TRY(replace_item_rows(tx, item.content_id, item.source, item.local_id, *item.chunks, own_error));
          if (item.on_written) item.on_written(tx);
        }
        return core::ok();
      },
      store::TransactionMode::Immediate);
  if (!written.ok() && !own_error)
    return EmbeddingError::database(written.error().full_message()).caused_by(written.error()).to_error();
  return written;
}

// The store and generator are shared, but the tokenizer, pool and clock are kept as plain pointers
// and must outlive the processor.
EmbeddingProcessor::EmbeddingProcessor(std::shared_ptr<store::Store> store,
                                       std::shared_ptr<EmbeddingGenerator> generator,
                                       const text_extractors_v2::Cl100kTokenizer& tokenizer, std::uint64_t timeout_ms,
                                       JobProgressCallback progress, core::TaskPool& pool, core::Clock& clock)
    : store_(std::move(store)), generator_(std::move(generator)), tokenizer_(&tokenizer), timeout_ms_(timeout_ms),
      progress_(std::move(progress)), pool_(&pool), clock_(&clock) {}

// Cuts to whole milliseconds, so 1.9 ms counts as 1. It reads the injected clock, so t must come
// from that same clock.
std::uint64_t EmbeddingProcessor::ms_since(core::Clock::time_point t) const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - t).count());
}

// Can be called on its own, with the result written later alone or together with others. The start
// time travels in the result so that the total logged after the write covers the whole way,
// including any wait in between.
core::Result<PreparedEmbedding> EmbeddingProcessor::prepare(std::string_view content_id, std::string_view text,
                                                            embeddings_v2::SourceType source,
                                                            const core::CancellationToken& token) {
  PreparedEmbedding out;
  out.started = clock_->now();
  // Chunked on this thread, already a blocking one: a hop to another pool
  // thread per item cost more than the chunking. A throw fails the job as a
  // failed task did.
  auto chunks = [&]() -> core::Result<std::vector<Chunk>> {
    // The catch turns a throw from the chunker into an ordinary error, which is then told apart
    // below: cancellation keeps its own text, anything else becomes a model error.
    try {
      return smart_chunk(text, source, *tokenizer_);
    } catch (...) {
      return core::detail::task_exception_error(std::current_exception());
    }
  }();
  if (!chunks.ok()) {
    if (chunks.error().is(core::ErrorKind::Cancelled)) return EmbeddingError::cancelled().to_error();
    return EmbeddingError::model(chunks.error().full_message()).caused_by(chunks.error()).to_error();
  }
  out.chunk_ms = ms_since(out.started);
  const std::string id(content_id);
  if (progress_) progress_({JobProgress::Kind::Chunked, id, chunks->size(), 0, out.chunk_ms});

  const auto embed_start = clock_->now();
  auto embedded = generator_->embed_batch(*chunks, token);
  // Passed on unwrapped, because the generator already answers in the embeddings side's error
  // texts.
  if (!embedded.ok()) return std::move(embedded).error();
  out.chunks = std::move(embedded).value();
  out.embed_ms = ms_since(embed_start);
  if (progress_) progress_({JobProgress::Kind::Embedded, id, chunks->size(), out.chunks.size(), out.embed_ms});
  return out;
}

core::Result<EmbeddingJobResult> EmbeddingProcessor::write(
    std::string_view content_id, std::string_view text, embeddings_v2::SourceType source, std::int64_t local_id,
    const PreparedEmbedding& made, const std::function<bool()>& keep_going,
    const std::function<void(const store::Executor&)>& on_written) {
  const auto store_start = clock_->now();
  // Returns early on failure, so the Completed progress below is reported only for rows that are
  // committed.
  VELMOR_TRY(write_content_chunks(*store_, content_id, source, local_id, made.chunks, keep_going, on_written));
  const std::uint64_t store_ms = ms_since(store_start);
  const std::uint64_t total_ms = ms_since(made.started);
  logger::debug("embedding_processor",
                fmt::format("content={} chars chunks={} | chunk={}ms embed={}ms store={}ms total={}ms",
                            core::char_count(text), made.chunks.size(), made.chunk_ms, made.embed_ms, store_ms,
                            total_ms));
  EmbeddingJobResult result{std::string(content_id), local_id, source, made.chunks.size(), 0, total_ms};
  if (progress_) progress_({JobProgress::Kind::Completed, result.content_id, made.chunks.size(), 0, total_ms});
  // Sums the token ranges, so tokens in an overlap count once per chunk: ranges 0-450 and 400-850
  // give 900, though they span 850 tokens.
  for (const EmbeddedChunk& c : made.chunks) result.total_tokens += c.end_token - c.start_token;
  return result;
}

// The ChunkWrite entries point at the chunks inside each item's made, so items must keep them
// alive for the whole call. There is no keep_going question here; the batch commits unless an item
// or the store fails.
core::Status EmbeddingProcessor::write_together(const std::vector<StagedWrite>& items) {
  const auto store_start = clock_->now();
  std::vector<ChunkWrite> writes;
  writes.reserve(items.size());
  for (const StagedWrite& w : items)
    writes.push_back(ChunkWrite{w.content_id, w.source, w.local_id, &w.made->chunks, w.on_written});
  VELMOR_TRY(write_content_chunks_together(*store_, writes));
  // Each item's line as a lone write gives it, with its share of the commit.
  const std::uint64_t store_ms = ms_since(store_start) / std::max<std::size_t>(items.size(), 1);
  // The store time is divided evenly, so a 90 ms commit of 3 items shows 30 ms for each, while the
  // total runs from each item's own start. The divisor is at least 1, which keeps an empty batch
  // from dividing by zero.
  for (const StagedWrite& w : items) {
    logger::debug("embedding_processor",
                  fmt::format("content={} chars chunks={} | chunk={}ms embed={}ms store={}ms total={}ms",
                              core::char_count(w.text), w.made->chunks.size(), w.made->chunk_ms, w.made->embed_ms,
                              store_ms, ms_since(w.made->started)));
    if (progress_)
      progress_({JobProgress::Kind::Completed, std::string(w.content_id), w.made->chunks.size(), 0,
                 ms_since(w.made->started)});
  }
  return core::ok();
}

core::Result<EmbeddingJobResult> EmbeddingProcessor::run(const EmbeddingJob& job, const core::CancellationToken& token,
                                                         const std::function<bool()>& keep_going) {
  // A job without text is treated as empty text. The view points into the job's string, so the job
  // must live until run returns.
  const std::string_view text = job.text ? std::string_view(*job.text) : std::string_view();
  VELMOR_ASSIGN_OR_RETURN(PreparedEmbedding made, prepare(job.content_id, text, job.source_type, token));
  return write(job.content_id, text, job.source_type, job.local_id, made, keep_going, job.on_written);
}

core::Result<EmbeddingJobResult> EmbeddingProcessor::process_embedding_job(const EmbeddingJob& job,
                                                                           const core::CancellationToken& token) {
  // Zero means no limit: the job runs on the calling thread, and the empty keep_going lets the
  // commit go ahead unasked.
  if (timeout_ms_ == 0) return run(job, token, {});
  // Running, then either Committing (the worker got there first and the
  // waiter lets the commit finish) or Abandoned (the limit passed first and
  // the worker rolls back).
  enum State : int { Running, Committing, Abandoned };
  // Shared ownership, because after a timeout this call returns while the worker may still be
  // running and will read the state later.
  auto state = std::make_shared<std::atomic<int>>(Running);
  // A token of the worker's own, so that reaching the limit can cancel it without cancelling the
  // caller's token.
  auto work_token = token.child();
  // The job is copied for the same reason, since the caller's may be gone by then. Only the plain
  // this pointer is captured, so the processor must outlive its workers.
  auto handle = pool_->spawn_blocking([this, job, work_token, state]() -> core::Result<EmbeddingJobResult> {
    return run(job, work_token, [state] {
      int expected = Running;
      // Asked after the rows are written and just before the commit. Only one side can move the
      // state away from Running: if this exchange succeeds the rows are committed, and if the
      // waiter was first it fails and the transaction rolls back.
      return state->compare_exchange_strong(expected, Committing);
    });
  });
  const auto deadline = clock_->deadline_after(std::chrono::milliseconds(timeout_ms_));
  auto result = handle.wait(core::CancellationToken::none(), deadline);
  // The job's own errors are never of kind Timeout: this one is the limit.
  if (result.ok() || !result.error().is(core::ErrorKind::Timeout)) return result;
  int expected = Running;
  // With a limit of 30000 ms and a worker still embedding at that moment, this exchange succeeds
  // and the job is reported as timed out. The cancel then lets the worker stop at its next token
  // check; if it is already past those, keep_going still refuses the commit.
  if (state->compare_exchange_strong(expected, Abandoned)) {
    work_token.cancel();
    return EmbeddingError::timeout(job.content_id).to_error();
  }
  // Already committing: its outcome is the job's.
  return handle.wait();
}

}  // namespace velmor::embeddings
