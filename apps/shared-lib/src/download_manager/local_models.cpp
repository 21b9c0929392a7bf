/*
 * Fetches, removes and lists the optional local components: the embedding model, the image model,
 * the PDF library and a captioning model that is only listed. The three download methods that
 * return a DownloadStatus first ask whether the component is already usable, then create a task,
 * hand its cancel token and a progress callback to the transfer, and finish the task as completed
 * or failed. Embedding and image files go through DownloadManager, while download_pdfium_library
 * and ensure_mobilenet_model stream over HttpClient and handle their own files. sources_ is called
 * anew by each operation that needs it, so addresses and digests are read at that moment and not
 * at construction.
 */
#include "download_manager/local_models.h"

#include "core/http_client.h"
#include "core/paths.h"
#include "core/text.h"
#include "logger/logger.h"
#include "task_manager/task_manager.h"
#include "vision/models_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace velmor::download_manager {

namespace {

using task_manager::TaskProgress;
using task_manager::TaskStatus;
using task_manager::TaskType;

// Log labels: the first marks the methods that work on whole components, the second the
// file-by-file embedding download and the removal of its cache.
constexpr std::string_view kLocalModelsModule = "model_download";
constexpr std::string_view kFastembedModule = "fastembed_downloader";
// The name is fixed and the file is opened with truncation, so a leftover from an interrupted run
// is overwritten.
constexpr std::string_view kPdfTempFile = "pdfium_temp.tgz";

// Carries "no path" through as "no string", which model_info_json and download_status_json then
// write as null.
std::optional<std::string> display(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// Drops the error on purpose of its callers: for them an unresolved directory just means "not
// cached" or "no location". download_fastembed_model asks for the directory itself because it has
// to report the error.
std::optional<std::filesystem::path> cache_dir_or_none() {
  auto dir = embeddings::fastembed_cache_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir;
}

// Builds the path without looking at the disk, so callers ask mobilenet_model_valid() before they
// present it as a location.
std::optional<std::filesystem::path> mobilenet_path_or_none() {
  auto dir = vision::get_models_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir / std::string(vision::kMobilenetFile);
}

// A total of 0 stands for an unknown length and gives 0 instead of a division by zero; 5 of 20
// gives 25. The result is not capped, so a current above the total goes past 100.
float percent(std::uint64_t current, std::uint64_t total) {
  return total > 0 ? static_cast<float>(double(current) / double(total) * 100.0) : 0.0f;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output. A missing location still gets its key, with null as the value.
nlohmann::ordered_json download_status_json(const DownloadStatus& s) {
  nlohmann::ordered_json j;
  j["success"] = s.success;
  j["message"] = s.message;
  j["location"] = s.location ? nlohmann::ordered_json(*s.location) : nullptr;
  return j;
}

// Follows the same rule as download_status_json: keys come out in assignment order and location is
// null when absent.
nlohmann::ordered_json model_info_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["variant"] = m.variant;
  j["size_mb"] = m.size_mb;
  j["installed"] = m.installed;
  j["location"] = m.location ? nlohmann::ordered_json(*m.location) : nullptr;
  j["description"] = m.description;
  j["downloadable"] = m.downloadable;
  return j;
}

// Stores the callbacks without calling them. tasks must not be null, because the download methods
// dereference it unchecked, and sources must hold a callable; the two functions in pdf may be
// empty and are tested before use.
LocalModels::LocalModels(std::shared_ptr<task_manager::TaskManager> tasks, std::function<LocalModelSources()> sources,
                         PdfLibrary pdf, DownloadOptions download_options)
    : tasks_(std::move(tasks)), sources_(std::move(sources)), pdf_(std::move(pdf)),
      download_options_(download_options) {}

// The answer is for the repository and file list configured right now, so a change of either
// setting can turn a cached model into an uncached one.
bool LocalModels::embedding_model_cached() const {
  auto dir = cache_dir_or_none();
  if (!dir) return false;
  LocalModelSources src = sources_();
  return embeddings::embedding_model_cached(*dir, src.repo_id, src.model_files);
}

// Fills the snapshot folder one file at a time and stops at the first failure, leaving refs/main
// untouched and the finished files in place for the next attempt. It returns the cache root, not
// the snapshot folder. It registers no task; that is done by download_fastembed.
core::Result<std::filesystem::path> LocalModels::download_fastembed_model(const FileProgress& progress,
                                                                          const core::CancellationToken& cancel) {
  LocalModelSources src = sources_();
  logger::info(kFastembedModule, fmt::format("Downloading FastEmbed model: {} (rev: {})", src.repo_id, src.revision));
  auto cache = embeddings::fastembed_cache_dir();
  if (!cache.ok()) return std::move(cache).error();
  std::error_code ec;
  core::create_private_dirs(*cache, ec);
  if (ec) return core::Error(ec.message(), core::ErrorKind::Io).context("Failed to create fastembed cache directory");
  logger::debug(kFastembedModule, fmt::format("Using cache directory: {}", cache->string()));
  // A revision is one path segment of the snapshot folder.
  if (src.revision.empty() || src.revision.find('/') != std::string::npos || src.revision == "." ||
      src.revision == "..")
    return core::Error(fmt::format("Invalid model revision: {}", src.revision), core::ErrorKind::InvalidInput);
  // The snapshot path and the download addresses are both built from the revision, so the check
  // above has to come first: a value such as ".." would otherwise leave the snapshot folder.
  embeddings::HubLayout layout = embeddings::hub_layout(*cache, src.repo_id);
  const std::filesystem::path snapshot = layout.snapshot(src.revision);

  DownloadManager manager(download_options_);
  const std::size_t count = src.model_files.size();
  for (std::size_t i = 0; i < count; ++i) {
    const embeddings::ModelFile& file = src.model_files[i];
    // Progress and log lines count files from 1, the index from 0.
    const std::size_t number = i + 1;
    logger::debug(kFastembedModule,
                  fmt::format("Downloading file {} of {}: {} ({} bytes)", number, count, file.name, file.size));
    // A file name may contain folders, as in "onnx/model.onnx", so the parent directory is created
    // per file and not once for the snapshot.
    const std::filesystem::path target = snapshot / file.name;
    core::create_private_dirs(target.parent_path(), ec);
    if (ec)
      return core::Error(ec.message(), core::ErrorKind::Io).context(fmt::format("Failed to create directory for {}", file.name));
    // Files of the right length from an earlier run are kept, so a retry fetches only what is
    // missing. A missing file sets ec, which is why ec is tested before the size is compared.
    auto existing = std::filesystem::file_size(target, ec);
    if (!ec && existing == file.size) {
      logger::debug(kFastembedModule, fmt::format("File already exists with correct size, skipping: {}", file.name));
      // Reports the skipped file as complete, so that a listener sees every file number even when
      // nothing is transferred.
      if (progress) progress(number, file.size, file.size, file.name);
      continue;
    }
    // With repository "org/name", revision "main" and file "config.json" the address is the base
    // followed by "/org/name/resolve/main/config.json". The base must not end in a slash, since
    // one is added here.
    DownloadRequest request = DownloadRequest::make(
        fmt::format("{}/{}/resolve/{}/{}", src.hub_base_url, src.repo_id, src.revision, file.name), target);
    request.expected_size = file.size;
    // The digest is optional per file; an empty one is left out of the request instead of being
    // passed on as an expected value.
    if (!file.sha256.empty()) request.expected_sha256 = file.sha256;
    auto done = manager.download(
        request,
        [&](const TransferProgress& p) {
          if (progress) progress(number, p.bytes_downloaded, p.total_bytes, file.name);
        },
        cancel);
    // A transfer that reports success must still match the listed size to the byte. On a mismatch
    // the file is removed and done becomes an error, so the single check below handles both kinds
    // of failure.
    if (done.ok() && done->bytes_downloaded != file.size) {
      std::filesystem::remove(target, ec);
      done = core::Error(fmt::format("Downloaded {} bytes, expected exactly {}", done->bytes_downloaded, file.size));
    }
    if (!done.ok()) return std::move(done).error().context(fmt::format("Failed to download {}", file.name));
    logger::debug(kFastembedModule, fmt::format("Successfully downloaded: {}", file.name));
  }
  // refs/main last: the runner only follows a complete snapshot.
  core::create_private_dirs(layout.refs_main().parent_path(), ec);
  // The result of creating the directory is not tested separately: without the directory this open
  // fails and the check after close() reports it.
  std::ofstream ref(layout.refs_main(), std::ios::trunc);
  ref << src.revision;
  // Closing flushes the buffer, so testing the stream afterwards also catches a write that fails
  // only at that point.
  ref.close();
  if (!ref) return core::Error(layout.refs_main().string(), core::ErrorKind::Io).context("Failed to write refs/main");
  logger::info(kFastembedModule, "All FastEmbed model files downloaded successfully");
  return *cache;
}

// Wraps download_fastembed_model in a task. A model that is already cached returns success before
// a task is created, so such a call leaves no entry in the task list.
core::Result<DownloadStatus> LocalModels::download_fastembed() {
  logger::info(kLocalModelsModule, "Starting FastEmbed installation");
  if (embedding_model_cached()) {
    logger::info(kLocalModelsModule, "FastEmbed already installed");
    return DownloadStatus{true, std::string(kAlreadyInstalled), display(cache_dir_or_none())};
  }
  const std::string id = tasks_->create_task(TaskType::DownloadFile, "Downloading FastEmbed model", true);
  logger::info(kLocalModelsModule, "Fetching the model files from the configured model hub");
  // The total is needed only for the progress label: file 2 of 5 appears as "[2/5] config.json".
  // The percentage beside it belongs to the current file and starts again with each one.
  const std::size_t count = sources_().model_files.size();
  auto result = download_fastembed_model(
      [&](std::size_t number, std::uint64_t current, std::uint64_t total, const std::string& name) {
        tasks_->update_progress(id, TaskProgress{current, total, percent(current, total),
                                                 fmt::format("[{}/{}] {}", number, count, name)});
      },
      tasks_->cancel_token(id));
  // The full error text goes to the log and the task, while the caller gets the same error under a
  // prefix. Failing the task before returning keeps it from staying open.
  if (!result.ok()) {
    const std::string text = result.error().full_message();
    logger::error(kLocalModelsModule, fmt::format("Failed to download FastEmbed: {}", text));
    tasks_->fail_task(id, text);
    return result.error().prefixed("Installation failed");
  }
  logger::info(kLocalModelsModule, "FastEmbed downloaded successfully");
  tasks_->update_status(id, TaskStatus::Completed);
  return DownloadStatus{true, "FastEmbed model installed successfully (~464 MB)", result->string()};
}

// Problems with the directory or a leftover partial file return before the task exists; from
// create_task on, both outcomes of the transfer finish the task.
core::Result<DownloadStatus> LocalModels::download_mobilenet() {
  logger::info(kLocalModelsModule, "Starting MobileNet download");
  if (vision::mobilenet_model_valid()) {
    logger::info(kLocalModelsModule, "MobileNet already installed");
    return DownloadStatus{true, std::string(kAlreadyInstalled), display(mobilenet_path_or_none())};
  }
  auto dir = vision::get_models_dir();
  if (!dir.ok()) return dir.error().prefixed("Failed to get models directory");
  const std::filesystem::path target = *dir / std::string(vision::kMobilenetFile);
  std::filesystem::path partial = target;
  // replace_extension supplies the leading dot itself, so "model.onnx" becomes "model.onnx.part"
  // beside the target.
  partial.replace_extension("onnx.part");
  std::error_code ec;
  if (std::filesystem::exists(partial, ec)) {
    logger::info(kLocalModelsModule, fmt::format("Cleaning up partial download at: {}", partial.string()));
    std::filesystem::remove(partial, ec);
    // exists() above also uses ec, but remove() sets it again, so what is tested here is the
    // outcome of the removal.
    if (ec) return core::Error(fmt::format("Failed to remove partial file: {}", ec.message()));
  }
  const std::string id = tasks_->create_task(TaskType::DownloadFile, "Downloading MobileNet V3", true);
  LocalModelSources src = sources_();
  logger::info(kLocalModelsModule,
               fmt::format("Downloading MobileNet from: {}", core::url_for_display(src.mobilenet_url)));
  DownloadManager manager(download_options_);
  DownloadRequest request = DownloadRequest::make(src.mobilenet_url, target);
  request.expected_size = src.mobilenet_size;
  auto done = manager.download(
      request,
      [&](const TransferProgress& p) {
        tasks_->update_progress(id, TaskProgress{p.bytes_downloaded, p.total_bytes, p.percentage,
                                                 fmt::format("Downloading MobileNet V3 - {:.1f}%", p.percentage)});
      },
      tasks_->cancel_token(id));
  if (!done.ok()) {
    const std::string text = done.error().full_message();
    logger::error(kLocalModelsModule, fmt::format("Failed to download MobileNet: {}", text));
    tasks_->fail_task(id, text);
    return done.error().prefixed("Download failed");
  }
  logger::info(kLocalModelsModule, fmt::format("MobileNet downloaded successfully: {} bytes", done->bytes_downloaded));
  tasks_->update_status(id, TaskStatus::Completed);
  // Sizes are divided by 1048576 bytes, so 10485760 bytes are shown as "10.00 MB".
  return DownloadStatus{true, fmt::format("Model downloaded successfully ({:.2f} MB)", done->bytes_downloaded / 1048576.0),
                        target.string()};
}

// Downloads the archive to a temporary file, compares its digest, and only then opens it to
// extract the one library file. The temporary file is removed on failure and after extraction
// alike. Like download_fastembed_model it knows nothing of tasks and reports through the callback,
// which may be empty.
core::Status LocalModels::download_pdfium_library(const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                                  const core::CancellationToken& cancel) {
  // Calling an empty std::function throws, so the callback is tested before it is called. Without
  // a check function the library counts as not installed.
  if (pdf_.valid && pdf_.valid()) {
    logger::info("vision", "PDFium library already exists and is valid");
    return core::ok();
  }
  auto lib = pdf_.path ? pdf_.path() : std::nullopt;
  if (!lib) return core::Error("Failed to get PDFium path");
  auto data_dir = core::resolve_app_data_dir();
  if (!data_dir.ok()) return std::move(data_dir).error();
  std::error_code ec;
  // This point is reached only when the validity check did not pass, so whatever lies at the
  // library path is treated as unusable.
  if (std::filesystem::exists(*lib, ec)) {
    logger::info("vision", "Removing existing corrupted/partial PDFium lib");
    std::filesystem::remove(*lib, ec);
  }
  LocalModelSources src = sources_();
  // Downloaded code is installed only against a configured digest.
  if (src.pdf_archive_url.empty()) return core::Error("No address is configured for the PDFium archive");
  if (src.pdf_archive_sha256.empty())
    return core::Error("No expected SHA-256 is configured for the PDFium archive; nothing was downloaded");
  logger::info("vision", fmt::format("Downloading PDFium from {}", core::url_for_display(src.pdf_archive_url)));

  core::create_private_dirs(*data_dir, ec);
  const std::filesystem::path temp = *data_dir / std::string(kPdfTempFile);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return core::Error(temp.string(), core::ErrorKind::Io).context("Failed to create temp file");
  std::uint64_t written = 0, expected = 0;
  std::optional<int> bad_status;
  bool write_failed = false;
  core::HttpStreamHandler handler;
  // Returning false stops the transfer. The handler can answer only yes or no, so the status code
  // is kept in a local for the error message built after the call.
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (!head.is_success()) {
      bad_status = head.status;
      return false;
    }
    // The header serves progress only. If it is absent or not a number, expected stays 0, which
    // percent() turns into 0%.
    if (auto len = head.headers.get("Content-Length")) {
      try {
        expected = std::stoull(std::string(*len));
      } catch (...) {
      }
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      write_failed = true;
      return false;
    }
    // Counted after the write has been checked, so progress never includes bytes the stream
    // refused.
    written += chunk.size();
    if (progress) progress(written, expected);
    return true;
  };
  core::HttpClient client;
  // The handlers record their findings in locals by reference, and the checks below read them once
  // the call has returned.
  auto sent = client.send_streaming(core::HttpRequest("GET", src.pdf_archive_url), std::move(handler), cancel);
  // The file has to be closed before it is hashed; bytes still in the stream's buffer would be
  // missing from the digest.
  out.close();
  // The shared exit for failures between download and extraction: it removes the temporary file
  // and passes the error on.
  auto fail = [&](core::Error e) -> core::Status {
    std::filesystem::remove(temp, ec);
    return e;
  };
  // The specific causes are tested before sent, because a handler that stopped the transfer knows
  // the reason better than the transfer's own result does.
  if (bad_status) return fail(core::Error(fmt::format("Failed to download PDFium: HTTP {}", core::http_status_text(*bad_status))));
  if (write_failed) return fail(core::Error("Failed to write chunk"));
  // The byte count chooses the wording: with bytes already written the read broke off midway, with
  // none the download never got going.
  if (!sent.ok()) return fail(core::Error(sent.error()).context(out.is_open() || written ? "Failed to read chunk" : "Failed to download PDFium"));

  auto digest = calculate_sha256(temp);
  if (!digest.ok()) return fail(std::move(digest).error());
  // Hex digits may be in either case, so both digests are lowered before comparison; "AB12" and
  // "ab12" are equal. A mismatch ends here, before the archive is opened.
  if (core::to_ascii_lower(*digest) != core::to_ascii_lower(src.pdf_archive_sha256))
    return fail(core::Error(fmt::format("PDFium archive checksum mismatch: expected {}, got {}", src.pdf_archive_sha256, *digest)));

  logger::info("vision", "Extracting PDFium library from archive");
  // The entry is looked up by the file name this platform's library path ends in, not by a fixed
  // name.
  const std::string wanted = lib->filename().string();
  // From here to archive_read_free errors are stored in extract_error instead of returned, so the
  // reader is freed and the temporary file removed at one place.
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool found = false;
  std::optional<core::Error> extract_error;
  if (archive_read_open_filename(a, temp.c_str(), 64 * 1024) != ARCHIVE_OK) {
    extract_error = core::Error(archive_error_string(a) ? archive_error_string(a) : "unknown").context("Failed to open tgz");
  } else {
    archive_entry* entry = nullptr;
    for (;;) {
      int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN means the header was read with a minor problem and the entry is still usable,
      // so it is not treated as an error.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        extract_error = core::Error(archive_error_string(a) ? archive_error_string(a) : "unknown").context("Failed to read entry");
        break;
      }
      const char* name = archive_entry_pathname_utf8(entry);
      // Directories and links are skipped even if their name matches; only a regular file carries
      // the library's bytes.
      if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
      std::string_view path(name);
      // Takes the part after the last slash: in "lib/name.so" the slash is at 3, so the substring
      // starts at 4 and gives "name.so". A path without a slash is taken whole from 0.
      std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
      if (last != wanted) continue;
      // The entry's bytes go to the library's fixed path; the archive's own
      // path is never used on disk.
      core::create_private_dirs(lib->parent_path(), ec);
      std::ofstream lib_out(*lib, std::ios::binary | std::ios::trunc);
      char buf[64 * 1024];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) lib_out.write(buf, n);
      lib_out.close();
      // archive_read_data returns 0 at the end of the entry and a negative value on error. In
      // either failure the half-written library is deleted, so that it isn't left at the path the
      // renderer uses.
      if (n < 0 || !lib_out) {
        std::filesystem::remove(*lib, ec);
        extract_error = core::Error("write failed").context("Failed to extract PDFium lib");
      }
      // Set even when the extraction failed, since it only says that the entry was there. The
      // stored error is therefore looked at first below.
      found = true;
      break;
    }
  }
  archive_read_free(a);
  std::filesystem::remove(temp, ec);
  if (extract_error) return *extract_error;
  if (!found) return core::Error(fmt::format("PDFium library '{}' not found in archive", wanted), core::ErrorKind::NotFound);
  logger::info("vision", fmt::format("PDFium library extracted to {}", lib->string()));
  return core::ok();
}

