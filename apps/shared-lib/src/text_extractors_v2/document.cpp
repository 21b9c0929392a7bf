#include "text_extractors_v2/document.h"

#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace velmor::text_extractors_v2 {

std::string marker_date(core::Instant t) { return core::format_rfc3339(t, core::FractionDigits::Auto); }

std::string marker_date_now() { return marker_date(core::Instant::now()); }

std::string marker_line(std::string_view format, std::string_view method, std::string_view date,
                        std::string_view extra) {
  std::string out;
  out.reserve(64 + method.size() + extra.size());
  out += kMarkerPrefix;
  out += " format=";
  out += format;
  out += ", method=";
  out += method;
  out += ", date=";
  out += date;
  out += extra;
  out += " -->";
  return out;
}

namespace {

// The file name as UTF-8 text, or nothing.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  auto name = utf8_file_name(path);
  return name ? *name : std::string(fallback);
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::string lower_extension(const std::filesystem::path& path) {
  auto name = utf8_file_name(path);
  if (!name) return {};
  const auto dot = name->rfind('.');
  if (dot == std::string::npos) return {};
  return core::to_ascii_lower(std::string_view(*name).substr(dot + 1));
}

core::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error(std::strerror(errno), core::ErrorKind::Io);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::Error(std::strerror(err), core::ErrorKind::Io);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(path));
  if (!core::is_valid_utf8(bytes)) return core::Error("stream did not contain valid UTF-8", core::ErrorKind::Parse);
  return bytes;
}

ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message) {
  return extraction_error_document(path, code, message, marker_date_now());
}

ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message, std::string_view date) {
  const std::string name = file_name_or(path, "unknown");
  std::string quoted_message(message);
  for (char& c : quoted_message)
    if (c == '"') c = '\'';
  std::string extra = ", file=\"" + name + "\", error=\"" + quoted_message + "\"";

  ExtractedDocument doc;
  doc.content = marker_line(kFormatFallback, code, date, extra);
  doc.content += "\n\n# Error de Extracción\n\nNo se pudo extraer contenido válido del archivo.\n\n**Archivo:** ";
  doc.content += name;
  doc.content += "\n**Error:** ";
  doc.content += message;
  doc.content += "\n";
  doc.method = std::string(code);
  doc.metadata.document_type = "error";
  doc.metadata.file_size = file_size_of(path);
  doc.token_count = 0;
  return doc;
}

}  // namespace velmor::text_extractors_v2
