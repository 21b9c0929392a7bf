/*
 * Looks up single rows of the files table, combines them with what the disk reports, and derives
 * the text excerpt that full-text search uses. The two plain lookups go through one(), which turns
 * a missing row into an error, while file_info accepts a missing row as long as the disk can
 * describe the file. refresh_excerpt takes its text from compute_excerpt before opening a
 * transaction, then changes the row and its full-text entry inside it.
 */
#include "files_service/records.h"

#include "core/text.h"
#include "files_service/file_kinds.h"
#include "logger/logger.h"
#include "store/sqlite/store.h"
#include "text_extractors_v2/extract.h"
#include "vision/image.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;

namespace velmor::files_service {
namespace {

constexpr std::string_view kModule = "file_operations";

core::Error not_found() { return core::Error("File not found", core::ErrorKind::NotFound); }

// The statement must have exactly one placeholder, for the key. A failing query passes on its own
// error; only an empty answer becomes NotFound.
core::Result<store::File> one(const store::Executor& db, const char* sql, store::Value key) {
  VELMOR_ASSIGN_OR_RETURN(auto row, db.fetch_optional<store::File>(sql, {std::move(key)}));
  if (!row) return not_found();
  return std::move(*row);
}

// Size and whole-second times, following links; none when unreadable.
struct DiskFacts {
  std::int64_t size = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> created;
};

core::Result<DiskFacts> disk_facts(const std::string& path) {
  struct statx sx{};
  // errno is read straight after the call, before anything else can overwrite it.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return core::Error(std::error_code(errno, std::generic_category()).message());
  DiskFacts f;
  f.size = static_cast<std::int64_t>(sx.stx_size);
  // Times before 1970 are negative and stay unset.
  if (sx.stx_mtime.tv_sec >= 0) f.modified = sx.stx_mtime.tv_sec;
  // Not every filesystem records a birth time; the mask tells whether the kernel filled the field
  // in.
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) f.created = sx.stx_btime.tv_sec;
  return f;
}

// Regular files only, at most the extraction's byte budget.
std::optional<std::string> read_text(const std::string& path) {
  auto text = text_extractors_v2::read_utf8_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The limit counts characters and not bytes, so text outside ASCII can take more than
// kExcerptChars bytes.
std::string first_chars(std::string_view text) { return std::string(core::truncate_chars(text, kExcerptChars)); }

}  // namespace

// The DISTINCT subquery folds a file's embedding rows into one, so the join cannot multiply the
// file. The LEFT JOIN keeps a file that has none and gives it 0.
core::Result<store::File> file_by_id(const store::Executor& db, std::int64_t id) {
  return one(db,
             "SELECT f.*, CASE WHEN e.file_id IS NOT NULL THEN 1 ELSE 0 END as has_embeddings FROM files f "
             "LEFT JOIN (SELECT DISTINCT local_id as file_id FROM unified_embeddings WHERE source_type = "
             "'LocalFile') e ON f.id = e.file_id WHERE f.id = ?",
             id);
}

core::Result<store::File> file_by_path(const store::Executor& db, const std::string& path) {
  return one(db, "SELECT * FROM files WHERE path = ?", path);
}

// Has three outcomes: a row with the disk's size and times, a row with its stored values when the
// disk cannot be read, or a record built from the path and disk when there is no row. Nothing is
// written back to the database.
core::Result<store::File> file_info(const store::Executor& db, const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(
      auto row, db.fetch_optional<store::File>(
                    "SELECT f.*, CASE WHEN e.file_id IS NOT NULL THEN 1 ELSE 0 END as has_embeddings FROM files f "
                    "LEFT JOIN (SELECT DISTINCT local_id as file_id FROM unified_embeddings WHERE source_type = "
                    "'LocalFile') e ON f.id = e.file_id WHERE f.path = ? LIMIT 1",
                    {path}));
  auto facts = disk_facts(path);
  if (row) {
    if (facts.ok()) {
      row->size_bytes = facts->size;
      // An unset disk time replaces the stored one too, so a filesystem without birth times clears
      // created_at in the returned row.
      row->modified_at = facts->modified;
      row->created_at = facts->created;
    }
    // Logs the excerpt's length in bytes, not its text.
    nlohmann::json data = {{"path", path},
                           {"text_excerpt_length", row->text_excerpt ? row->text_excerpt->size() : 0},
                           {"has_embeddings", row->has_embeddings ? nlohmann::json(*row->has_embeddings) : nullptr}};
    logger::write_log_entry(logger::kDebug, kModule, "get_file_info returning data", data);
    return std::move(*row);
  }
  // With neither a row nor disk facts, the caller gets the system's message and not "File not
  // found".
  if (!facts.ok()) return std::move(facts).error();
  const fs::path p(path);
  store::File f;
  f.id = 0;
  f.path = path;
  f.name = file_name_or(p, "unknown");
  const std::string ext = p.filename().extension().string();
  // The size test drops both a missing extension and the lone dot of "name."; "report.PDF" gives
  // "PDF", with its case kept. Bytes that are not valid UTF-8 leave the field unset, as with the
  // folder below.
  if (ext.size() > 1 && core::is_valid_utf8(ext)) f.ext = ext.substr(1);
  f.size_bytes = facts->size;
  f.mime = guess_media_type(p);
  const std::string parent = p.parent_path().string();
  if (core::is_valid_utf8(parent)) f.folder = parent;
  f.modified_at = facts->modified;
  f.created_at = facts->created;
  return f;
}

// Compares width / height with each known ratio within 0.01. 1366x768 is about 1.779 and still
// counts as "16:9", while 1920x1200 is 1.6 and gives "1.60:1". The height must not be 0;
// compute_excerpt checks that before calling.
std::string aspect_label(std::uint32_t width, std::uint32_t height) {
  const double r = static_cast<double>(width) / static_cast<double>(height);
  if (std::fabs(r - 16.0 / 9.0) < 0.01) return "16:9";
  if (std::fabs(r - 4.0 / 3.0) < 0.01) return "4:3";
  if (std::fabs(r - 1.0) < 0.01) return "1:1";
  if (std::fabs(r - 0.5625) < 0.01) return "9:16 (portrait)";
  return fmt::format("{:.2f}:1", r);
}

std::optional<std::string> compute_excerpt(const std::string& path) {
  const fs::path p(path);
  const std::string ext = lower_extension(p);
  switch (file_class(ext)) {
    case FileClass::Text: {
      auto text = read_text(path);
      if (!text) return std::nullopt;
      return first_chars(*text);
    }
    case FileClass::Document: {
      auto doc = text_extractors_v2::extract_document_v2(p, text_extractors_v2::ExtractionOptions{30000});
      if (!doc.ok()) return std::nullopt;
      // Extracted documents are cut to the same length as plain text files.
      return first_chars(doc->content);
    }
    case FileClass::Image: {
      auto facts = disk_facts(path);
      const std::string name = file_name_or(p, "");
      if (!facts.ok() || name.empty()) return std::nullopt;
      // Divides by 1024 x 1024, so 3145728 bytes are shown as "3.00 MB".
      const double mib = static_cast<double>(facts->size) / 1048576.0;
      const std::string format = core::to_ascii_upper(ext);
      auto image = vision::open_image_with_limits(p);
      // An image that cannot be opened, or reports no height, still gets the shorter description
      // below, without dimensions and ratio.
      if (image.ok() && image->height > 0)
        return fmt::format("Imagen: {} | Dimensiones: {}x{} píxeles | Relación de aspecto: {} | Tamaño: {:.2f} MB | "
                           "Formato: {}",
                           name, image->width, image->height, aspect_label(image->width, image->height), mib, format);
      return fmt::format("Imagen: {} | Tamaño: {:.2f} MB | Formato: {}", name, mib, format);
    }
    case FileClass::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

core::Status refresh_excerpt(const store::Store& store, const std::string& path, std::FILE* out) {
  fmt::print(out, "Refreshing text excerpt for: {}\n", path);
  // Reading and extracting the file happens before the transaction, so a slow document does not
  // keep it open.
  const auto excerpt = compute_excerpt(path);
  if (!excerpt) {
    fmt::print(out, "No text excerpt generated for this file type\n");
    std::fflush(out);
    return core::ok();
  }
  // The row and its external-content full-text entry change together: the
  // entry is removed with the values it indexed, then added with the new ones.
  VELMOR_TRY(store.transaction([&](const store::Executor& tx) -> core::Status {
    using Entry = std::tuple<std::int64_t, std::string, std::optional<std::string>>;
    // The old values must be read before the UPDATE, because the full-text removal below needs the
    // previous excerpt.
    VELMOR_ASSIGN_OR_RETURN(auto old,
                            tx.fetch_optional<Entry>("SELECT id, name, text_excerpt FROM files WHERE path = ?", {path}));
    VELMOR_TRY(tx.execute("UPDATE files SET text_excerpt = ? WHERE path = ?", {*excerpt, path}));
    // Without a row the UPDATE matched nothing, and there is no entry to bring in line.
    if (!old) return core::ok();
    const auto& [id, name, previous] = *old;
    // Writing 'delete' into the column named after the table is FTS5's removal command. An
    // external-content table does not keep the old text, so it has to be handed over exactly as it
    // was indexed, or stale terms stay behind.
    VELMOR_TRY(tx.execute("INSERT INTO files_fts(files_fts, rowid, name, text_excerpt) VALUES('delete', ?, ?, ?)",
                          {id, name, previous}));
    // The entry keeps the row's id as its rowid, which is what ties a full-text hit to its file.
    VELMOR_TRY(tx.execute("INSERT INTO files_fts(rowid, name, text_excerpt) VALUES(?, ?, ?)", {id, name, *excerpt}));
    return core::ok();
  }));
  fmt::print(out, "Updated text excerpt ({} chars)\n", excerpt->size());
  std::fflush(out);
  return core::ok();
}

}  // namespace velmor::files_service