// Wraps download_pdfium_library in a task. The path is fetched before the validity check because
// the "already installed" answer and the final success both report it.
core::Result<DownloadStatus> LocalModels::download_pdfium() {
  logger::info(kLocalModelsModule, "Starting PDFium download");
  auto lib = pdf_.path ? pdf_.path() : std::nullopt;
  if (pdf_.valid && pdf_.valid()) {
    logger::info(kLocalModelsModule, "PDFium already installed");
    return DownloadStatus{true, std::string(kAlreadyInstalled), display(lib)};
  }
  const std::string id = tasks_->create_task(TaskType::DownloadFile, "Downloading PDFium library", true);
  auto done = download_pdfium_library(
      [&](std::uint64_t current, std::uint64_t total) {
        // Computed once for both the task's number and its text, so the two agree.
        float pct = percent(current, total);
        tasks_->update_progress(id, TaskProgress{current, total, pct, fmt::format("Downloading PDFium - {:.1f}%", pct)});
      },
      tasks_->cancel_token(id));
  if (!done.ok()) {
    const std::string text = done.error().full_message();
    logger::error(kLocalModelsModule, fmt::format("Failed to download PDFium: {}", text));
    tasks_->fail_task(id, text);
    return core::Error(fmt::format("Download failed: {}", text));
  }
  logger::info(kLocalModelsModule, "PDFium downloaded successfully");
  tasks_->update_status(id, TaskStatus::Completed);
  return DownloadStatus{true, "PDFium library installed successfully", display(lib)};
}

