#pragma once
// The application context: the fixed description of the application that the
// shell needs before it opens a window (identity, window, page policy and the
// embedded UI). Built once, before the shell, on a thread with an 8 MiB stack.

#include "core/result.h"
#include "shell/assets.h"
#include "shell/version.h"

#include <span>
#include <string>

namespace velmor::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Velmor";
  int width = 1200;
  int height = 700;
  int min_width = 900;
  int min_height = 600;
};

struct AppContext {
  std::string product_name = "Velmor";
  std::string version{app_version()};
  std::string identifier = "mx.bren.velmor";  // names the single-instance guard
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
  // Sent with every page of the app's scheme.
  std::string content_security_policy;
  // Update manifest and signing key: the updater's settings.
  std::string updater_endpoint;
  std::string updater_public_key;
};

// The scheme and origin the page is served from.
inline constexpr std::string_view kAppScheme = "velmor";
inline constexpr std::string_view kAppOrigin = "velmor://app";
inline constexpr std::string_view kAppStartUrl = "velmor://app/";

// Fails when the embedded UI has no page.
core::Result<AppContext> build_app_context();

// build_app_context on a thread of its own with an 8 MiB stack (8,388,608
// bytes). A thread that cannot be created is reported with "unable to create
// thread with 8MiB stack".
core::Result<AppContext> build_app_context_on_own_thread();

}  // namespace velmor::shell
