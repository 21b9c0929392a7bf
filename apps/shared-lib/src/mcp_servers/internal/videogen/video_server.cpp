/*
 * Turns one tool call into a finished video file. generate_video validates the size, rounds the
 * duration and hands over to run_job, which creates the job, polls it until it completes or fails,
 * downloads the content and writes it under the data directory. Failures inside run_job travel up
 * as core errors, each prefixed with the step that broke, and become error JSON only in
 * generate_video. The call blocks its thread throughout; the cancellation token is handed to every
 * request and to the wait between polls.
 */
#include "mcp_servers/internal/videogen/video_server.h"
#include "core/paths.h"

#include "core/encoding.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "logger/logger.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_error.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velmor::mcp_servers::videogen {

const core::json::Record<GenerateVideoRequest>& GenerateVideoRequest::json_table() {
  // Built once on first use and shared afterwards. A missing prompt fails the read, so the handler
  // does not run; the other two fall back to defaults in generate_video.
  static const auto t = core::json::Record<GenerateVideoRequest>("GenerateVideoRequest")
                            .required("prompt", &GenerateVideoRequest::prompt)
                            .optional("size", &GenerateVideoRequest::size)
                            .optional("n_seconds", &GenerateVideoRequest::n_seconds);
  return t;
}

// The descriptions are what the caller of the tool is offered. They repeat the sizes, durations
// and defaults enforced below, so a change there has to be made here as well.
const schema::Fields<GenerateVideoRequest>& schema_table(core::json::Tag<GenerateVideoRequest>) {
  static const auto f =
      schema::Fields<GenerateVideoRequest>()
          .field("prompt", &GenerateVideoRequest::prompt, "Detailed description of the video to generate")
          .field("size", &GenerateVideoRequest::size,
                 "Video resolution: '1280x720' (landscape), '720x1280' (portrait), '1792x1024' (wide), "
                 "'1024x1792' (tall). Default: '1280x720'")
          .field("n_seconds", &GenerateVideoRequest::n_seconds, "Video duration in seconds: 4, 8, or 12. Default: 4");
  return f;
}

namespace {

constexpr std::string_view kModule = "videogen";
// Compared as exact text, so "1280X720" or a size with spaces is refused. The same list is printed
// in the refusal.
constexpr std::array<const char*, 4> kValidSizes = {"720x1280", "1280x720", "1024x1792", "1792x1024"};
constexpr std::int64_t kPollBudgetSecs = 600;
constexpr auto kPollInterval = std::chrono::seconds(5);

struct VideoError {
  std::optional<std::string> message;
  static const core::json::Record<VideoError>& json_table() {
    static const auto t = core::json::Record<VideoError>("VideoError").optional("message", &VideoError::message);
    return t;
  }
};

// Read from both the create answer and each poll answer. An answer without an id or a status is a
// parse failure and ends the job's run; error may be absent even when the status is "failed".
struct VideoResponse {
  std::string id;
  std::string status;
  std::optional<VideoError> error;
  static const core::json::Record<VideoResponse>& json_table() {
    static const auto t = core::json::Record<VideoResponse>("VideoResponse")
                              .required("id", &VideoResponse::id)
                              .required("status", &VideoResponse::status)
                              .optional("error", &VideoResponse::error);
    return t;
  }
};

core::HttpClient make_client() {
  core::HttpClientOptions o;
  o.timeout = std::chrono::seconds(660);
  o.connect_timeout = std::chrono::seconds(30);
  return core::HttpClient(o);
}

// Error bodies can hold any bytes. They are made valid UTF-8 first, because tool_error_json drops
// the message altogether when the text does not serialize.
std::string body_text(const core::HttpResponse& r) { return core::utf8_lossy(r.body); }

}  // namespace

std::uint8_t nearest_video_seconds(std::uint8_t seconds) {
  std::uint8_t best = 4;
  // The strict comparison keeps the earlier, smaller value on a tie: 6 is 2 away from both 4 and 8
  // and stays 4, 7 gives 8, and 255 gives 12. The casts to int keep the differences signed.
  for (std::uint8_t allowed : {4, 8, 12})
    if (std::abs(int(seconds) - int(allowed)) < std::abs(int(seconds) - int(best))) best = allowed;
  return best;
}

// Only the clock's address is kept, so the clock must outlive this object. Trailing slashes are
// stripped from the base, so "v1//" becomes "v1" and the later "/videos" joins with a single
// slash.
VideoGen::VideoGen(imagegen::MediaEndpoint endpoint, std::filesystem::path data_dir,
                   std::optional<ToolProgressCallback> progress, const core::Clock& clock)
    : endpoint_(std::move(endpoint)),
      data_dir_(std::move(data_dir)),
      progress_(std::move(progress)),
      clock_(const_cast<core::Clock*>(&clock)),
      client_(make_client()) {
  while (!endpoint_.base.empty() && endpoint_.base.back() == '/') endpoint_.base.pop_back();
}

