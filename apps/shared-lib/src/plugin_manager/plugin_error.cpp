/*
 * Gives each plugin error its text and its way out to the shared error type. The message comes
 * from visiting the stored case; the conversion to core::Error takes that message, the kind of the
 * underlying failure if there is one, and the whole error as payload. File-system and JSON
 * failures are reduced to text on the way in.
 */
#include "plugin_manager/plugin_error.h"

#include <string_view>

namespace velmor::plugin_manager {
namespace {

using E = PluginError;

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// std::visit needs an overload for every alternative of Case, so a case added to the variant
// doesn't compile until it has a text here.
struct Text {
  std::string operator()(const E::NotInCatalog& e) const { return "Plugin " + in_quotes(e.plugin_id) + " not found in catalog"; }
  std::string operator()(const E::NotInstalled& e) const { return "Plugin " + in_quotes(e.plugin_id) + " is not installed"; }
  std::string operator()(const E::AlreadyInstalled& e) const {
    return "Plugin " + in_quotes(e.plugin_id) + " is already installed";
  }
  std::string operator()(const E::NoBinaryForPlatform& e) const {
    return "No binary available for platform " + in_quotes(e.platform) + " (plugin: " + e.plugin_id + ")";
  }
  std::string operator()(const E::DownloadFailed& e) const {
    return "Download failed for plugin " + in_quotes(e.plugin_id) + ": " + e.reason;
  }
  std::string operator()(const E::ChecksumMismatch& e) const {
    return "Checksum verification failed for plugin " + in_quotes(e.plugin_id);
  }
  std::string operator()(const E::ExtractionFailed& e) const {
    return "Extraction failed for plugin " + in_quotes(e.plugin_id) + ": " + e.reason;
  }
  std::string operator()(const E::MissingEnvVar& e) const {
    return "Missing required environment variable " + in_quotes(e.variable) + " for plugin " + in_quotes(e.plugin_id);
  }
  std::string operator()(const E::NotDownloadable& e) const {
    return "Plugin " + in_quotes(e.plugin_id) + " is not available for download";
  }
  std::string operator()(const E::RuntimeNotFound& e) const {
    return "Runtime " + in_quotes(e.runtime) + " not found for plugin " + in_quotes(e.plugin_id) + ". Install it first.";
  }
  std::string operator()(const E::ExternalServer& e) const { return "External server error: " + e.reason; }
  std::string operator()(const E::Io& e) const { return "IO error: " + e.message; }
  std::string operator()(const E::Json& e) const { return "JSON error: " + e.message; }
};

// The file-system error's own text with the paths it concerns.
std::string fs_error_text(const std::filesystem::filesystem_error& e) {
  // A failed rename of /a to /b reads like "Permission denied: /a -> /b"; an error without paths
  // gives the bare message.
  std::string text = e.code().message();
  if (!e.path1().empty()) text += ": " + e.path1().string();
  if (!e.path2().empty()) text += " -> " + e.path2().string();
  return text;
}

// Drops the library's "[json.exception.parse_error.101] " tag.
std::string json_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    // "[json.exception.type_error.302] type must be string" becomes "type must be string"; a text
    // without the closing "] " stays whole.
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// No cause is set here, so to_error() gives these errors the kind Other.
PluginError::PluginError(const std::filesystem::filesystem_error& e) : case_(Io{fs_error_text(e)}) {}
PluginError::PluginError(const std::error_code& ec) : case_(Io{ec.message()}) {}

PluginError PluginError::from_json_error(const std::exception& e) { return PluginError(Json{json_error_text(e.what())}); }

std::string PluginError::message() const { return std::visit(Text{}, case_); }

// The pointer aims into this object's own case and must not outlive it. An Io or DownloadFailed
// made without a cause answers null, as do the other cases.
const core::Error* PluginError::cause() const {
  if (const auto* io = std::get_if<Io>(&case_); io && io->cause) return &*io->cause;
  if (const auto* failed = std::get_if<DownloadFailed>(&case_); failed && failed->cause) return &*failed->cause;
  return nullptr;
}

core::Error PluginError::to_error() const {
  const core::Error* under = cause();
  return core::Error(message(), under ? under->kind() : core::ErrorKind::Other).with_payload(*this);
}

}  // namespace velmor::plugin_manager
