#pragma once
// One local file as the files storage writes it: its metadata, its text
// (documents extracted, images described) and the item that carries both.

#include "core/cancellation.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "core/time.h"
#include "pipeline/sync_item.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::embeddings {
class EmbeddingProcessor;
}

namespace velmor::sync_v2::files {

class FilesProvider;

class LocalFileItem final : public pipeline::SyncItem {
 public:
  pipeline::ItemHeader common;
  std::optional<std::uint64_t> indexing_time_ms;
  std::filesystem::path path;
  std::string name;
  std::string folder;
  std::string hash;
  std::string excerpt_method;
  std::optional<std::string> ext;
  std::optional<std::string> mime;
  std::optional<std::string> onedrive_root;
  std::optional<std::string> text_excerpt;
  std::uint64_t size_bytes = 0;

  std::string key() const override;
  embeddings_v2::SourceType source_type() const override { return embeddings_v2::SourceType::LocalFile; }
  // The text, unless it is missing, blank or the extractor's metadata-only form.
  std::optional<std::string> content() const override;
  const pipeline::ItemHeader& header() const override { return common; }
  nlohmann::json metadata() const override;
  std::string title() const override { return name; }
  std::string content_id() const override { return "file:" + key(); }
};

struct FileText {
  std::string method;
  std::optional<std::string> text;
  std::optional<std::string> mime;
};

// A file's text through the document extraction. Fails only when nothing is
// at the path or its metadata cannot be read, or when `cancel` ends the wait.
core::Result<FileText> extract_file_text(const std::filesystem::path& path, core::TaskPool& pool = core::default_task_pool(),
                                         const core::CancellationToken& cancel = core::CancellationToken::none());

// An image's description in the provider's captioning mode.
FileText describe_image_file(const FilesProvider& provider, const std::filesystem::path& path);

// The item of one file; fails only when its metadata cannot be read or the
// run was cancelled during its extraction.
core::Result<LocalFileItem> process_local_file(const FilesProvider& provider, const std::filesystem::path& path,
                                               const std::string& folder,
                                               const core::CancellationToken& cancel = core::CancellationToken::none());

// Embeds one stored text at once, outside the queue; answers the chunk count.
core::Result<std::size_t> embed_file_now(embeddings::EmbeddingProcessor& processor, const std::string& key,
                                         const std::string& text, std::int64_t local_id,
                                         embeddings_v2::SourceType source = embeddings_v2::SourceType::LocalFile,
                                         const core::CancellationToken& cancel = core::CancellationToken::none());

}  // namespace velmor::sync_v2::files
