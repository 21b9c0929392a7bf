/*
 * Prepares files for the chat: pasted pictures are written to a private cache directory,
 * attachments are described with an optional thumbnail, and contents are answered as text, data
 * URL or bytes. The two read functions open the file first, compare the size of that open file
 * with a limit, and then read through read_all, which enforces the limit again. What
 * read_chat_content does depends on the extension's class alone, not on the bytes. When a text or
 * document file cannot be turned into text, it answers a bracketed description as content instead
 * of an error.
 */
#include "files_service/chat_content.h"

#include "core/encoding.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/uuid.h"
#include "files_service/file_kinds.h"
#include "logger/logger.h"
#include "text_extractors_v2/extract.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fmt/format.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmor::files_service {
namespace {

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it.
std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

core::Result<std::uint64_t> size_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::Error(sys_message(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// The open regular file behind `path` (a FIFO or device is refused at once).
core::Result<core::RegularFile> open_file(const std::string& path) {
  return text_extractors_v2::open_source_file(path);
}

// Never more than `limit` bytes, whatever the file grows to meanwhile.
core::Result<std::string> read_all(core::RegularFile& file, std::uint64_t limit) {
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile::Bytes bytes, file.read_up_to(limit));
  // A cut-off read is an error, so half a file is not passed on as the whole.
  if (bytes.truncated) return core::Error("the file grew past the limit while it was read");
  return std::move(bytes.data);
}

// The match is exact, so a type in capitals or with parameters is not recognised. No value makes
// save_pasted_image refuse the picture before it touches the disk.
std::optional<std::string> pasted_extension(const std::string& mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// Any failure answers no value, as a missing thumbnail must not keep the attachment from being
// described. The pixbufs, the GError and the PNG buffer belong to this function and are released
// on each way out.
std::optional<std::string> thumbnail_url(const std::string& path) {
  GError* err = nullptr;
  GdkPixbuf* pic = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pic) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  const auto [w, h] = thumbnail_size(gdk_pixbuf_get_width(pic), gdk_pixbuf_get_height(pic));
  // A picture that already fits gets a second reference instead of a copy. Either way `small`
  // holds a reference of its own, so the two unref calls below balance in both cases.
  GdkPixbuf* small = (w == gdk_pixbuf_get_width(pic) && h == gdk_pixbuf_get_height(pic))
                         ? GDK_PIXBUF(g_object_ref(pic))
                         : gdk_pixbuf_scale_simple(pic, w, h, GDK_INTERP_BILINEAR);
  g_object_unref(pic);
  if (!small) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  // `err` is still null here because loading succeeded; GLib expects that of an error it may set.
  const gboolean saved = gdk_pixbuf_save_to_buffer(small, &buffer, &length, "png", &err, nullptr);
  g_object_unref(small);
  if (!saved) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  // The PNG bytes may contain zeros, so the length is passed along rather than treating the buffer
  // as a C string.
  std::string url = "data:image/png;base64," + core::base64_encode(std::string_view(buffer, length));
  g_free(buffer);
  return url;
}

}  // namespace

core::Result<std::string> save_pasted_image(const fs::path& data_dir, const std::vector<std::uint8_t>& bytes,
                                            const std::string& mime) {
  const auto ext = pasted_extension(mime);
  if (!ext) return core::Error("Tipo de imagen no soportado: " + mime, core::ErrorKind::InvalidInput);
  const fs::path dir = data_dir / core::kChatPasteCacheDir;
  if (auto made = core::create_private_dirs(dir); !made.ok())
    return made.error().prefixed("No se pudo crear chat_paste_cache");
  const std::string filename = "paste_" + core::uuid_v4() + "." + *ext;
  const fs::path file = dir / filename;
  // A fresh name: never opens something already there.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error("Error escribiendo imagen pegada: " + sys_message(errno));
  // write may take fewer bytes than asked: if 6 of 10 are taken, the next call starts at offset 6
  // with 4 left. An empty vector skips the loop and leaves an empty file.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int e = errno;
      ::close(fd);
      return core::Error("Error escribiendo imagen pegada: " + sys_message(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the path is answered only after this
  // succeeds.
  if (::close(fd) != 0) return core::Error("Error escribiendo imagen pegada: " + sys_message(errno));
  logger::write_log_entry(logger::kInfo, "file_operations", "Saved pasted image",
                          nlohmann::json{{"bytes", bytes.size()}, {"filename", filename}, {"mime", mime}});
  const std::string text = file.string();
  if (!core::is_valid_utf8(text)) return core::Error("Path con caracteres no UTF-8");
  return text;
}

std::pair<int, int> thumbnail_size(int width, int height) {
  // The casts keep the comparison signed; against the unsigned constant a negative side would turn
  // into a huge number.
  if (width <= static_cast<int>(kThumbnailSide) && height <= static_cast<int>(kThumbnailSide)) return {width, height};
  // The smaller ratio makes both sides fit: 400x200 gives min(0.25, 0.5) = 0.25 and so 100x50.
  const double scale = std::min(double(kThumbnailSide) / width, double(kThumbnailSide) / height);
  // The floor of 1 matters for very long pictures: 5000x10 scales by 0.02 to 100x0.2, which rounds
  // to 0, and a pixbuf needs a positive side.
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {w, h};
}

core::Result<nlohmann::ordered_json> chat_file_metadata(const std::string& path) {
  std::error_code ec;
  // Tested on its own so that a missing file gets the NotFound kind and not a general metadata
  // error.
  if (!fs::exists(path, ec)) return core::Error("Archivo no encontrado: " + path, core::ErrorKind::NotFound);
  auto size = size_of(path);
  if (!size.ok()) return size.error().prefixed("Error leyendo metadata");
  // Opened only to refuse what is not a regular file; the handle is gone after this statement and
  // nothing is read from it.
  if (auto regular = open_file(path); !regular.ok())
    return regular.error().prefixed("Error leyendo metadata");
  nlohmann::ordered_json out;
  out["name"] = file_name_or(path, "archivo");
  out["size"] = *size;
  // Set before the attempt, so the key is present and keeps its place even when no thumbnail can
  // be made.
  out["thumbnail"] = nullptr;
  const std::string ext = lower_extension(path);
  // This list is separate from FileClass::Image: an extension added there gets no thumbnail until
  // it is added here too.
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp") {
    if (auto url = thumbnail_url(path)) out["thumbnail"] = *url;
  }
  return out;
}

core::Result<std::string> read_chat_content(const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile file, open_file(path));
  const std::uint64_t size = file.size();
  const fs::path p(path);
  const std::string ext = lower_extension(p);
  const FileClass kind = file_class(ext);
  if (kind == FileClass::Text) {
    if (size > kChatTextLimit) return core::Error("El archivo de texto es demasiado grande (máximo 10MB)");
    auto text = read_all(file, kChatTextLimit);
    // A text extension does not prove text: a file in Latin-1 with accented letters fails the
    // UTF-8 test and is described below instead. A failed read ends there too.
    if (text.ok() && core::is_valid_utf8(*text)) return std::move(*text);
    return fmt::format("[Archivo binario: {} ({} bytes) - No se pudo leer como texto]", file_name_or(p, "unknown"),
                       size);
  }
  // Applies to the remaining classes before they are told apart, so a 60 MiB archive gets this
  // error although its bytes would not be read.
  if (size > kChatOtherLimit) return core::Error("El archivo es demasiado grande (máximo 50MB)");
  const std::string name = file_name_or(p, "unknown");
  // Only a non-empty extension can be classed as an image, so the substr(1) below has a dot to
  // remove.
  if (kind == FileClass::Image) {
    VELMOR_ASSIGN_OR_RETURN(std::string bytes, read_all(file, kChatOtherLimit));
    // The media type repeats the extension as written.
    return "data:image/" + p.filename().extension().string().substr(1) + ";base64," + core::base64_encode(bytes);
  }
  if (kind == FileClass::Document) {
    // The extractor gets the path, not the handle opened above. Its failure becomes content, with
    // the size in whole KB rounded down: 1536 bytes show as 1 KB.
    auto doc = text_extractors_v2::extract_document_v2(p, text_extractors_v2::ExtractionOptions{30000});
    if (doc.ok()) return std::move(doc->content);
    return fmt::format("[Documento {}: {} ({} KB) - Error al extraer contenido: {}]", name, ext, size / 1024,
                       doc.error().full_message());
  }
  return fmt::format("[Archivo binario: {} ({} bytes)]", name, size);
}

core::Result<std::vector<std::uint8_t>> read_chat_bytes(const std::string& path) {
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile file, open_file(path));
  if (file.size() > kChatBytesLimit) return core::Error("El archivo es demasiado grande (máximo 100MB)");
  auto bytes = read_all(file, kChatBytesLimit);
  if (!bytes.ok()) return bytes.error().prefixed("Error al leer archivo");
  // Copies the string into the vector, so for a moment the file is in memory twice.
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace velmor::files_service
