/*
 * Turns files on disk into stored rows with embeddings, either one known file again or a list of
 * given paths. Both routes build a provider from a copy of the current settings, extract the file
 * and upsert it, and the upsert's outcome decides whether its content is embedded and under which
 * key and row id. Regeneration returns the first failure to extract, store or embed, whereas
 * indexing a list logs it and goes on with the next file. The full-text rows are rebuilt once,
 * after the last row change, so that they take in everything the call wrote.
 */
#include "sync_v2/files/file_operations.h"

#include "core/text.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/embedding_error.h"
#include "embeddings_v2/unified_index.h"
#include "logger/logger.h"
#include "pipeline/worker_count.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/file_types.h"
#include "sync_v2/files/local_file.h"
#include "vision/models_dir.h"

#include <fmt/format.h>

#include <algorithm>

#include <sys/stat.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOperationsModule = "file_operations";
constexpr std::string_view kIndexingModule = "indexing";

// Failures of the content itself are recorded on the row; the others leave
// it to be retried.
bool is_content_failure(const core::Error& error) {
  using Kind = embeddings_v2::EmbeddingError::Kind;
  const auto* embedding = error.payload<embeddings_v2::EmbeddingError>();
  // An error that does not come from the embedding code says nothing about the content, so the row
  // stays open for another attempt.
  if (!embedding) return false;
  switch (embedding->kind()) {
    case Kind::Model:
    case Kind::Chunking:
    case Kind::ContentNotFound:
    case Kind::EmptyContent:
    case Kind::InvalidDimension: return true;
    // A kind not listed above, including one added later, is treated as passing and leads to a
    // retry.
    default: return false;
  }
}

// A bare file name has no parent and gives an empty text. Paths may hold bytes that are not valid
// UTF-8, hence the lossy conversion.
std::string parent_text(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return core::utf8_lossy(parent.string());
}

// Marks a failed embedding so the row is retried or shows the error. The
// embedding's own failure is what the caller reports; a failed mark is logged.
void mark_failed_embedding(pipeline::ItemStorage& storage, const store::Store& db, std::int64_t id,
                           const core::Error& error) {
  // Content that failed once would fail again in the same way, so its message is kept on the row.
  // For other failures both flags are set back, which leaves the row waiting for an embedding.
  if (is_content_failure(error)) {
    logger::warn_unless_ok(kOperationsModule, storage.mark_embedding_error(id, error.message()),
                           fmt::format("mark the embedding error of file {}", id));
  } else {
    logger::warn_unless_ok(kOperationsModule,
                           db.execute("UPDATE files SET has_embeddings = 0, needs_embedding = 1 WHERE id = ?", {id}),
                           fmt::format("mark file {} for a new embedding", id));
  }
}

// The full-text rows follow the files table again; a failed rebuild leaves the
// old rows until the next one.
void rebuild_files_fts(const store::Store& db) {
  // This is FTS5's special insert: the column named after the table takes a command, and 'rebuild'
  // discards the index and builds it anew from the content table. The cost grows with the whole
  // table, so call it once per operation and not once per file.
  logger::warn_unless_ok(kOperationsModule, db.execute("INSERT INTO files_fts(files_fts) VALUES('rebuild')"),
                         "rebuild the files full-text rows");
}

}  // namespace

vision::ImageCaptioningProvider captioning_from(config::ImageCaptioningProvider p) {
  // There is no default case, so the compiler can warn when a provider is added to the settings
  // but not here. A value outside the enum falls through to none.
  switch (p) {
    case config::ImageCaptioningProvider::Mobilenet:
      return vision::ImageCaptioningProvider::Mobilenet;
    case config::ImageCaptioningProvider::Gpt4oVision:
      return vision::ImageCaptioningProvider::Gpt4oVision;
    case config::ImageCaptioningProvider::Phi3Vision:
      return vision::ImageCaptioningProvider::Phi3Vision;
    case config::ImageCaptioningProvider::None:
      break;
  }
  return vision::ImageCaptioningProvider::None;
}

// The constructor takes only the store and the pending state; everything else is set field by
// field here, so a new setting that the provider needs must be added to this list too.
std::shared_ptr<FilesProvider> files_provider_for(const config::AppConfig& c, const FileOperationDeps& deps) {
  auto provider = std::make_shared<FilesProvider>(deps.store, deps.pending);
  provider->folders = c.folders;
  provider->ignored_entries = c.ignored_extensions;
  provider->max_file_size_mb = c.max_file_size_mb;
  provider->include_hidden_files = c.include_hidden_files;
  provider->worker_count = pipeline::worker_thread_count(c.background_priority);
  provider->pool = deps.pool;
  // The caller may supply its own check; without one, the vision backend is probed and logged each
  // time a provider is built.
  provider->vision_check = deps.vision_check ? deps.vision_check() : vision::log_vision_backend();
  provider->llm_client = deps.vision_client;
  provider->vision_model = c.advanced.api_endpoints.azure_model;
  // The user's "none" stays none: images get the local description.
  provider->captioning_provider = captioning_from(c.rag.image_captioning_provider);
  return provider;
}

