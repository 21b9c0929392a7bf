#pragma once
// Turns one content item into rows of the unified tables: chunk its text by
// source, embed the chunks with the local model, then replace the item's
// rows in one transaction, so a failure, a time-out or a cancel leaves the
// previous rows searchable.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "embeddings/chunk.h"
#include "embeddings_v2/source_type.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::store {
class Executor;
class Store;
}
namespace velmor::text_extractors_v2 {
class Cl100kTokenizer;
}

namespace velmor::embeddings {

class EmbeddingGenerator;

struct EmbeddingJob {
  std::string content_id;
  std::string name;
  std::optional<std::string> text;  // absent counts as empty
  std::int64_t local_id = 0;
  embeddings_v2::SourceType source_type = embeddings_v2::SourceType::LocalFile;
  // Runs in the transaction that writes the item's rows, before its commit:
  // a write that commits or rolls back with them (the item's embedded flag).
  std::function<void(const store::Executor&)> on_written;
};

struct EmbeddingJobResult {
  std::string content_id;
  std::int64_t local_id = 0;
  embeddings_v2::SourceType source_type = embeddings_v2::SourceType::LocalFile;
  std::size_t chunks = 0;
  std::size_t total_tokens = 0;
  std::uint64_t total_ms = 0;
};

struct JobProgress {
  enum class Kind { Chunked, Embedded, Completed } kind;
  std::string content_id;
  std::size_t chunks = 0;
  std::size_t embedded = 0;  // Embedded only
  std::uint64_t ms = 0;
};
using JobProgressCallback = std::function<void(const JobProgress&)>;

// The chunk writer: replaces every row of one item in the three unified
// tables with one chunk, vector and full-text row per chunk (the full-text
// row's rowid is the chunk's id), all in one immediate transaction.
// `on_written`, when given, runs after the rows in the same transaction;
// `keep_going`, when given, is asked before the commit; false rolls back.
// Errors are the embeddings side's texts ("Database error: {}", "Storage
// error: vec0 serialize: {}").
core::Status write_content_chunks(const store::Store& store, std::string_view content_id,
                                  embeddings_v2::SourceType source, std::int64_t local_id,
                                  const std::vector<EmbeddedChunk>& chunks,
                                  const std::function<bool()>& keep_going = {},
                                  const std::function<void(const store::Executor&)>& on_written = {});

// One item of write_content_chunks_together.
struct ChunkWrite {
  std::string_view content_id;
  embeddings_v2::SourceType source = embeddings_v2::SourceType::LocalFile;
  std::int64_t local_id = 0;
  const std::vector<EmbeddedChunk>* chunks = nullptr;
  std::function<void(const store::Executor&)> on_written;
};

// Several items' rows replaced as write_content_chunks replaces one, each
// item's `on_written` after its rows, all in one immediate transaction: one
// commit for the lot. A failure rolls every item back; the caller may then
// write them one by one.
core::Status write_content_chunks_together(const store::Store& store, const std::vector<ChunkWrite>& items);

// Held by write_content_chunks around its transaction; the program's other
// writers of an item's embedding state take it too. Writers in this process
// then wait for each other here, woken as soon as the lock is free, instead
// of in SQLite's busy handler, which sleeps 1 to 100 ms between tries.
core::Mutex& index_write_mutex();

// A vector as the 384 little-endian floats of the chunk row's blob.
std::vector<std::uint8_t> vector_blob(const std::vector<float>& v);
// A vector as vec0's JSON text, each float in its shortest form.
std::string vector_json(const std::vector<float>& v);

// One item chunked and embedded, ready to be written.
struct PreparedEmbedding {
  std::vector<EmbeddedChunk> chunks;
  core::Clock::time_point started{};
  std::uint64_t chunk_ms = 0;
  std::uint64_t embed_ms = 0;
};

// One prepared item for EmbeddingProcessor::write_together.
struct StagedWrite {
  std::string_view content_id;
  std::string_view text;
  embeddings_v2::SourceType source = embeddings_v2::SourceType::LocalFile;
  std::int64_t local_id = 0;
  const PreparedEmbedding* made = nullptr;
  std::function<void(const store::Executor&)> on_written;
};

class EmbeddingProcessor {
 public:
  // `timeout_ms` 0: no limit.
  EmbeddingProcessor(std::shared_ptr<store::Store> store, std::shared_ptr<EmbeddingGenerator> generator,
                     const text_extractors_v2::Cl100kTokenizer& tokenizer, std::uint64_t timeout_ms,
                     JobProgressCallback progress = {}, core::TaskPool& pool = core::default_task_pool(),
                     core::Clock& clock = core::system_clock());

  core::Result<EmbeddingJobResult> process_embedding_job(const EmbeddingJob& job,
                                                         const core::CancellationToken& token);

  // The job's two halves with no time limit, for callers that write one item
  // while the next is embedded: chunk and embed `text`, then replace the
  // item's rows with the result (`keep_going` as for write_content_chunks).
  core::Result<PreparedEmbedding> prepare(std::string_view content_id, std::string_view text,
                                          embeddings_v2::SourceType source, const core::CancellationToken& token);
  core::Result<EmbeddingJobResult> write(std::string_view content_id, std::string_view text,
                                         embeddings_v2::SourceType source, std::int64_t local_id,
                                         const PreparedEmbedding& made, const std::function<bool()>& keep_going,
                                         const std::function<void(const store::Executor&)>& on_written);
  // Several prepared items written as write() writes one, in one
  // transaction (write_content_chunks_together); all or none.
  core::Status write_together(const std::vector<StagedWrite>& items);

 private:
  core::Result<EmbeddingJobResult> run(const EmbeddingJob& job, const core::CancellationToken& token,
                                       const std::function<bool()>& keep_going);
  std::uint64_t ms_since(core::Clock::time_point t) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<EmbeddingGenerator> generator_;
  const text_extractors_v2::Cl100kTokenizer* tokenizer_;
  std::uint64_t timeout_ms_;
  JobProgressCallback progress_;
  core::TaskPool* pool_;
  core::Clock* clock_;
};

}  // namespace velmor::embeddings
