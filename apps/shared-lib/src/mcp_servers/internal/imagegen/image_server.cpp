/*
 * Serves two tools that turn a prompt, or a prompt and an existing picture, into image files on
 * disk. make_imagegen_server registers both on one ToolServer and passes parsed requests to a
 * shared ImageGen. A generation goes out as JSON and an edit as a multipart form; both are sent by
 * exchange, and the base64 images in the answer are stored by save_generated_image. An edit first
 * checks its source file's location, size and leading bytes, before anything is sent. Failures
 * come back to the model as tool error text, successes as JSON holding the saved paths.
 */
#include "mcp_servers/internal/imagegen/image_server.h"
#include "core/paths.h"

#include "core/encoding.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "logger/logger.h"
#include "mcp_servers/internal/imagegen/multipart.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_error.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

namespace velmor::mcp_servers::imagegen {

// The table is a function-local static: built on the first call, with initialisation that C++
// makes thread-safe, then shared. Its key strings have to match those in schema_table, because the
// schema tells the model which names to send.
const core::json::Record<GenerateImageRequest>& GenerateImageRequest::json_table() {
  static const auto t = core::json::Record<GenerateImageRequest>("GenerateImageRequest")
                            .required("prompt", &GenerateImageRequest::prompt)
                            .optional("size", &GenerateImageRequest::size)
                            .optional("quality", &GenerateImageRequest::quality)
                            .optional("n", &GenerateImageRequest::n)
                            .optional("background", &GenerateImageRequest::background)
                            .optional("output_format", &GenerateImageRequest::output_format);
  return t;
}

const core::json::Record<EditImageRequest>& EditImageRequest::json_table() {
  static const auto t = core::json::Record<EditImageRequest>("EditImageRequest")
                            .required("prompt", &EditImageRequest::prompt)
                            .required("image_path", &EditImageRequest::image_path)
                            .optional("size", &EditImageRequest::size)
                            .optional("quality", &EditImageRequest::quality)
                            .optional("output_format", &EditImageRequest::output_format);
  return t;
}

// These texts are what the model reads about the arguments. Of the defaults they mention,
// generate_image fills in only those for n and output_format; an absent size, quality or
// background is left out of the request.
const schema::Fields<GenerateImageRequest>& schema_table(core::json::Tag<GenerateImageRequest>) {
  static const auto f =
      schema::Fields<GenerateImageRequest>()
          .field("prompt", &GenerateImageRequest::prompt, "Detailed description of the image to generate")
          .field("size", &GenerateImageRequest::size,
                 "Image size: '1024x1024' (square), '1024x1536' (portrait), '1536x1024' (landscape), 'auto'. "
                 "Default: 'auto'")
          .field("quality", &GenerateImageRequest::quality, "Quality: 'low', 'medium', 'high'. Default: 'high'")
          .field("n", &GenerateImageRequest::n, "Number of images (1-4). Default: 1")
          .field("background", &GenerateImageRequest::background,
                 "Background: 'transparent', 'opaque', 'auto'. Default: 'auto'")
          .field("output_format", &GenerateImageRequest::output_format, "Output format: 'png', 'jpeg'. Default: 'png'");
  return f;
}

const schema::Fields<EditImageRequest>& schema_table(core::json::Tag<EditImageRequest>) {
  static const auto f =
      schema::Fields<EditImageRequest>()
          .field("prompt", &EditImageRequest::prompt, "Instructions describing how to edit the image")
          .field("image_path", &EditImageRequest::image_path, "Absolute file path of the image to edit")
          .field("size", &EditImageRequest::size,
                 "Image size: '1024x1024', '1024x1536', '1536x1024'. Default: '1024x1024'")
          .field("quality", &EditImageRequest::quality, "Quality: 'low', 'medium', 'high'. Default: 'high'")
          .field("output_format", &EditImageRequest::output_format, "Output format: 'png', 'jpeg'. Default: 'png'");
  return f;
}

namespace {

constexpr std::string_view kModule = "imagegen";
// Used by both the generation body and the edit form, so the two operations cannot drift to
// different models.
constexpr const char* kModel = "gpt-image-1.5";

struct ImageData {
  std::string b64_json;
  static const core::json::Record<ImageData>& json_table() {
    static const auto t = core::json::Record<ImageData>("ImageData").required("b64_json", &ImageData::b64_json);
    return t;
  }
};

// An empty data list still parses, so a caller that needs an image has to check for one, as
// edit_image does.
struct ImageApiResponse {
  std::vector<ImageData> data;
  static const core::json::Record<ImageApiResponse>& json_table() {
    static const auto t =
        core::json::Record<ImageApiResponse>("ImageApiResponse").required("data", &ImageApiResponse::data);
    return t;
  }
};

// Called once per ImageGen, in its constructor, so generations and edits share one client and
// these time limits.
core::HttpClient make_client() {
  core::HttpClientOptions o;
  o.timeout = std::chrono::seconds(180);
  o.connect_timeout = std::chrono::seconds(30);
  return core::HttpClient(o);
}

// Sends one image request and reads the images out of the answer.
core::Result<ImageApiResponse> exchange(const core::HttpClient& client, const MediaEndpoint& endpoint,
                                        core::HttpRequest request, const core::CancellationToken& cancel) {
  // This check has to stay ahead of the api-key header and the send: a refused address then ends
  // the call before the key is attached to anything.
  if (auto allowed = check_media_endpoint(endpoint.base); !allowed.ok())
    return allowed.error().outermost().prefixed("Request failed");
  request.headers.add("api-key", endpoint.api_key);
  auto sent = client.send(std::move(request), cancel);
  if (!sent.ok()) {
    // The status and headers had already arrived here, so the failure is worded as an unreadable
    // answer and not as a request that failed.
    if (sent.error().payload<core::HttpBodyBrokeOff>())  // broke off after the head
      return sent.error().outermost().prefixed("Failed to parse response");
    return sent.error().outermost().prefixed("Request failed");
  }
  // The endpoint's own error body is passed on to explain the refusal; the lossy conversion is
  // there because those bytes need not be valid UTF-8.
  if (!sent->is_success())
    return core::Error(fmt::format("API error ({}): {}", core::http_status_text(sent->status), core::utf8_lossy(sent->body)));
  auto parsed = core::json::from_text<ImageApiResponse>(sent->body);
  if (!parsed.ok()) return parsed.error().outermost().prefixed("Failed to parse response");
  return std::move(*parsed);
}

std::string success(const nlohmann::json& answer) { return core::json::dump(answer, 2); }

// The result goes into JSON, which has to be valid UTF-8, while a file name on disk may hold other
// bytes.
std::string path_text(const std::filesystem::path& p) { return core::utf8_lossy(p.string()); }

// Magic bytes of the image kinds the endpoint takes.
bool is_image_file(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  // Data shorter than a magic gives a shorter slice and fails the comparison. RIFF alone is not
  // enough, since WAV files begin with it too; WebP names itself in bytes 8 to 11. The size test
  // must come before substr(8, 4), which throws when fewer than 8 bytes exist.
  return starts("\x89PNG\r\n\x1a\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") || starts("GIF89a") ||
         (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP");
}

// Compares whole path components, not characters: /srv/app2/x is outside /srv/app, although the
// text matches that far. The root counts as inside itself, a path shorter than the root does not,
// and an empty root contains everything. Nothing is resolved here, so ".." and symlinks have to be
// gone from both paths beforehand.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Files of the data directory (the database, settings, caches) stay on the
// machine; only the images made here may be edited from it.
core::Status check_edit_source(const std::filesystem::path& image, const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Resolves symlinks and ".." so that the location test judges the real target: a link in another
  // folder that points at a settings file in the data directory is treated as that settings file.
  const auto real = std::filesystem::weakly_canonical(image, ec);
  const auto data = std::filesystem::weakly_canonical(data_dir, ec);
  // With data at /srv/app, /srv/app/settings.json is refused, while
  // /srv/app/generated_images/a.png and /home/a.png pass. The empty test is needed because
  // inside() would count any path as lying within an empty root.
  if (!data.empty() && inside(real, data) && !inside(real, data / "generated_images"))
    return core::Error("files of the application data directory cannot be uploaded");
  // On failure file_size returns the largest possible value, so ec is tested first; otherwise the
  // failure would be reported as a file that is too large. A file of exactly 52,428,800 bytes is
  // still accepted.
  const auto size = std::filesystem::file_size(real, ec);
  if (ec) return core::Error(ec.message());
  if (size > kMaxEditImageBytes) return core::Error("the file is larger than 50 MiB");
  return core::ok();
}

core::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error(std::error_code(errno, std::generic_category()).message());
  // Stream buffer iterators copy raw bytes without skipping whitespace. The whole file lands in
  // memory, which is why edit_image calls check_edit_source, with its size limit, before this.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::Error("read error");
  return bytes;
}

}  // namespace

core::Result<std::string> save_generated_image(const std::filesystem::path& data_dir, const std::string& b64_json,
                                               const std::string& output_format) {
  const auto dir = data_dir / "generated_images";
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) return core::Error(fmt::format("Failed to create images dir: {}", ec.message()));
  const std::string ext = output_format == "jpeg" ? "jpg" : output_format;
  const auto file = dir / fmt::format("{}.{}", core::uuid_v4(), ext);
  // Decoding comes before the file is opened, so malformed base64 leaves no empty image behind.
  auto bytes = core::base64_decode(b64_json);
  if (!bytes.ok()) return bytes.error().outermost().prefixed("Failed to decode base64");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // A stream that failed to open skips the write, and the single test below then reports either
  // kind of failure.
  if (out) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!out) return core::Error(fmt::format("Failed to write image: {}", std::error_code(errno, std::generic_category()).message()));
  out.close();
  logger::info(kModule, fmt::format("Saved image: {} ({} bytes)", path_text(file), bytes->size()));
  return path_text(file);
}

