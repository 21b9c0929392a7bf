/*
 * Finds the pictures inside a Word file and has a vision model describe them one after another.
 * The document is opened as a zip archive and its elements are walked in order to give each image
 * a page number. The list is then filtered by page, each image id is resolved to an archive entry,
 * and the bytes are sent inline as a data URL. Problems with the document end the whole call with
 * an error, whereas a failed description is recorded beside its image and the loop goes on.
 */
#include "mcp_servers/internal/docx_images.h"

#include "core/encoding.h"
#include "core/paths.h"
#include "core/text.h"
#include "llm_client/api_client.h"
#include "logger/logger.h"
#include "text_extractors_v2/word_extractor.h"
#include "text_extractors_v2/zip_archive.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace velmor::mcp_servers {
namespace fs = std::filesystem;
namespace tx = text_extractors_v2;
using nlohmann::json;
namespace {

constexpr const char* kDocxImagesModule = "docx_images";
constexpr const char* kPrompt =
    "Describe this image in detail. Extract all visible data: text, numbers, tables, charts, diagrams. If it "
    "contains a table, reproduce it in markdown table format. If it contains a chart or graph, describe the data "
    "points and trends. Output only the extracted content, no meta-commentary.";

// One image reference in document order. The id is a key into image_targets, not a file name, so
// an image used twice appears twice.
struct Found {
  std::string id;
  std::optional<std::string> alt;
  std::uint64_t page = 1;
};

// Expects a lower-case extension without the dot. Only "png" reaches the last line, because the
// caller has already dropped whatever is not in `supported`; a format added there needs a case
// here too.
std::string media_type(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  return "image/png";
}

core::Result<std::string> describe(const vision::VisionClient& client, const std::string& data_url,
                                   const core::CancellationToken& cancel) {
  llm_client::ChatRequest request;
  request.model = client.model;
  request.messages.push_back(vision::chat_message_system(kPrompt));
  request.messages.push_back(vision::chat_message_user_parts(
      {vision::content_part_text("Describe esta imagen y extrae todos los datos visibles."),
       vision::content_part_image(data_url, "high")}));
  request.temperature = 0.1f;
  request.max_completion_tokens = 4000;
  request.stream = false;
  auto response = llm_client::send_chat_completion_request(*client.client, request, cancel);
  if (!response.ok()) return response.error();
  // A reply can succeed and still carry no choices, and calling front() on an empty list would be
  // undefined behaviour.
  if (response->choices.empty()) return core::Error("No choices in response");
  return vision::message_content_text(response->choices.front().message);
}

}  // namespace

core::Result<json> describe_docx_images(const std::string& requested, std::optional<std::uint64_t> max_images,
                                        std::optional<std::uint64_t> page,
                                        const std::optional<vision::VisionClient>& client,
                                        const core::CancellationToken& cancel) {
  fs::path path = requested;
  // Only "~" and "~/..." are expanded: "~/a.docx" becomes the home directory plus "a.docx". If no
  // home directory is found, the path stays literal.
  if (requested == "~" || requested.starts_with("~/"))
    if (auto home = core::find_home_dir(); home.ok()) path = requested == "~" ? *home : *home / requested.substr(2);
  std::error_code ec;
  if (!fs::exists(path, ec)) return core::Error(fmt::format("File not found: {}", requested));
  const std::uint64_t most = max_images ? std::min(*max_images, kDocxImagesMost) : kDocxImagesDefault;

  // Opened only to learn early whether the file is readable and to report the system's reason; the
  // temporary stream closes again at once.
  if (!std::ifstream(path, std::ios::binary))
    return core::Error(fmt::format("Failed to open file: {}", std::error_code(errno, std::generic_category()).message()));
  auto zip = tx::ZipArchive::open(path);
  if (!zip.ok()) return zip.error().outermost().prefixed("Failed to open docx archive");
  auto content = tx::extract_docx(*zip);
  if (!content.ok()) return content.error().outermost().prefixed("Failed to open docx archive");

  std::vector<Found> found;
  // Pages are counted by the page breaks met so far, starting at 1: for image, break, image the
  // two pictures get pages 1 and 2.
  std::uint64_t current = 1;
  for (const auto& e : content->elements) {
    if (e.kind == tx::DocxElementKind::PageBreak) ++current;
    if (e.kind == tx::DocxElementKind::Image) found.push_back({e.image_id, e.description, current});
  }
  std::vector<Found> kept;
  for (const auto& f : found)
    if (!page || f.page == *page) kept.push_back(f);
  if (kept.empty()) {
    return json{{"images", json::array()},
                {"images_found", found.size()},
                {"message", page ? fmt::format("No images found on page {}", *page)
                                 : std::string("No images found in this document")}};
  }
  // Checked only now, so a document without matching images gets its normal answer even when
  // nobody is logged in.
  if (!client) return core::Error("No vision client available. Please log in to use image analysis.");

  static const std::set<std::string> supported = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  json images = json::array();
  std::uint64_t sent = 0;
  for (const auto& f : kept) {
    // Only images actually sent count towards the limit; skipped ones do not. With a limit of 2
    // and the files emf, png, jpg, both the png and the jpg are sent.
    if (sent >= most) break;
    auto target = content->image_targets.find(f.id);
    if (target == content->image_targets.end()) continue;
    const std::string& to = target->second;
    const auto dot = to.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : core::to_ascii_lower(to.substr(dot + 1));
    if (!supported.contains(ext)) {
      logger::info(kDocxImagesModule, fmt::format("Skipping unsupported format: {}", to));
      continue;
    }
    // Targets are relative to the word folder unless they start with a slash: "media/image1.png"
    // becomes "word/media/image1.png", and "/word/media/image1.png" just loses its slash.
    const std::string entry = to.starts_with("/") ? to.substr(1) : "word/" + to;
    if (!zip->contains(entry)) {
      logger::info(kDocxImagesModule, fmt::format("Image not found in archive: {}", entry));
      continue;
    }
    auto bytes = zip->read(entry);
    if (!bytes.ok()) return bytes.error().outermost().prefixed(fmt::format("Failed to read image {}", entry));
    // Raised before the request, so an image whose description fails still uses up a place and is
    // included in images_described.
    ++sent;
    const std::string filename = fs::path(entry).filename().string();
    logger::info(kDocxImagesModule, fmt::format("Describing image {}/{} (page {}): {} ({} bytes)", sent, most, f.page,
                                                filename, bytes->size()));
    json result = {{"alt_text", f.alt ? json(*f.alt) : json(nullptr)},
                   {"filename", filename},
                   {"index", sent},
                   {"page", f.page}};
    auto text = describe(*client, fmt::format("data:{};base64,{}", media_type(ext), core::base64_encode(*bytes)), cancel);
    if (text.ok()) {
      result["description"] = *text;
    } else {
      logger::error(kDocxImagesModule, fmt::format("Failed to describe {}: {}", filename, text.error().message()));
      result["error"] = fmt::format("Vision API error for {}: {}", filename, text.error().message());
    }
    images.push_back(std::move(result));
  }
  logger::info(kDocxImagesModule, fmt::format("Done: {} images described out of {} found", sent, found.size()));
  // images_found counts the whole document, before the page filter and the limit, so it can exceed
  // the number of entries in `images`.
  return json{{"images", images}, {"images_described", sent}, {"images_found", found.size()}};
}

}  // namespace velmor::mcp_servers
