/*
 * Turns a source path into checked text and builds the replacement documents for files that give
 * none. Reading runs in layers: the path is resolved and opened, its bytes are read up to a fixed
 * budget, and the UTF-8 variant then drops a last character split by that budget before it checks
 * the encoding. The replacement documents share one shape: a marker line, a Spanish Markdown body,
 * and metadata filled in alongside. No state is kept between calls; failures travel back as Result
 * values or empty optionals.
 */
#include "text_extractors_v2/document.h"

#include "core/text.h"
#include "logger/logger.h"
#include "text_extractors_v2/tokenizer.h"

#include <fmt/format.h>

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
  // A size estimate that spares reallocations; a longer result still grows as needed.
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

// The last path component as bytes, or nothing.
std::optional<std::string> raw_file_name(const std::filesystem::path& path) {
  // filename() is empty for a path that ends in a slash, and "." and ".." name a folder position
  // rather than a file, so all three count as having no name.
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  auto name = raw_file_name(path);
  if (!name) return std::string(fallback);
  // The name ends up in marker lines and in JSON answers, which need valid UTF-8, so bytes that
  // are not valid are replaced here; a valid name is returned unchanged.
  return core::is_valid_utf8(*name) ? *name : core::utf8_lossy(*name);
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  // The error-code overload does not throw, so a missing file gives an empty optional and a
  // document can still be built for it.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::string lower_extension(const std::filesystem::path& path) {
  auto name = raw_file_name(path);
  if (!name) return {};
  // The last dot decides, even when it comes first: "a.tar.GZ" gives "gz" and ".profile" gives
  // "profile", where std::filesystem's extension() would give nothing for the second. "name."
  // gives an empty string.
  const auto dot = name->rfind('.');
  if (dot == std::string::npos) return {};
  const std::string_view ext = std::string_view(*name).substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return {};
  return core::to_ascii_lower(ext);
}

core::Result<core::RegularFile> open_source_file(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical() follows the links and requires that the target exists, so a missing file already
  // fails here and not in open().
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // Callers can tell a missing file (NotFound) from other failures such as a link loop or a folder
  // without access (Io).
  if (ec) return core::Error(ec.message(), ec == std::errc::no_such_file_or_directory ? core::ErrorKind::NotFound
                                                                                      : core::ErrorKind::Io);
  return core::RegularFile::open(resolved);
}

core::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile file, open_source_file(path));
  VELMOR_ASSIGN_OR_RETURN(core::RegularFile::Bytes bytes, file.read_up_to(kMaxSourceBytes));
  // Reaching the budget is not an error: the caller gets the first part, and the log entry is the
  // only sign that the rest was left out.
  if (bytes.truncated)
    logger::warn("extraction", fmt::format("Only the first {} bytes of {} are read", kMaxSourceBytes, path.string()));
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it up to 64 MiB would be copied.
  return std::move(bytes.data);
}

core::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(path));
  // A cut at the byte budget can split the last character.
  if (bytes.size() == kMaxSourceBytes) {
    // Walks back over the continuation bytes (10xxxxxx) at the end, so that lead - 1 becomes the
    // index of the byte that starts the last character. The limit of four steps keeps the walk
    // short on data that is not UTF-8.
    std::size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(bytes[lead - 1]);
      // The start byte tells how long the character should be. If the text ends in E2 82, the
      // start byte E2 needs 3 bytes but only 2 are there, so both are dropped; with E2 82 AC the
      // character is complete and stays.
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (bytes.size() - (lead - 1) < need) bytes.resize(lead - 1);
    }
  }
  // Must come after the trimming above, or a long valid text could be refused just because the
  // budget fell inside a character.
  if (!core::is_valid_utf8(bytes)) return core::Error("stream did not contain valid UTF-8", core::ErrorKind::Parse);
  return bytes;
}

ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message) {
  // Stamps the current time; the overload with a date gives repeatable output.
  return extraction_error_document(path, code, message, marker_date_now());
}