// An absent size or quality adds no part, but output_format is always sent. Its "png" default is
// repeated in edit_image, which names the stored file by it, so the two must change together.
void add_edit_parts(MultipartForm& form, const EditImageRequest& request, const std::string& file_name,
                    const std::string& media_type, std::string_view bytes) {
  form.add_file("image[]", file_name, media_type, bytes);
  form.add_text("prompt", request.prompt);
  form.add_text("model", kModel);
  if (request.size) form.add_text("size", *request.size);
  if (request.quality) form.add_text("quality", *request.quality);
  form.add_text("output_format", request.output_format.value_or("png"));
}

// Trailing slashes are removed because the operations append paths that start with one: "/v1/"
// plus "/images/edits" would give "/v1//images/edits". An empty base is accepted here and refused
// by exchange on the first call.
ImageGen::ImageGen(MediaEndpoint endpoint, std::filesystem::path data_dir)
    : endpoint_(std::move(endpoint)), data_dir_(std::move(data_dir)), client_(make_client()) {
  while (!endpoint_.base.empty() && endpoint_.base.back() == '/') endpoint_.base.pop_back();
}

std::string ImageGen::generate_image(const GenerateImageRequest& request, const core::CancellationToken& cancel) const {
  logger::info(kModule, fmt::format("Generating image: {}", log_preview(request.prompt)));
  // The same value goes into the request and to save_generated_image, so the stored file's
  // extension follows the format that was asked for.
  const std::string format = request.output_format.value_or("png");
  // Absent gives 1, and larger requests are capped: 9 becomes 4.
  const int n = request.n ? std::min<int>(*request.n, 4) : 1;

  // ordered_json keeps the keys in the order they are inserted, where plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json body = {{"model", kModel}, {"prompt", request.prompt}};
  if (request.size) body["size"] = *request.size;
  if (request.quality) body["quality"] = *request.quality;
  body["n"] = n;
  if (request.background) body["background"] = *request.background;
  body["output_format"] = format;

  core::HttpRequest http("POST", endpoint_.base + "/images/generations");
  http.headers.add("Content-Type", "application/json");
  http.body = core::json::dump(body);
  auto answer = exchange(client_, endpoint_, std::move(http), cancel);
  if (!answer.ok()) {
    logger::error(kModule, fmt::format("Image generation failed: {}", answer.error().message()));
    return tool_error_json(fmt::format("Image generation failed: {}", answer.error().message()));
  }
  nlohmann::json paths = nlohmann::json::array();
  // The first image that cannot be stored ends the call with an error, so a success answer lists
  // all the images received.
  for (std::size_t i = 0; i < answer->data.size(); ++i) {
    auto saved = save_generated_image(data_dir_, answer->data[i].b64_json, format);
    if (!saved.ok()) {
      logger::error(kModule, fmt::format("Failed to save image {}: {}", i + 1, saved.error().message()));
      return tool_error_json(fmt::format("Failed to save image: {}", saved.error().message()));
    }
    logger::info(kModule, fmt::format("Image {} saved: {}", i + 1, *saved));
    paths.push_back(*saved);
  }
  // The count is that of the files stored, which depends on what the endpoint returned and not on
  // n.
  return success({{"count", paths.size()},
                  {"image_paths", paths},
                  {"message", "Imagen generada exitosamente. El sistema la incrusta automáticamente, no incluyas "
                              "markdown de imágenes, HTML ni rutas en tu respuesta."},
                  {"success", true},
                  {"type", "image_generation"}});
}

