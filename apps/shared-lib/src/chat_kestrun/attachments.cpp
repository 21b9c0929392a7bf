/*
 * Turns attachment paths into base64 image blocks for the model, picks paths out of stored
 * attachment metadata, and names the chat's slash commands. Each file passes through checks on its
 * type and size before it is read, and its leading bytes then decide whether it is an image and of
 * which kind. A file that fails any step is logged and skipped, so one bad path does not cost the
 * others. The metadata searches keep their position in a cursor owned by the caller.
 */
#include "chat_kestrun/attachments.h"

#include "chat_kestrun/system_prompt.h"
#include "core/encoding.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor::chat_kestrun {

namespace {
constexpr std::string_view kAttachmentsModule = "chat_kestrun::attachments";
}

std::optional<std::string> image_media_type_by_content(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV, so the form name at bytes 8 to 11
  // has to match too. The size test comes first because substr throws when its start lies past the
  // end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

namespace {

core::Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error(std::strerror(errno), core::ErrorKind::Io);
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: copying an empty file sets the fail bit on the output stream,
  // and such a file should come back as an empty string, not as an error.
  if (in.bad()) return core::Error("read failed", core::ErrorKind::Io);
  return out.str();
}

}  // namespace

std::vector<std::pair<std::string, kestrun::UserBlock>> load_attachment_images(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, kestrun::UserBlock>> out;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file may be reported as an error or as the not_found type, so both are tested, and
    // the text for ENOENT is used when no error was set.
    if (ec || status.type() == std::filesystem::file_type::not_found) {
      const std::string why = ec ? ec.message() : std::strerror(ENOENT);
      logger::warn(kAttachmentsModule, fmt::format("skip attachment {}: metadata error: {}", path, why));
      continue;
    }
    // Symbolic links are followed by status(), so a link to a regular file passes, while
    // directories and devices stop here before their size is asked.
    if (status.type() != std::filesystem::file_type::regular) {
      logger::warn(kAttachmentsModule, fmt::format("skip attachment {}: not a regular file", path));
      continue;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      logger::warn(kAttachmentsModule, fmt::format("skip attachment {}: metadata error: {}", path, ec.message()));
      continue;
    }
    // Checked before reading, so an oversized file is never loaded into memory. A file of exactly
    // 10485760 bytes passes; one byte more is skipped.
    if (size > kAttachmentSizeLimit) {
      logger::warn(kAttachmentsModule, fmt::format("skip attachment {}: {} bytes exceeds limit {} bytes", path, size,
                                                   kAttachmentSizeLimit));
      continue;
    }
    // Read in place: the turn is already off the caller's thread, and waiting
    // here for a pool thread could wait on a pool the turn itself fills.
    auto bytes = read_whole(path);
    if (!bytes.ok()) {
      logger::warn(kAttachmentsModule,
                   fmt::format("skip attachment {}: read error: {}", path, bytes.error().full_message()));
      continue;
    }
    const auto by_extension = image_mime_type(path);
    const auto by_content = image_media_type_by_content(*bytes);
    std::string media_type;
    // An image extension over unknown content is worth a warning, as the user likely meant to send
    // a picture. An empty "a.png" ends here. A file with neither sign is simply another kind of
    // attachment and gets a debug line only.
    if (by_extension && !by_content) {
      logger::warn(kAttachmentsModule,
                   fmt::format("skip attachment {}: extension {} but magic bytes do not match a known image "
                               "format",
                               path, *by_extension));
      continue;
    }
    if (!by_extension && !by_content) {
      logger::debug(kAttachmentsModule,
                    fmt::format("skip attachment {}: not an image (no recognized extension or magic bytes)", path));
      continue;
    }
    // The content decides when the two disagree.
    media_type = *by_content;
    // For example, JPEG bytes in "photo.png" go out as image/jpeg, and PNG bytes in a file without
    // an extension as image/png. Base64 makes the data about a third larger than the file, so the
    // size limit applies to the raw bytes.
    out.emplace_back(path, kestrun::user::Image{kestrun::source::Base64{media_type, core::base64_encode(*bytes)}});
  }
  return out;
}

std::vector<kestrun::UserBlock> load_attachments(const std::vector<std::string>& paths) {
  std::vector<kestrun::UserBlock> out;
  for (auto& [_, block] : load_attachment_images(paths)) out.push_back(std::move(block));
  return out;
}

namespace {

std::optional<std::string> next_of_type(const nlohmann::json& items, std::size_t& cursor, std::string_view type) {
  if (!items.is_array()) return std::nullopt;
  while (cursor < items.size()) {
    // The cursor advances before the item is checked, so rejected items are not visited again.
    // With [image a, document b, image c] and a cursor at 0, searching for "image" gives a (cursor
    // 1), then c (cursor 3), then nothing.
    const auto& item = items[cursor++];
    if (!item.is_object()) continue;
    auto t = item.find("type");
    // The type is tested before get, which throws on a value that is not a string.
    if (t == item.end() || !t->is_string() || t->get<std::string>() != type) continue;
    auto p = item.find("path");
    if (p == item.end() || !p->is_string()) continue;
    return p->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Start the cursor at 0 and keep a separate one for each type: a cursor shared with the image
// search would pass over documents lying between images.
std::optional<std::string> find_context_item_path_document(const nlohmann::json& attachments, std::size_t& cursor) {
  return next_of_type(attachments, cursor, "document");
}

std::optional<std::string> find_context_item_path_image(const nlohmann::json& attachments, std::size_t& cursor) {
  return next_of_type(attachments, cursor, "image");
}

std::string user_prompt_command_name(UserPromptCommand command) {
  using K = UserPromptCommand::Kind;
  switch (command.kind) {
    case K::Context: return "/context";
    case K::Mcp: return "/mcp";
    case K::Trace: return command.trace_on ? "/trace on" : "/trace off";
    case K::Compact: return "/compact";
    case K::Export: return "/export";
    case K::Clear: return "/clear";
    case K::Help: return "/help";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind is left out of the switch.
  return "/help";
}

// The views point at string literals and stay valid for the whole program. Unlike the name, the
// description of Trace is the same for on and off.
std::string_view user_prompt_command_description(UserPromptCommand command) {
  using K = UserPromptCommand::Kind;
  switch (command.kind) {
    case K::Context: return "Muestra el contexto RAG actual tal como se enviará al LLM";
    case K::Mcp: return "Muestra los servidores MCP activos y herramientas disponibles";
    case K::Trace: return "Activa/desactiva el trazado de llamadas a funciones (trace on/off)";
    case K::Compact: return "Compacta/resume la conversación usando gestión de contexto";
    case K::Export: return "Exporta la conversación a un archivo";
    case K::Clear: return "Elimina toda la conversación y comienza un nuevo chat";
    case K::Help: return "Muestra todos los comandos disponibles";
  }
  return "";
}

}  // namespace velmor::chat_kestrun