ExtractedDocument extraction_error_document(const std::filesystem::path& path, std::string_view code,
                                            std::string_view message, std::string_view date) {
  const std::string name = file_name_or(path, "unknown");
  // The marker puts the message between double quotes, so its own double quotes become single ones
  // to keep the field readable as one value. The body below shows the message unchanged.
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
  // The code serves as the method both in the marker and in the record, so the two must stay
  // equal.
  doc.method = std::string(code);
  doc.metadata.document_type = "error";
  doc.metadata.file_size = file_size_of(path);
  // Unlike the graphics-only documents below, an error document reports zero tokens although its
  // content is not empty.
  doc.token_count = 0;
  return doc;
}

// The page count and the file name come from the caller's arguments; the PDF itself is not opened
// here, only its size is looked up. Method and document type appear both in the text and in the
// record, so a change to one needs the same change in the other.
ExtractedDocument pdf_image_only_document(const std::filesystem::path& path, std::uint32_t page_count,
                                          std::string_view date) {
  const std::string name = file_name_or(path, "document.pdf");
  const std::string pages = std::to_string(page_count);
  ExtractedDocument doc;
  doc.content = marker_line(kFormatFallback, "pdf-image-only", date, ", file=\"" + name + "\", pages=" + pages);
  doc.content +=
      "\n\n# PDF Solo Imágenes\n\nEste PDF contiene solo imágenes sin texto extraíble.\n\n**Archivo:** " + name +
      "\n\n**Páginas:** " + pages +
      "\n\n**Tipo:** PDF Document (Image-Only)\n\n## Información\n\n"
      "Este PDF parece contener solo imágenes sin texto seleccionable.\n\n"
      "Común en:\n"
      "- Presentaciones exportadas como imágenes\n"
      "- Documentos escaneados sin OCR\n"
      "- PDFs generados desde herramientas de diseño gráfico\n\n"
      "Para búsqueda y análisis con IA, se requeriría OCR (reconocimiento óptico de caracteres) para extraer texto "
      "de las imágenes.\n";
  doc.method = "pdf-image-only";
  doc.metadata.document_type = "PDF Document (Image-Only)";
  doc.metadata.page_count = page_count;
  doc.metadata.file_size = file_size_of(path);
  // Counted last, over the finished content, so the marker line is included.
  doc.token_count = count_tokens(doc.content);
  return doc;
}

// Built like the PDF variant, with the slide count in the marker, in the body and in the
// metadata's page_count, which has no separate field for slides.
ExtractedDocument pptx_graphics_only_document(const std::filesystem::path& path, std::uint32_t slide_count,
                                              std::string_view date) {
  const std::string name = file_name_or(path, "presentation.pptx");
  const std::string slides = std::to_string(slide_count);
  ExtractedDocument doc;
  doc.content = marker_line(kFormatFallback, "pptx-graphics-only", date, ", file=\"" + name + "\", slides=" + slides);
  doc.content +=
      "\n\n# Presentación Solo Gráficos\n\nEsta presentación contiene solo elementos gráficos sin texto extraíble."
      "\n\n**Archivo:** " + name + "\n\n**Slides:** " + slides +
      "\n\n**Tipo:** PowerPoint Presentation (Graphics-Only)\n\n## Información\n\n"
      "Esta presentación parece contener solo imágenes, gráficos o diagramas sin texto seleccionable.\n\n"
      "Común en:\n"
      "- Presentaciones con mucho contenido visual\n"
      "- Slides con imágenes de texto (no texto nativo)\n"
      "- Presentaciones exportadas desde herramientas de diseño\n";
  doc.method = "pptx-graphics-only";
  doc.metadata.document_type = "PowerPoint Presentation (Graphics-Only)";
  doc.metadata.page_count = slide_count;
  doc.metadata.file_size = file_size_of(path);
  doc.token_count = count_tokens(doc.content);
  return doc;
}

}  // namespace velmor::text_extractors_v2