std::string ImageGen::edit_image(const EditImageRequest& request, const core::CancellationToken& cancel) const {
  logger::info(kModule, fmt::format("Editing image: {} - {}", request.image_path, log_preview(request.prompt)));
  const std::string format = request.output_format.value_or("png");
  const std::filesystem::path path(request.image_path);
  std::error_code ec;
  // A path that cannot be examined, for example for lack of permission, is reported as not found
  // as well.
  if (!std::filesystem::exists(path, ec) || ec)
    return tool_error_json(fmt::format("Image file not found: {}", request.image_path));
  if (auto allowed = check_edit_source(path, data_dir_); !allowed.ok())
    return tool_error_json(fmt::format("Failed to read image: {}", allowed.error().message()));
  auto bytes = read_file(path);
  if (!bytes.ok()) return tool_error_json(fmt::format("Failed to read image: {}", bytes.error().message()));
  // Judged by content, not by extension: a text file renamed to photo.png stops here, before any
  // upload.
  if (!is_image_file(*bytes))
    return tool_error_json("Failed to read image: only PNG, JPEG, WebP and GIF images can be edited");

  const std::string raw_name = path.filename().string();
  // The name travels in the form, so one that is empty or not valid UTF-8 is replaced by a fixed
  // name.
  const std::string file_name = !raw_name.empty() && core::is_valid_utf8(raw_name) ? raw_name : "image.png";
  // extension() includes the dot, so ".jpg" becomes "jpg". Without the has_extension test,
  // substr(1) would throw on an empty string.
  const std::string ext = path.has_extension() ? path.extension().string().substr(1) : std::string();
  const char* media_type = ext == "jpg" || ext == "jpeg" ? "image/jpeg" : "image/png";

  auto made = MultipartForm::create();
  if (!made.ok()) {
    const std::string cause = fmt::format("Failed to create multipart part: {}", made.error().message());
    logger::error(kModule, fmt::format("Image edit failed: {}", cause));
    return tool_error_json(fmt::format("Image edit failed: {}", cause));
  }
  MultipartForm form = std::move(*made);
  add_edit_parts(form, request, file_name, media_type, *bytes);

  core::HttpRequest http("POST", endpoint_.base + "/images/edits");
  // Header and body must come from the same form, because a multipart content type names the
  // boundary that separates the parts in the body.
  http.headers.add("Content-Type", form.content_type());
  http.body = form.finish();
  auto answer = exchange(client_, endpoint_, std::move(http), cancel);
  if (!answer.ok()) {
    logger::error(kModule, fmt::format("Image edit failed: {}", answer.error().message()));
    return tool_error_json(fmt::format("Image edit failed: {}", answer.error().message()));
  }
  // Guards front(), which is undefined on an empty vector. Only the first image is stored, even if
  // the answer holds more.
  if (answer->data.empty()) return tool_error_json("No image data in API response");
  auto saved = save_generated_image(data_dir_, answer->data.front().b64_json, format);
  if (!saved.ok()) return tool_error_json(fmt::format("Failed to save edited image: {}", saved.error().message()));
  logger::info(kModule, fmt::format("Edited image saved: {}", *saved));
  return success({{"image_paths", nlohmann::json::array({*saved})},
                  {"message", "Imagen editada exitosamente. El sistema la incrusta automáticamente, no incluyas "
                              "markdown de imágenes, HTML ni rutas en tu respuesta."},
                  {"success", true},
                  {"type", "image_edit"}});
}