void VideoGen::report(const nlohmann::json& data) const {
  // Two kinds of absence are checked: no callback was given, or an empty one was, and calling an
  // empty std::function throws.
  if (progress_ && *progress_) (*progress_)("generate_video", "progress", data);
}

// Returns a list holding the one stored path, or the first error met. Nothing is retried: a single
// failed poll ends the run, though the job itself is not cancelled at the endpoint.
core::Result<std::vector<std::string>> VideoGen::run_job(const std::string& prompt, const std::string& size,
                                                         std::uint8_t seconds,
                                                         const core::CancellationToken& cancel) const {
  // Comes before any request is built, so the API key is not sent to a base that the check
  // refuses.
  if (auto allowed = imagegen::check_media_endpoint(endpoint_.base); !allowed.ok())
    return allowed.error().outermost().prefixed("Request failed");
  auto authorised = [&](core::HttpRequest r) {
    r.headers.add("Authorization", "Bearer " + endpoint_.api_key);
    return r;
  };

  // Create.
  const std::string create_url = endpoint_.base + "/videos";
  logger::debug(kModule, fmt::format("POST {}", create_url));
  core::HttpRequest create = authorised(core::HttpRequest("POST", create_url));
  create.headers.add("Content-Type", "application/json");
  // The duration goes out as text: std::to_string promotes the 8-bit value to int, so 8 becomes
  // "8" and not a control character.
  nlohmann::ordered_json body = {
      {"model", "sora-2"}, {"prompt", prompt}, {"size", size}, {"seconds", std::to_string(seconds)}};
  create.body = core::json::dump(body);
  auto created = client_.send(std::move(create), cancel);
  if (!created.ok()) return created.error().outermost().prefixed("Request failed");
  if (!created->is_success())
    return core::Error(fmt::format("API error ({}): {}", core::http_status_text(created->status), body_text(*created)));
  auto job = core::json::from_text<VideoResponse>(created->body);
  if (!job.ok()) return job.error().outermost().prefixed("Failed to parse response");
  logger::info(kModule, fmt::format("Video created: {}", job->id));
  report({{"status", "queued"}, {"message", "Trabajo de video creado, esperando procesamiento..."}});

  // The job id goes into a path; encoded so an odd id cannot reach another one.
  const std::string job_url = endpoint_.base + "/videos/" + core::percent_encode(job->id);
  // The clock starts once the job exists, so time spent on the create request does not count
  // against the polling budget.
  const auto start = clock_->now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start).count();
  };
  // Remembers the last reported status so that only changes are logged and reported: "queued",
  // "queued", "in_progress" gives two reports from three polls.
  std::string last_status;
  for (;;) {
    // Elapsed time is cut to whole seconds and must exceed the budget: a round beginning at 600
    // still waits and polls once more, one beginning at 601 gives up.
    if (elapsed() > kPollBudgetSecs)
      return core::Error(fmt::format("Video generation timed out after {}s", kPollBudgetSecs));
    // The wait comes before the request, so the first poll is about 5 seconds after creation.
    // Cancelling during the wait keeps its own error kind, so callers of run_job can tell it from
    // a failure.
    if (clock_->sleep_until(clock_->deadline_after(kPollInterval), cancel) == core::WaitStatus::Cancelled)
      return core::Error("Poll request failed: cancelled", core::ErrorKind::Cancelled);
    auto polled = client_.send(authorised(core::HttpRequest("GET", job_url)), cancel);
    if (!polled.ok()) return polled.error().outermost().prefixed("Poll request failed");
    if (!polled->is_success()) return core::Error(fmt::format("Poll error: {}", body_text(*polled)));
    auto state = core::json::from_text<VideoResponse>(polled->body);
    if (!state.ok()) return state.error().outermost().prefixed("Failed to parse poll response");
    const auto secs = elapsed();
    if (state->status != last_status) {
      logger::info(kModule, fmt::format("Video {} status: {} ({}s elapsed)", job->id, state->status, secs));
      report({{"status", state->status},
              {"message", fmt::format("Generando video... {} ({}s)", state->status, secs)},
              {"elapsed_secs", secs}});
      last_status = state->status;
    }
    // Just two statuses end the loop here. Any other text, including one not known to this code,
    // means keep polling until the budget is spent.
    if (state->status == "completed") break;
    if (state->status == "failed") {
      const std::string reason =
          state->error && state->error->message ? *state->error->message : std::string("Unknown reason");
      return core::Error(fmt::format("Video generation failed: {}", reason));
    }
  }

  // Download.
  report({{"status", "downloading"}, {"message", "Descargando video..."}, {"elapsed_secs", elapsed()}});
  const std::string content_url = job_url + "/content";
  logger::debug(kModule, fmt::format("GET {}", content_url));
  auto downloaded = client_.send(authorised(core::HttpRequest("GET", content_url)), cancel);
  if (!downloaded.ok()) {
    // A body that stopped after the response head arrived is told apart from a download that never
    // got an answer, so the message names the right step.
    if (downloaded.error().payload<core::HttpBodyBrokeOff>())  // broke off after the head
      return downloaded.error().outermost().prefixed("Failed to read video bytes");
    return downloaded.error().outermost().prefixed("Download failed");
  }
  if (!downloaded->is_success())
    return core::Error(
        fmt::format("Download error ({}): {}", core::http_status_text(downloaded->status), body_text(*downloaded)));

  // Store.
  const auto dir = data_dir_ / "generated_videos";
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) return core::Error(fmt::format("Failed to create videos dir: {}", ec.message()));
  // A fresh UUID names each file, so a new video does not overwrite an earlier one and the job id
  // from the endpoint never becomes part of a local path.
  const auto file = dir / fmt::format("{}.mp4", core::uuid_v4());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(downloaded->body.data(), static_cast<std::streamsize>(downloaded->body.size()));
  // Closing flushes the buffer and may itself fail, for instance on a full disk. The stream is
  // tested only afterwards, so the same test covers open, write and flush errors.
  out.close();
  if (!out)
    return core::Error(
        fmt::format("Failed to write video: {}", std::error_code(errno, std::generic_category()).message()));
  // The path ends up in the JSON answer, which has to be UTF-8, while a file name may hold other
  // bytes.
  const std::string path = core::utf8_lossy(file.string());
  logger::info(kModule, fmt::format("Saved video: {} ({} bytes)", path, downloaded->body.size()));
  logger::info(kModule, fmt::format("Video saved: {}", path));
  return std::vector<std::string>{path};
}

