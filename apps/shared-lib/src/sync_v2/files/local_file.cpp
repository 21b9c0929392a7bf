/*
 * Builds the item stored for one local file. process_local_file reads the metadata, takes the text
 * from describe_image_file for image extensions and from extract_file_text otherwise, and puts
 * both into a LocalFileItem. Trouble with the text does not fail the item: the text stays unset
 * and the method string records the outcome. Unreadable metadata or a cancelled extraction does
 * give an error. embed_file_now is a separate step that runs one text through the embedding
 * processor.
 */
#include "sync_v2/files/local_file.h"

#include "core/text.h"
#include "embeddings/embedding_processor.h"
#include "logger/logger.h"
#include "sync_v2/files/file_types.h"
#include "sync_v2/files/files_provider.h"
#include "text_extractors_v2/extract.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

struct FileTimes {
  core::Instant created;
  core::Instant modified;
};

core::Result<std::pair<std::uint64_t, FileTimes>> file_metadata(const fs::path& path) {
  struct statx sx {};
  // With flags 0 statx follows links, so size and times are those of the target, and a link to
  // nothing gives NotFound.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return core::Error(fmt::format("{}: {}", path.string(), std::strerror(errno)),
                       errno == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::Other);
  FileTimes t;
  t.modified = core::Instant::from_unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not all file systems record a birth time; without the mask bit, created keeps its default
  // value.
  if (sx.stx_mask & STATX_BTIME) t.created = core::Instant::from_unix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return std::make_pair(static_cast<std::uint64_t>(sx.stx_size), t);
}

}  // namespace

std::string image_method_name(vision::ImageCaptioningProvider mode, bool mobilenet_valid) {
  using vision::ImageCaptioningProvider;
  switch (mode) {
    case ImageCaptioningProvider::Mobilenet:
      // Mobilenet counts under its own name only when the check held; otherwise the image is
      // labelled like mode None, "vision_basic".
      return mobilenet_valid ? "vision_mobilenet" : "vision_basic";
    case ImageCaptioningProvider::Gpt4oVision:
      return "vision_gpt4o";
    case ImageCaptioningProvider::Phi3Vision:
      return "vision_phi3";
    case ImageCaptioningProvider::None:
      break;
  }
  return "vision_basic";
}

// A path that is not valid UTF-8 gives an empty key, whereas the header and the metadata carry a
// lossy form of it.
std::string LocalFileItem::key() const {
  const std::string s = path.string();
  return core::is_valid_utf8(s) ? s : std::string();
}

std::optional<std::string> LocalFileItem::content() const {
  if (!text_excerpt || core::trim(*text_excerpt).empty()) return std::nullopt;
  // Text with this marker is withheld here, though metadata() still shows the raw excerpt.
  if (text_excerpt->find("Velmor-data: format=metadata-fallback") != std::string::npos) return std::nullopt;
  return text_excerpt;
}

nlohmann::json LocalFileItem::metadata() const {
  // Missing values are written as null, so the object has the same keys for each file.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json m = nlohmann::json::object();
  // The JSON library throws when it serializes invalid UTF-8, hence the lossy conversion.
  m["path"] = core::utf8_lossy(path.string());
  m["name"] = name;
  m["ext"] = opt(ext);
  m["size_bytes"] = size_bytes;
  m["mime"] = opt(mime);
  m["folder"] = folder;
  m["onedrive_root"] = opt(onedrive_root);
  m["hash"] = hash;
  m["text_excerpt"] = opt(text_excerpt);
  m["excerpt_method"] = excerpt_method;
  m["indexing_time_ms"] = indexing_time_ms ? nlohmann::json(*indexing_time_ms) : nlohmann::json();
  return m;
}

core::Result<FileText> extract_file_text(const fs::path& path, core::TaskPool& pool,
                                         const core::CancellationToken& cancel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return core::Error(fmt::format("File not found: {}", path.string()), core::ErrorKind::NotFound);
  auto meta = file_metadata(path);
  if (!meta.ok()) return std::move(meta).error();
  FileText out;
  const auto ext = lower_extension(path);
  if (ext) out.mime = mime_for_extension(*ext);
  // An empty file is a success without text, and the extractor is not started.
  if (meta->first == 0) {
    out.method = "empty-file";
    return out;
  }
  auto doc = text_extractors_v2::extract_document_v2(path, text_extractors_v2::ExtractionOptions{30000}, pool, cancel);
  // Cancellation is looked at only after a failure, so an extraction that finished is kept even if
  // the cancel came late.
  if (!doc.ok() && cancel.is_cancelled()) return core::cancelled_error();
  if (!doc.ok()) {
    // An extraction failure is returned as a success without text; callers recognise it by the
    // method, "error: " plus the message.
    out.method = "error: " + doc.error().message();
    return out;
  }
  out.method = doc->method;
  // Blank or metadata-only content leaves the text unset, while the method still names the
  // extractor's result.
  if (doc->content.find("format=metadata-fallback") == std::string::npos && !core::trim(doc->content).empty())
    out.text = std::move(doc->content);
  return out;
}