std::shared_ptr<FilesProvider> build_files_provider(const FileOperationDeps& deps) {
  config::AppConfig copy;
  // Only the copy is made inside the callback. Building the provider, with its vision check, then
  // runs outside it on settings that no longer change.
  deps.config->read([&](const config::AppConfig& c) { copy = c; });
  return files_provider_for(copy, deps);
}

// Prefers the configured folder that owns the path. If none does, "/data/docs/a.txt" is filed
// under its own directory, "/data/docs".
std::string folder_for_file(const FilesProvider& provider, const std::string& path) {
  if (auto owner = owning_folder(provider.folders, path)) return *owner;
  return parent_text(path);
}

// The checks come first: the row must exist, the file must be on disk and the processing parts
// must be available before extraction starts. An extraction failure returns before the upsert, so
// the stored content is not replaced by an empty result.
core::Result<nlohmann::ordered_json> regenerate_file_embeddings(const FileOperationDeps& deps,
                                                                const std::string& file_path) {
  logger::write_log_entry(logger::kInfo, kOperationsModule, "Starting embedding regeneration",
                          nlohmann::json{{"path", file_path}});
  // The path is compared as exact text, so it must be spelled as it was when the file was stored.
  auto found = deps.store->fetch_rows("SELECT id FROM files WHERE path = ?", {file_path}, 1);
  if (!found.ok()) return found.error().outermost().prefixed("Database error");
  if (found->empty()) return core::Error("File not found in database");
  const std::int64_t file_id = found->front().value(0).integer();

  struct stat st {};
  // Any failure of `stat`, a denied permission included, is reported as a missing file.
  if (::stat(file_path.c_str(), &st) != 0) return core::Error("File does not exist on disk");

  auto parts = deps.parts();
  if (!parts.ok()) return std::move(parts).error();
  const auto provider = build_files_provider(deps);
  const std::string folder = folder_for_file(*provider, file_path);

  auto item = process_local_file(*provider, file_path, folder);
  if (!item.ok()) return item.error().outermost().prefixed("Failed to extract content from file");
  const auto text = item->content();
  logger::debug(kOperationsModule, fmt::format("Extracted file: method={}, has_content={}, content_len={}",
                                               item->excerpt_method, item->text_excerpt.has_value(),
                                               item->text_excerpt ? item->text_excerpt->size() : 0));

  // The factory itself may be unset, or may return nothing; both cases end in the same error
  // below.
  auto storage = parts->file_storage ? parts->file_storage() : nullptr;
  if (!storage) return core::Error("FileStorage not registered");
  auto stored = storage->upsert(*item);
  if (!stored.ok()) {
    logger::error(kOperationsModule, "Store failed: " + stored.error().message());
    return stored.error().prefixed("Failed to store file");
  }
  const pipeline::UpsertOutcome& outcome = *stored;

  std::size_t chunks = 0;
  // Both conditions matter: the flag says the row wants an embedding, and the content is optional,
  // so it must be present before it is dereferenced.
  if (outcome.needs_embedding && outcome.content) {
    // The processor replaces the old chunks in its own transaction, so a
    // failure here keeps the ones there were.
    auto embedded = embed_file_now(*parts->processor, outcome.key, *outcome.content, outcome.local_id);
    if (!embedded.ok()) {
      // The upsert has already gone through at this point, so the row is marked before returning;
      // otherwise it would not show that its embedding is missing.
      mark_failed_embedding(*storage, *deps.store, outcome.local_id, embedded.error());
      return embedded.error().outermost().prefixed("Failed to generate embeddings");
    }
    // Unlike in `index_files`, a failed mark is an error here: the chunks are written, but the
    // caller must not be told of success while the row is not flagged as complete.
    if (auto marked = storage->mark_embedded_by_id(outcome.local_id); !marked.ok())
      return marked.error().prefixed("Failed to mark embeddings complete");
    chunks = *embedded;
  } else {
    logger::warn_unless_ok(kOperationsModule,
                           embeddings_v2::delete_content_index_rows(*deps.store, outcome.key, "LocalFile"),
                           "delete the index rows of " + file_path);
  }
  rebuild_files_fts(*deps.store);
  logger::write_log_entry(logger::kInfo, kOperationsModule, "Successfully re-extracted and regenerated embeddings",
                          nlohmann::json{{"path", file_path}, {"chunks", chunks}});
  // Emitted after the rebuild, so a listener that searches again on this event is not ahead of the
  // attempt to refresh the full-text rows.
  deps.events->emit("file-embeddings-updated", nlohmann::json{{"file_path", file_path}, {"file_id", file_id}});
  // The ordered type keeps the keys in the order they are set here.
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["chunks_generated"] = chunks;
  answer["message"] = fmt::format("Archivo re-extraído y {} chunks generados exitosamente", chunks);
  answer["reextracted"] = true;
  return answer;
}

