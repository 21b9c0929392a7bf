#pragma once
// Where a web view of ours may go, and how often a page may hand an address
// to the desktop's opener. Pure logic; the shell applies it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace velmor::shell {

// A top-level navigation the view may follow: our own pages, and about:blank
// only while the view has shown nothing yet (a new automation view starts
// there). A page of ours is never replaced by a blank one.
bool may_navigate(std::string_view target, std::string_view current_uri);

// A page's request for the microphone or camera: granted only to the app's
// own page shown in the view, and only for sound (the voice conversation);
// a camera is never granted.
bool may_capture_media(std::string_view view_uri, bool audio, bool video);

// Addresses handed to the opener: one the user clicked always goes; without
// a user gesture at most `burst` within `window`, so a script cannot flood
// the desktop with browser windows.
class HandoffLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBurst = 2;
  static constexpr std::chrono::seconds kWindow{10};

  explicit HandoffLimiter(std::size_t burst = kBurst, Clock::duration window = kWindow)
      : burst_(burst), window_(window) {}

  // Whether this handoff may go; counts it when it does.
  bool allow(bool user_gesture, Clock::time_point now);

 private:
  std::size_t burst_;
  Clock::duration window_;
  std::deque<Clock::time_point> recent_;  // unprompted handoffs within the window
};

}  // namespace velmor::shell