FileText describe_image_file(const FilesProvider& provider, const fs::path& path) {
  // Without a vision check the image goes through document extraction, which needs provider.pool
  // to be set. No cancel token is passed, so this path cannot be cut short.
  if (!provider.vision_check) {
    auto text = extract_file_text(path, *provider.pool);
    if (text.ok()) return std::move(text).value();
    return FileText{"error", std::nullopt, std::nullopt};
  }
  FileText out;
  const auto ext = lower_extension(path);
  if (ext) out.mime = mime_for_extension(*ext);
  std::optional<std::string> model;
  // An empty model name is passed on as no model at all.
  if (!provider.vision_model.empty()) model = provider.vision_model;
  auto described = vision::generate_image_description(path, provider.captioning_provider, *provider.vision_check,
                                                      provider.llm_client, model);
  if (!described.ok()) {
    logger::warn(kProviderLogModule,
                 fmt::format("Vision processing failed for {}: {}", path.string(), described.error().message()));
    out.method = "vision_error";
    return out;
  }
  out.method = image_method_name(provider.captioning_provider, *provider.vision_check);
  out.text = std::move(described).value();
  return out;
}

core::Result<LocalFileItem> process_local_file(const FilesProvider& provider, const fs::path& path,
                                               const std::string& folder, const core::CancellationToken& cancel) {
  const auto started = std::chrono::steady_clock::now();
  LocalFileItem item;
  item.path = path;
  item.name = file_name_or_unknown(path);
  item.ext = lower_extension(path);
  // Read before the text so that a missing file fails early, without any extraction.
  auto meta = file_metadata(path);
  if (!meta.ok()) return std::move(meta).error();
  item.size_bytes = meta->first;
  if (item.ext) item.mime = mime_for_extension(*item.ext);

  FileText text;
  if (item.ext && is_image_extension(*item.ext)) {
    text = describe_image_file(provider, path);
  } else {
    auto extracted = extract_file_text(path, *provider.pool, cancel);
    if (!extracted.ok() && cancel.is_cancelled()) return core::cancelled_error();
    if (extracted.ok()) {
      text = std::move(extracted).value();
    } else {
      // Other failures are logged and the item is still returned, with its metadata and the method
      // "error".
      logger::warn(kProviderLogModule,
                   fmt::format("Failed to extract {}: {}", path.string(), extracted.error().message()));
      text.method = "error";
    }
  }
  // Covers the metadata read as well as the text, on a clock that changes to the system time do
  // not affect.
  item.indexing_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  item.common.key = core::utf8_lossy(path.string());
  item.common.parent = folder;
  item.common.qualified_parent = folder;
  item.common.created_at = meta->second.created;
  item.common.modified_at = meta->second.modified;
  // hash and onedrive_root are not set here, so metadata() gives "" and null for them unless the
  // caller fills them in.
  item.folder = folder;
  item.excerpt_method = std::move(text.method);
  item.text_excerpt = std::move(text.text);
  return item;
}

core::Result<std::size_t> embed_file_now(embeddings::EmbeddingProcessor& processor, const std::string& key,
                                         const std::string& text, std::int64_t local_id,
                                         embeddings_v2::SourceType source, const core::CancellationToken& cancel) {
  embeddings::EmbeddingJob job;
  job.content_id = key;
  // The key is read as a path to get a display name, so it should be the file's path rather than
  // its content_id.
  job.name = file_name_or_unknown(fs::path(key));
  job.text = text;
  job.local_id = local_id;
  job.source_type = source;
  // Runs within this call, so the caller waits until the chunks are done or the processor reports
  // an error.
  auto r = processor.process_embedding_job(job, cancel);
  if (!r.ok()) return std::move(r).error();
  return r->chunks;
}

}  // namespace velmor::sync_v2::files