// Returns how many files were stored, not how many were embedded. Of 5 paths with one missing on
// disk and one whose embedding fails, 4 are counted. An empty list still leads to the completion
// event, with zero counts.
core::Result<std::uint64_t> index_files(const FileOperationDeps& deps, const std::vector<std::string>& file_paths) {
  const std::size_t total = file_paths.size();
  logger::info(kIndexingModule, fmt::format("Starting indexing of {} individual files", total));
  auto parts = deps.parts();
  if (!parts.ok()) return std::move(parts).error();
  // One provider serves the whole run, so settings changed meanwhile do not apply until the next
  // call.
  const auto provider = build_files_provider(deps);

  std::vector<std::string> indexed;
  std::size_t position = 0;
  for (const std::string& path : file_paths) {
    // Counted before the checks, so skipped paths use up a position: with the second of three
    // paths missing, the events report 1 and then 3 of 3.
    ++position;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      logger::info(kIndexingModule, "File does not exist, skipping: " + path);
      continue;
    }
    // `stat` follows symbolic links, so a link to a regular file passes, while directories, pipes
    // and devices are left out.
    if (!S_ISREG(st.st_mode)) {
      logger::info(kIndexingModule, "Path is not a file, skipping: " + path);
      continue;
    }
    deps.events->emit("file-indexing-progress", nlohmann::json{{"current", position},
                                                               {"total", total},
                                                               {"file_name", file_name_or_unknown(path)},
                                                               {"file_path", path}});
    auto item = process_local_file(*provider, path, folder_for_file(*provider, path));
    if (!item.ok()) {
      logger::info(kIndexingModule, "Failed to extract file, skipping: " + path);
      continue;
    }
    auto storage = parts->file_storage ? parts->file_storage() : nullptr;
    // Ends the run instead of skipping, because without a storage the following files could not be
    // stored either.
    if (!storage) return core::Error("FileStorage not registered");
    auto stored = storage->upsert(*item);
    if (!stored.ok()) {
      logger::info(kIndexingModule, fmt::format("Failed to store file {}: {}", path, stored.error().message()));
      continue;
    }
    const pipeline::UpsertOutcome& outcome = *stored;
    logger::info(kIndexingModule, fmt::format("Stored file: {} (id: {})", path, outcome.local_id));
    if (outcome.needs_embedding && outcome.content) {
      auto embedded = embed_file_now(*parts->processor, outcome.key, *outcome.content, outcome.local_id);
      if (embedded.ok()) {
        // The embeddings already exist, so a mark that fails is only logged and the file still
        // counts as indexed.
        logger::warn_unless_ok(kIndexingModule, storage->mark_embedded_by_id(outcome.local_id),
                               "mark the embeddings of " + path + " complete");
        logger::info(kIndexingModule, "Generated embeddings for file: " + path);
      } else {
        // The failure stays with the row, and the file goes on to the indexed list because its
        // content was stored.
        mark_failed_embedding(*storage, *deps.store, outcome.local_id, embedded.error());
        logger::warn(kIndexingModule, fmt::format("Embedding failed for {}: {}", path, embedded.error().message()));
      }
    }
    indexed.push_back(path);
  }

  rebuild_files_fts(*deps.store);
  if (!indexed.empty()) {
    // Each path is added only if absent, and the list is searched again for every one, so a path
    // given twice in the same call is also entered once. The save takes the `c` being edited, so
    // it writes the list with the new paths in it.
    deps.config->write([&](config::AppConfig& c) {
      for (const std::string& p : indexed)
        if (std::find(c.individual_files.begin(), c.individual_files.end(), p) == c.individual_files.end())
          c.individual_files.push_back(p);
      auto saved = deps.config->save(c);
      if (!saved.ok())
        logger::info(kIndexingModule, "Failed to save config with individual files: " + saved.error().message());
      else
        logger::info(kIndexingModule, fmt::format("Saved {} individual files to config", indexed.size()));
    });
  }
  deps.events->emit("files-indexing-completed",
                    nlohmann::json{{"indexed_count", indexed.size()}, {"total_files", total}});
  logger::info(kIndexingModule, fmt::format("Completed indexing {} of {} files", indexed.size(), total));
  return static_cast<std::uint64_t>(indexed.size());
}

}  // namespace velmor::sync_v2::files