std::string VideoGen::generate_video(const GenerateVideoRequest& request, const core::CancellationToken& cancel) const {
  logger::info(kModule, fmt::format("Generating video: {}", imagegen::log_preview(request.prompt)));
  const std::string size = request.size.value_or("1280x720");
  // An unknown size is refused before any job is created, whereas an odd duration is rounded: no
  // size means "1280x720", and 10 seconds becomes 8.
  if (std::find(kValidSizes.begin(), kValidSizes.end(), size) == kValidSizes.end())
    return tool_error_json(fmt::format("Invalid video size '{}'. Valid sizes: {}", size, fmt::join(kValidSizes, ", ")));
  const std::uint8_t seconds = nearest_video_seconds(request.n_seconds.value_or(4));
  auto paths = run_job(request.prompt, size, seconds, cancel);
  if (!paths.ok()) {
    logger::error(kModule, fmt::format("Video generation failed: {}", paths.error().message()));
    return tool_error_json(fmt::format("Video generation failed: {}", paths.error().message()));
  }
  // Carries the local path in video_paths and tells the model not to add links or HTML of its own.
  return core::json::dump(nlohmann::json{{"count", paths->size()},
                                         {"message", "Video generado exitosamente. El sistema lo incrusta "
                                                     "automáticamente, no incluyas HTML ni enlaces en tu respuesta."},
                                         {"success", true},
                                         {"type", "video_generation"},
                                         {"video_paths", *paths}},
                          2);
}

std::shared_ptr<ToolServer> make_videogen_server(std::shared_ptr<VideoGen> videos) {
  // The empty log module silences the server's own call lines; VideoGen logs its steps itself
  // under its own module.
  auto server = std::make_shared<ToolServer>("videogen", "");
  server->add_typed<GenerateVideoRequest>(
      mcp::McpToolInfo{"generate_video", std::nullopt,
                       "Generate a short video (4, 8, or 12 seconds) from a text description using Sora 2. Video "
                       "generation takes 1-5 minutes. The video is embedded by the system automatically — do NOT "
                       "output any HTML tags, video links, or file paths in your response. Simply confirm that the "
                       "video was generated successfully.",
                       schema::schema_of<GenerateVideoRequest>()},
      [videos](GenerateVideoRequest r, const core::CancellationToken& c) { return videos->generate_video(r, c); });
  return server;
}

}  // namespace velmor::mcp_servers::videogen
