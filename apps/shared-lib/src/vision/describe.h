#pragma once
// Image files as indexable Markdown documents: metadata (Basic), metadata
// with a scene label (MobileNet), or a caption written by a cloud vision
// model. Each document begins with the image marker comment.

#include "core/result.h"
#include "llm_client/api_client.h"
#include "vision/image.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::vision {

// The values of `image_captioning_provider`; any other value means Basic.
enum class ImageCaptioningProvider : std::uint8_t { None = 0, Mobilenet = 1, Gpt4oVision = 2, Phi3Vision = 3 };

// "none", "mobilenet", "gpt4ovision", "phi3vision"; anything else is none.
ImageCaptioningProvider captioning_provider_from(std::string_view name);

// Opens the image first ("Failed to open image: {}" with the decoder's
// error as cause), then describes it. A caption that fails, or that cannot
// run, gives the Basic document.
core::Result<std::string> generate_image_description(const std::filesystem::path& path,
                                                     ImageCaptioningProvider provider, bool mobilenet_valid,
                                                     std::shared_ptr<const llm_client::ApiClient> client,
                                                     std::optional<std::string> model);

std::string describe_image_basic(const Image& image, const std::filesystem::path& path);
std::string describe_image_mobilenet(std::uint32_t width, std::uint32_t height, const std::filesystem::path& path);

// The cloud caption's document for an image already opened.
core::Result<std::string> describe_image_gpt4o(const std::filesystem::path& path, std::uint32_t width,
                                               std::uint32_t height, const llm_client::ApiClient& client,
                                               std::string_view model);

// The local model's caption document: the image opened again, the models
// loaded from `models_dir` for this image only, one caption.
core::Result<std::string> describe_image_phi3(const std::filesystem::path& path, const std::filesystem::path& models_dir,
                                              std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
                                              std::optional<std::uint64_t> file_size);

// The caption document of the local model, for a caption already written.
std::string phi3_vision_document(const std::filesystem::path& path, std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
                                 std::optional<std::uint64_t> file_size, std::string_view caption);

// jpg/jpeg, png, gif, webp, bmp; "Could not determine file extension" or
// "Unsupported image format: {}" otherwise.
core::Result<std::string> image_mime_type(const std::filesystem::path& path);

// "16:9", "4:3", "3:2", "1:1", "9:16" within 0.01, else the reduced ratio.
std::string aspect_ratio_label(std::uint32_t width, std::uint32_t height);

// The caption prompt of the cloud model.
std::string_view caption_prompt();

}  // namespace velmor::vision
