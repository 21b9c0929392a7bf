#include "shell/opener.h"

#include "core/process.h"
#include "core/task_pool.h"
#include "logger/logger.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmor::shell {

bool is_openable_link(std::string_view url) {
  const std::size_t colon = url.find(':');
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

core::Status open_link(std::string_view url) {
  if (!is_openable_link(url))
    return core::Error("refusing to open " + std::string(url), core::ErrorKind::InvalidInput);
  // xdg-open may take up to its time limit: a thread of its own, so slow
  // openers never hold threads the commands need.
  core::default_task_pool()
      .spawn_dedicated([link = std::string(url)] {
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
  return core::ok();
}

}  // namespace velmor::shell
