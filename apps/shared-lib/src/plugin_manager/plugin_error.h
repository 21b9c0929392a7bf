#pragma once
// The plugin manager's error: a closed set of cases, each with a fixed text.
// File-system and JSON failures convert into it unchanged.

#include "core/result.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <system_error>
#include <variant>

namespace velmor::plugin_manager {

class PluginError {
 public:
  struct NotInCatalog { std::string plugin_id; };
  struct NotInstalled { std::string plugin_id; };
  struct AlreadyInstalled { std::string plugin_id; };
  struct NoBinaryForPlatform { std::string platform; std::string plugin_id; };
  // The failure under Io and DownloadFailed, when one came from below: its
  // kind (a cancelled download, a full disk) stays the error's kind.
  struct DownloadFailed { std::string plugin_id; std::string reason; std::optional<core::Error> cause = {}; };
  struct ChecksumMismatch { std::string plugin_id; };
  struct ExtractionFailed { std::string plugin_id; std::string reason; };
  struct MissingEnvVar { std::string variable; std::string plugin_id; };
  struct NotDownloadable { std::string plugin_id; };
  struct RuntimeNotFound { std::string runtime; std::string plugin_id; };
  struct ExternalServer { std::string reason; };
  struct Io { std::string message; std::optional<core::Error> cause = {}; };
  struct Json { std::string message; };

  using Case = std::variant<NotInCatalog, NotInstalled, AlreadyInstalled, NoBinaryForPlatform, DownloadFailed,
                            ChecksumMismatch, ExtractionFailed, MissingEnvVar, NotDownloadable, RuntimeNotFound,
                            ExternalServer, Io, Json>;

  // From any one case: PluginError err = PluginError::NotInstalled{id};
  template <class T>
    requires std::is_constructible_v<Case, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, PluginError>)
  PluginError(T&& c) : case_(std::forward<T>(c)) {}
  // File-system failures become the Io case.
  PluginError(const std::filesystem::filesystem_error& e);
  PluginError(const std::error_code& ec);

  // A JSON reader's failure (a parse or type error) becomes the Json case.
  static PluginError from_json_error(const std::exception& e);

  const Case& value() const { return case_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(case_); }

  // "Plugin '{}' not found in catalog", "IO error: {}", ...
  std::string message() const;
  std::string to_string() const { return message(); }
  // The failure under this one, if it came from below.
  const core::Error* cause() const;
  // The same text as a core::Error carrying this error as its payload, for
  // the layers above that pass errors on with VELMOR_TRY and context().
  core::Error to_error() const;

 private:
  Case case_;
};

// What the plugin manager's operations (core::Result, core::Status) fail
// with: the case's text, the case as payload.
template <class C>
core::Error plugin_error(C&& c) {
  return PluginError(std::forward<C>(c)).to_error();
}

}  // namespace velmor::plugin_manager
