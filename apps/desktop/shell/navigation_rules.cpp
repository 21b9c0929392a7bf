/*
 * Compares addresses with the app origin plus a slash, so a longer origin beginning alike fails,
 * and limits unprompted handoffs.
 */
#include "shell/navigation_rules.h"

#include "shell/app_context.h"

#include <string>

namespace velmor::shell {

bool may_navigate(std::string_view target, std::string_view current_uri) {
  if (target.starts_with(std::string(kAppOrigin) + "/")) return true;
  return target == "about:blank" && (current_uri.empty() || current_uri == "about:blank");
}

bool may_capture_media(std::string_view view_uri, bool audio, bool video) {
  return audio && !video && view_uri.starts_with(std::string(kAppOrigin) + "/");
}

// With the defaults, handoffs at 0 s and 4 s pass, 9 s is refused uncounted, 10 s passes.
bool HandoffLimiter::allow(bool user_gesture, Clock::time_point now) {
  if (user_gesture) return true;
  while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
  if (recent_.size() >= burst_) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace velmor::shell