// Both handlers capture the shared_ptr by value, so the ImageGen lives as long as the registered
// tools do, even after the caller drops its own reference.
std::shared_ptr<ToolServer> make_imagegen_server(std::shared_ptr<ImageGen> images) {
  auto server = std::make_shared<ToolServer>("imagegen", "");
  server->add_typed<GenerateImageRequest>(
      mcp::McpToolInfo{"generate_image", std::nullopt,
                       "Generate images from a text description using gpt-image-1. The generated image is embedded "
                       "by the system automatically — do NOT output any markdown image syntax, HTML tags, image "
                       "links, or file paths in your response. Simply confirm that the image was generated "
                       "successfully.",
                       schema::schema_of<GenerateImageRequest>()},
      [images](GenerateImageRequest r, const core::CancellationToken& c) { return images->generate_image(r, c); });
  server->add_typed<EditImageRequest>(
      mcp::McpToolInfo{"edit_image", std::nullopt,
                       "Edit an existing image based on text instructions using gpt-image-1. Provide the file path "
                       "of the image to edit and describe the changes. The edited image is embedded by the system "
                       "automatically — do NOT output any markdown image syntax, HTML tags, image links, or file "
                       "paths in your response. Simply confirm that the image was edited successfully.",
                       schema::schema_of<EditImageRequest>()},
      [images](EditImageRequest r, const core::CancellationToken& c) { return images->edit_image(r, c); });
  return server;
}

}  // namespace velmor::mcp_servers::imagegen
