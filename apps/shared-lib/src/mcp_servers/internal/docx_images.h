#pragma once
// docx_extract_images: the pictures embedded in a Word document, with the
// page each sits on, described one by one by the cloud vision model.

#include "core/cancellation.h"
#include "core/result.h"
#include "vision/vision_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::mcp_servers {

inline constexpr std::uint64_t kDocxImagesDefault = 5;
inline constexpr std::uint64_t kDocxImagesMost = 10;

core::Result<nlohmann::json> describe_docx_images(const std::string& path, std::optional<std::uint64_t> max_images,
                                                  std::optional<std::uint64_t> page,
                                                  const std::optional<vision::VisionClient>& client,
                                                  const core::CancellationToken& cancel);

}  // namespace velmor::mcp_servers
