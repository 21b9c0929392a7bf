/*
 * Checks links and paths, then hands them to xdg-open on dedicated threads or to the file manager
 * over D-Bus. Links must pass is_openable_link and paths must be absolute before anything starts.
 * open_link and open_local_path return before the outcome is known, so later failures appear only
 * in the log; open_link_waited shares a small state block with its thread to report early ones.
 */
#include "shell/opener.h"

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/task_pool.h"
#include "logger/logger.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <string>

namespace velmor::shell {

bool is_openable_link(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Also refuses a bare "mailto:": its colon is at 6 and the size is 7, so nothing follows.
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//") || rest.size() <= 2) return false;
  } else if (scheme != "mailto") {
    return false;
  }
  // A leading "-" could be read as an option; control characters never belong in a link.
  return !url.starts_with("-") &&
         std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

namespace {

// xdg-open may take up to its time limit: a thread of its own, so slow
// openers never hold threads the commands need.
void start_xdg_open(std::string target) {
  // The closure owns the string, since the detached thread outlives this call.
  core::default_task_pool()
      .spawn_dedicated([link = std::move(target)] {
        core::ProcessOptions options;
        options.program = "xdg-open";
        options.args = {link};
        options.timeout = std::chrono::seconds(60);
        auto result = core::run_process(options);
        if (!result.ok())
          logger::warn("opener", "Failed to start xdg-open: " + result.error().full_message());
        else if (!result->success())
          logger::warn("opener", "xdg-open did not open the link: " + result->stderr_text);
      })
      .detach();
}

// Blocks the calling thread, up to 5000 ms for the method call alone. False sends
// reveal_local_path to its fallback.
bool show_items_over_dbus(const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri) {
    const gchar* uris[] = {uri, nullptr};
    // NO_AUTO_START means a service that is not running is not launched; the call fails instead.
    // The call takes over the floating argument variant, so only the reply needs an unref.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        &err);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    } else if (err) {
      logger::debug("opener", std::string("No file manager service: ") + err->message);
      g_error_free(err);
    }
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

}  // namespace

core::Status open_link(std::string_view url) {
  if (!is_openable_link(url))
    return core::Error("refusing to open " + std::string(url), core::ErrorKind::InvalidInput);
  start_xdg_open(std::string(url));
  return core::ok();
}

core::Status open_link_waited(std::string_view url, std::chrono::milliseconds verdict) {
  if (!is_openable_link(url))
    return core::Error("refusing to open " + std::string(url), core::ErrorKind::InvalidInput);
  // Held by shared_ptr because the caller may give up at its limit while the thread still runs and
  // later writes here.
  struct Verdict {
    core::CancellationToken done;
    std::mutex mu;
    std::optional<core::Status> status;
  };
  auto shared = std::make_shared<Verdict>();
  core::default_task_pool()
      .spawn_dedicated([link = std::string(url), shared] {
        core::ProcessOptions options;
        options.program = "xdg-open";
        options.args = {link};
        options.timeout = std::chrono::seconds(60);
        auto result = core::run_process(options);
        core::Status status;
        if (!result.ok()) {
          logger::warn("opener", "Failed to start xdg-open: " + result.error().full_message());
          status = core::Error("xdg-open could not be started: " + result.error().full_message(),
                               result.error().is(core::ErrorKind::NotFound) ? core::ErrorKind::NotFound
                                                                            : core::ErrorKind::Other);
        } else if (!result->success() && !result->timed_out) {
          // A run stopped by the 60 s limit does not come here: only one that ended by itself
          // without success counts as a failure.
          logger::warn("opener", "xdg-open did not open the link: " + result->stderr_text);
          status = core::Error(fmt::format("xdg-open ended with status {}", result->exit_code.value_or(-1)),
                               core::ErrorKind::Unsupported);
        }
        {
          std::lock_guard lock(shared->mu);
          shared->status = std::move(status);
        }
        // Used as a completion signal, not to stop anything. It must follow the store above: a
        // caller woken earlier could dereference an empty optional.
        shared->done.cancel();
      })
      .detach();
  // With the default 3000 ms, a failure after 1 s is returned to the caller; one after 5 s is only
  // logged.
  if (!shared->done.wait_for(core::system_clock(), verdict)) return core::ok();  // still running: opened
  std::lock_guard lock(shared->mu);
  return *shared->status;
}

core::Status open_local_path(const std::filesystem::path& path) {
  // An absolute path starts with "/", so xdg-open cannot take it for an option.
  if (!path.is_absolute()) return core::Error("not an absolute path: " + path.string(), core::ErrorKind::InvalidInput);
  start_xdg_open(path.string());
  return core::ok();
}

core::Status reveal_local_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return core::Error("not an absolute path: " + path.string(), core::ErrorKind::InvalidInput);
  if (show_items_over_dbus(path)) return core::ok();
  // For "/home/ana/a.txt" this opens "/home/ana", without selecting the item.
  start_xdg_open(path.parent_path().string());
  return core::ok();
}

}  // namespace velmor::shell