// Each branch ends in a return, so reaching the last line means the variant matched none. A
// missing image model or PDF library is an error, whereas a missing embedding cache counts as
// deleted.
core::Result<DownloadStatus> LocalModels::delete_model(const std::string& variant) {
  logger::info(kLocalModelsModule, fmt::format("Deleting model: {}", variant));
  std::error_code ec;
  if (variant == "mobilenetv3_small") {
    auto dir = vision::get_models_dir();
    if (!dir.ok()) return dir.error().prefixed("Failed to get models directory");
    auto file = *dir / std::string(vision::kMobilenetFile);
    if (!std::filesystem::exists(file, ec)) return core::Error("Model file not found");
    std::filesystem::remove(file, ec);
    if (ec) return core::Error(fmt::format("Failed to delete model: {}", ec.message()));
    logger::info(kLocalModelsModule, fmt::format("Deleted MobileNet model at: {}", file.string()));
    return DownloadStatus{true, "Model deleted successfully", std::nullopt};
  }
  if (variant == "multilingual_e5_small") {
    auto cache = embeddings::fastembed_cache_dir();
    if (!cache.ok()) return core::Error("Failed to delete FastEmbed cache: Failed to get app data directory");
    if (std::filesystem::exists(*cache, ec)) {
      // Removes the whole cache directory, so snapshots of other repositories or revisions stored
      // there go too.
      std::filesystem::remove_all(*cache, ec);
      if (ec) return core::Error("Failed to delete FastEmbed cache: Failed to delete fastembed cache");
      logger::info(kFastembedModule, fmt::format("Deleted FastEmbed cache at: {}", cache->string()));
    }
    logger::info(kLocalModelsModule, "Deleted FastEmbed cache");
    return DownloadStatus{true, "Model cache deleted successfully", std::nullopt};
  }
  if (variant == "pdfium") {
    auto lib = pdf_.path ? pdf_.path() : std::nullopt;
    if (!lib) return core::Error("Failed to get PDFium path: no library path");
    if (!std::filesystem::exists(*lib, ec)) return core::Error("PDFium file not found");
    std::filesystem::remove(*lib, ec);
    if (ec) return core::Error(fmt::format("Failed to delete PDFium: {}", ec.message()));
    logger::info(kLocalModelsModule, fmt::format("Deleted PDFium at: {}", lib->string()));
    return DownloadStatus{true, "PDFium deleted successfully", std::nullopt};
  }
  // "phi3_vision" also ends here: available_models lists it, but no branch above handles it.
  return core::Error(fmt::format("Unknown model variant: {}", variant));
}

