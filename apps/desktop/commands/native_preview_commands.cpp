// The thumbnail and desktop-viewer commands of the file views: the thumbnail
// layer renders into a private folder of its own per call, and the desktop's
// own viewer is started with xdg-open.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/preview_access.h"
#include "core/encoding.h"
#include "core/process.h"
#include "core/text.h"
#include "logger/logger.h"
#include "state/app_state.h"
#include "text_extractors_v2/thumbnails.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace velmor::commands {
namespace {

// Module name shared by the log entries of both the success and the failure paths below, so that
// one search finds a whole thumbnail request.
constexpr std::string_view kNativePreviewCommandsModule = "native_preview";
// Applies only when the page sends no maxSize; a value that is sent goes to the renderer
// unchanged.
constexpr std::uint32_t kDefaultThumbnailSize = 800;

// The file name without the part from its last ".".
std::string thumbnail_stem(const std::string& path) {
  // Serves only the log entry of a thumbnail request. "/a/report.v2.pdf" gives "report.v2",
  // "README" stays whole, and "/a/" has no file name and gives "preview".
  const std::string name = fs::path(path).filename().string();
  if (name.empty()) return "preview";
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Reads the whole file into memory in binary mode. Any failure to open is reported as NotFound,
// whatever its real cause; a failure during the read is reported as Io.
core::Result<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error("No such file or directory (os error 2)", core::ErrorKind::NotFound);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return core::Error("read error", core::ErrorKind::Io);
  return out.str();
}

// Works in a fixed order: scratch folder, access check, render, read back, encode. Each step
// returns its own error text, so the message tells how far the request got.
CommandResult generate_preview_thumbnail(const AppStatePtr& state, const std::string& file_path,
                                         std::optional<std::uint32_t> max_size) {
  using Status = text_extractors_v2::ThumbnailOutcome::Status;
  const std::uint32_t size = max_size.value_or(kDefaultThumbnailSize);
  // Must stay in scope until the PNG has been read into memory, since the renderer's output lies
  // under its path.
  const text_extractors_v2::ScratchDir dir;
  logger::write_log_entry(
      logger::kInfo, kNativePreviewCommandsModule, "Generating thumbnail for: " + file_path,
      nlohmann::json{{"file_path", file_path},
                     {"max_size", size},
                     {"thumbnail_path", (dir.path() / (thumbnail_stem(file_path) + "_thumbnail.png")).string()}});
  if (dir.path().empty()) return core::Error("Failed to generate thumbnail: " + dir.error());
  // Everything after this uses the checked path in file, not the text the page sent. Keep it that
  // way, or the check no longer covers what is rendered.
  auto file = previewable_local_file(*state, file_path);
  if (!file.ok()) return file.error().context("Failed to generate thumbnail");

  const auto outcome = text_extractors_v2::render_thumbnail(*file, size, dir.path());
  // NotStarted and Failed stay apart: the first returns the message directly, while the second
  // also logs it, after making it valid UTF-8 so that it can go into JSON.
  if (outcome.status == Status::NotStarted) return core::Error("Failed to generate thumbnail: " + outcome.message);
  if (outcome.status == Status::Failed) {
    const std::string message = core::utf8_lossy(outcome.message);
    logger::write_log_entry(logger::kError, kNativePreviewCommandsModule,
                            "Thumbnail layer failed to generate thumbnail", nlohmann::json{{"stderr", message}});
    return core::Error("Thumbnail generation failed: " + message);
  }
  // The output keeps the full source name and adds an extension: photo.jpg is looked for as
  // photo.jpg.png, not photo.png.
  const fs::path expected = dir.path() / (file->filename().string() + ".png");
  auto png = read_bytes(expected);
  if (!png.ok()) {
    const std::string cause = png.error().full_message();
    logger::write_log_entry(logger::kError, kNativePreviewCommandsModule,
                            "Failed to read generated thumbnail: " + cause,
                            nlohmann::json{{"expected_path", expected.string()}});
    return core::Error("Failed to read generated thumbnail: " + cause);
  }
  const std::string encoded = core::base64_encode(*png);
  logger::write_log_entry(logger::kInfo, kNativePreviewCommandsModule, "Thumbnail generated successfully",
                          nlohmann::json{{"size_bytes", png->size()}});
  // A data URL lets the page show the image without reading the file itself. Base64 makes it about
  // a third larger: 3,000 bytes become 4,000 characters.
  return ordered_json("data:image/png;base64," + encoded);
}

// The file must pass two checks, previewable and then openable, before the desktop is asked to
// open it. The error texts say QuickLook although the program started is xdg-open.
CommandResult show_native_preview(const AppStatePtr& state, const std::string& file_path) {
  auto file = previewable_local_file(*state, file_path);
  if (!file.ok()) return file.error().context("Failed to launch QuickLook");
  VELMOR_TRY(openable_local_file(*file), "Failed to launch QuickLook");
  core::ProcessOptions options;
  options.program = "xdg-open";
  options.args = {file->string()};
  options.max_output_bytes = 64 * 1024;
  auto run = core::run_process(options);
  // An error here means that the run itself failed; a run that ended without success is handled
  // next and answers with the program's stderr.
  if (!run.ok()) return run.error().context("Failed to launch QuickLook");
  if (!run->success()) return core::Error("QuickLook failed: " + core::utf8_lossy(run->stderr_text));
  return ordered_json(nullptr);
}

}  // namespace

// The lambdas only adapt the arguments. Their order must match the State and Arg descriptors after
// them, with the state first.
void register_native_preview_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "show_native_preview", CommandMode::Task,
      [](AppStatePtr state, std::string file_path) { return show_native_preview(state, file_path); },
      State<state::AppState>{"state"}, Arg<std::string>{"filePath"});
  registry.add(
      "generate_preview_thumbnail", CommandMode::Task,
      [](AppStatePtr state, std::string file_path, std::optional<std::uint32_t> max_size) {
        return generate_preview_thumbnail(state, file_path, max_size);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"filePath"}, Arg<std::optional<std::uint32_t>>{"maxSize"});
}

}  // namespace velmor::commands
