#pragma once
// The video tool `generate_video`: a job on the media endpoint's videos
// operations, created, polled every 5 seconds for at most 600 and
// downloaded to `generated_videos` in the data directory, with its progress
// reported as it goes.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "mcp_servers/internal/imagegen/media_endpoint.h"
#include "mcp_servers/internal/tool_server.h"
#include "mcp_servers/internal/videogen/tool_progress.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::videogen {

struct GenerateVideoRequest {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::uint8_t> n_seconds;
  static const core::json::Record<GenerateVideoRequest>& json_table();
};

// 4, 8 or 12, whichever is nearest; the smaller on a tie.
std::uint8_t nearest_video_seconds(std::uint8_t seconds);

class VideoGen {
 public:
  VideoGen(imagegen::MediaEndpoint endpoint, std::filesystem::path data_dir,
           std::optional<ToolProgressCallback> progress = std::nullopt,
           const core::Clock& clock = core::system_clock());

  std::string generate_video(const GenerateVideoRequest& request, const core::CancellationToken& cancel) const;

 private:
  core::Result<std::vector<std::string>> run_job(const std::string& prompt, const std::string& size,
                                                 std::uint8_t seconds, const core::CancellationToken& cancel) const;
  void report(const nlohmann::json& data) const;

  imagegen::MediaEndpoint endpoint_;
  std::filesystem::path data_dir_;
  std::optional<ToolProgressCallback> progress_;
  core::Clock* clock_;
  core::HttpClient client_;
};

std::shared_ptr<ToolServer> make_videogen_server(std::shared_ptr<VideoGen> videos);

}  // namespace velmor::mcp_servers::videogen