// Builds the catalogue from the state of the disk on each call, with fixed names and sizes.
// location is filled only for installed components, and downloadable is false for the one entry
// without a download method here.
std::vector<ModelInfo> LocalModels::available_models() const {
  logger::info(kLocalModelsModule, "Fetching available models info");
  std::vector<ModelInfo> out;
  {
    bool installed = vision::mobilenet_model_valid();
    out.push_back({"MobileNet V3", "mobilenetv3_small", 10, installed,
                   installed ? display(mobilenet_path_or_none()) : std::nullopt,
                   "Clasificación rápida de imágenes para uso offline", true});
  }
  {
    bool installed = false;
    std::optional<std::string> location;
    if (auto dir = vision::get_models_dir(); dir.ok()) {
      // Assumes the model is complete and lets the first missing file disprove it. All four files
      // must exist; with three of them present the model counts as not installed. If the directory
      // can't be resolved, installed stays false.
      installed = true;
      for (const char* f : {"phi-3-v-128k-instruct-vision.onnx", "phi-3-v-128k-instruct-text-embedding.onnx",
                            "phi-3-v-128k-instruct-text.onnx", "tokenizer.json"}) {
        std::error_code ec;
        if (!std::filesystem::exists(*dir / f, ec)) {
          installed = false;
          break;
        }
      }
      if (installed) location = dir->string();
    }
    out.push_back({"Phi-3-Vision", "phi3_vision", 1200, installed, location,
                   "Captioning de imágenes y OCR de PDFs escaneados (3 modelos ONNX)", false});
  }
  {
    bool installed = embedding_model_cached();
    out.push_back({"FastEmbed (E5-Small)", "multilingual_e5_small", 464, installed,
                   installed ? display(cache_dir_or_none()) : std::nullopt,
                   "Embeddings de texto para búsqueda semántica (RAG)", true});
  }
  {
    bool installed = pdf_.valid && pdf_.valid();
    out.push_back({"PDFium", "pdfium", 7, installed, installed ? display(pdf_.path ? pdf_.path() : std::nullopt) : std::nullopt,
                   "Librería nativa para renderizar PDFs (OCR y PDFs encriptados)", true});
  }
  logger::debug(kLocalModelsModule, fmt::format("Returning {} models", out.size()));
  return out;
}

