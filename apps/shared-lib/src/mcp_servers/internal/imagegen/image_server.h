#pragma once
// The image tools: `generate_image` and `edit_image` over the media
// endpoint's image operations. Images arrive as base64, are stored under
// `generated_images` in the data directory, and the answer lists the files
// (the chat's media step takes them out before the model reads it).

#include "core/cancellation.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "mcp_servers/internal/imagegen/media_endpoint.h"
#include "mcp_servers/internal/tool_server.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmor::mcp_servers::imagegen {

struct GenerateImageRequest {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::uint8_t> n;
  std::optional<std::string> background;
  std::optional<std::string> output_format;
  static const core::json::Record<GenerateImageRequest>& json_table();
};

struct EditImageRequest {
  std::string prompt;
  std::string image_path;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> output_format;
  static const core::json::Record<EditImageRequest>& json_table();
};

// The largest image file `edit_image` uploads.
inline constexpr std::uintmax_t kMaxEditImageBytes = 50ull * 1024 * 1024;

class ImageGen {
 public:
  ImageGen(MediaEndpoint endpoint, std::filesystem::path data_dir);

  std::string generate_image(const GenerateImageRequest& request, const core::CancellationToken& cancel) const;
  std::string edit_image(const EditImageRequest& request, const core::CancellationToken& cancel) const;

 private:
  MediaEndpoint endpoint_;
  std::filesystem::path data_dir_;
  core::HttpClient client_;
};

class MultipartForm;
// The edit request's parts, in order: image[], prompt, model, size and
// quality when given, output_format.
void add_edit_parts(MultipartForm& form, const EditImageRequest& request, const std::string& file_name,
                    const std::string& media_type, std::string_view bytes);

// Decodes one image and stores it as "<uuid>.<ext>" in `data_dir`/generated_images.
core::Result<std::string> save_generated_image(const std::filesystem::path& data_dir, const std::string& b64_json,
                                               const std::string& output_format);

std::shared_ptr<ToolServer> make_imagegen_server(std::shared_ptr<ImageGen> images);

}  // namespace velmor::mcp_servers::imagegen
