// Where a view may navigate, and the limit on addresses handed to the opener
// without a click.

#include "shell/navigation_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell = velmor::shell;

namespace {

TEST(NavigationRules, OwnPagesAlwaysAndABlankPageOnlyBeforeAnything) {
  struct Case {
    const char* target;
    const char* current;
    bool ok;
  };
  const Case cases[] = {
      {"velmor://app/", "", true},
      {"velmor://app/index.html#chat", "velmor://app/", true},
      {"about:blank", "", true},
      {"about:blank", "about:blank", true},
      {"about:blank", "velmor://app/", false},
      {"about:blank#x", "", false},
      {"about:srcdoc", "", false},
      {"velmor://app", "", false},
      {"velmor://apps/", "velmor://app/", false},
      {"https://example.org/", "velmor://app/", false},
      {"data:text/html,x", "velmor://app/", false},
      {"", "velmor://app/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::may_navigate(c.target, c.current), c.ok) << c.target << " from " << c.current;
}

// A request passes only as audio without video from an own page. Asking for neither is refused
// too, even there.
TEST(NavigationRules, OnlyTheAppsOwnPageMayRecordSoundAndNothingMayFilm) {
  struct Case {
    const char* uri;
    bool audio, video;
    bool ok;
  };
  const Case cases[] = {
      {"velmor://app/", true, false, true},
      {"velmor://app/index.html#chat", true, false, true},
      {"velmor://app/", true, true, false},
      {"velmor://app/", false, true, false},
      {"velmor://app/", false, false, false},
      {"velmor://apps/", true, false, false},
      {"velmor://app", true, false, false},
      {"about:blank", true, false, false},
      {"https://example.org/", true, false, false},
      {"", true, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell::may_capture_media(c.uri, c.audio, c.video), c.ok) << c.uri << " audio " << c.audio << " video " << c.video;
}

TEST(HandoffLimiter, ClicksAlwaysPassAndUnpromptedHandoffsAreLimitedPerWindow) {
  using namespace std::chrono_literals;
  // The steps are offsets from this fixed point, so the exact ten-second edge can be hit without
  // sleeping.
  const auto t0 = shell::HandoffLimiter::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool gesture;
    bool allowed;
  };
  // Two within ten seconds without a click; clicks neither count nor wait.
  const std::vector<Step> steps = {
      {0ms, false, true},     {1ms, false, true},     {2ms, false, false},   {3ms, true, true},
      {4ms, true, true},      {9999ms, false, false}, {10000ms, false, true}, {10001ms, false, true},
      {10002ms, false, false}, {20001ms, false, true}, {30001ms, false, true}, {30002ms, false, true},  {30003ms, false, false},
  };
  // One limiter lives through every step, so their order matters. The handoffs at 0 and 1 ms fill
  // the window, and 9999 ms is refused. At 10000 ms the first is exactly ten seconds old and no
  // longer counts. Refused attempts are not counted either, or the one at 9999 ms would help block
  // 10001 ms.
  shell::HandoffLimiter limiter;
  for (const Step& s : steps)
    EXPECT_EQ(limiter.allow(s.gesture, t0 + s.at), s.allowed) << "at " << s.at.count() << " ms";
}

}  // namespace