// Fetches the image model on demand without a task, a cancel token or progress reports, and prints
// to standard output instead. It writes straight to the final path, so its failure paths have to
// remove what they wrote.
core::Status LocalModels::ensure_mobilenet_model() {
  if (vision::mobilenet_model_valid()) return core::ok();
  std::cout << "📥 Downloading MobileNetV3 model for image processing..." << std::endl;
  // The work sits in a lambda so that its many early returns all come back to one place, where the
  // error gets its common prefix.
  auto result = [&]() -> core::Status {
    VELMOR_ASSIGN_OR_RETURN(std::filesystem::path dir, vision::get_models_dir());
    const std::string file_name(vision::kMobilenetFile);
    const std::filesystem::path target = dir / file_name;
    if (vision::mobilenet_model_valid()) {
      logger::info("vision", fmt::format("Model {} already exists and is valid", file_name));
      return core::ok();
    }
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
      logger::info("vision", fmt::format("Removing existing corrupted/partial file: {}", file_name));
      std::filesystem::remove(target, ec);
    }
    const std::string url = sources_().mobilenet_url;
    logger::info("vision", fmt::format("Starting download of {} from {}", file_name, core::url_for_display(url)));
    logger::info("vision", fmt::format("Expected size: ~{}MB", 10));
    // Opened by on_head, and only after a success status, so an HTTP error leaves no empty file
    // behind.
    std::ofstream out;
    std::uint64_t written = 0;
    std::optional<core::Error> failure;
    std::optional<int> bad_status;
    core::HttpStreamHandler handler;
    handler.on_head = [&](const core::HttpResponseHead& head) {
      if (!head.is_success()) {
        bad_status = head.status;
        return false;
      }
      std::uint64_t declared = 0;
      // The declared length is only logged; an absent or unreadable header leaves it at 0 and does
      // not stop the download.
      if (auto len = head.headers.get("Content-Length")) try {
          declared = std::stoull(std::string(*len));
        } catch (...) {
        }
      logger::debug("vision", fmt::format("Content-Length header: {} bytes ({:.2f}MB)", declared, declared / 1048576.0));
      out.open(target, std::ios::binary | std::ios::trunc);
      if (!out) {
        failure = core::Error(fmt::format("Failed to create file {}: {}", target.string(), std::strerror(errno)));
        return false;
      }
      return true;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) {
        failure = core::Error("Failed to write chunk to file");
        return false;
      }
      written += chunk.size();
      return true;
    };
    core::HttpClient client;
    auto sent = client.send_streaming(core::HttpRequest("GET", url), std::move(handler));
    // Must be read before close(), after which is_open() is false. It tells the checks below
    // whether there is a file to remove.
    const bool opened = out.is_open();
    out.close();
    // For failures after the file was opened: logs the cause, deletes the partial file and returns
    // the error.
    auto drop_partial = [&](core::Error e) -> core::Status {
      logger::error("vision", fmt::format("Download failed: {}", e.message()));
      std::filesystem::remove(target, ec);
      logger::info("vision", "Removed partial download file");
      return e;
    };
    if (bad_status) {
      auto phrase = core::http_reason_phrase(*bad_status);
      std::string text = fmt::format("Failed to download model: HTTP {} - {}", core::http_status_text(*bad_status),
                                     phrase ? std::string(*phrase) : "Unknown error");
      logger::error("vision", text);
      return core::Error(text);
    }
    // The file could not be created, so there is nothing to delete and the error is returned
    // directly.
    if (failure && !opened) {
      logger::error("vision", failure->message());
      return *failure;
    }
    if (failure) return drop_partial(*failure);
    if (!sent.ok()) {
      if (!opened) {
        std::string text = fmt::format("Network error downloading model: {}", sent.error().full_message());
        logger::error("vision", text);
        return core::Error(text);
      }
      return drop_partial(core::Error("Failed to read chunk from stream"));
    }
    // 9437184 is 9 × 1048576, a floor below the nominal 10 MB. A body of 9000000 bytes is reported
    // as 8.58MB, deleted and refused, even though the transfer itself ended without an error.
    if (written < 9437184) {
      std::string text = fmt::format("Download incomplete: received {:.2f}MB, expected ~{}MB", written / 1048576.0, 10);
      logger::error("vision", text);
      std::filesystem::remove(target, ec);
      return core::Error(text);
    }
    logger::info("vision", fmt::format("Successfully downloaded {} ({:.2f}MB)", file_name, written / 1048576.0));
    return core::ok();
  }();
  // outermost() is taken before the prefix is added, unlike the download methods above, which
  // prefix the error as it is.
  if (!result.ok()) return result.error().outermost().prefixed("Failed to download MobileNetV3");
  std::cout << "MobileNetV3 model downloaded successfully" << std::endl;
  return core::ok();
}

}  // namespace velmor::download_manager
