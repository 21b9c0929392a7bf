#pragma once
// Meeting transcripts: WebVTT cues, and the two caches of the meeting tools
// (an event's online-meeting id for 10 minutes, a transcript's cues for 30).

#include "core/clock.h"
#include "core/mutex.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::mcp_servers::integrations {

struct TranscriptCue {
  std::string text;
  std::optional<std::string> speaker;
  std::uint32_t start_seconds = 0;
  std::uint32_t end_seconds = 0;
  bool operator==(const TranscriptCue&) const = default;
};

using CueList = std::shared_ptr<const std::vector<TranscriptCue>>;

// At most one cue per block; line endings are made LF first.
std::vector<TranscriptCue> parse_vtt(std::string_view content);

// Whole minutes, rounded up, to the last cue's end.
std::uint32_t transcript_duration_minutes(const std::vector<TranscriptCue>& cues);

inline constexpr std::int64_t kMeetingIdMaxAge = 599;
inline constexpr std::int64_t kCueMaxAge = 1799;

struct TranscriptCaches {
  core::Mutex meeting_mu;
  // By event id.
  std::map<std::string, std::pair<std::string, core::Clock::time_point>> meeting_ids VELMOR_GUARDED_BY(meeting_mu);
  core::Mutex cue_mu;
  std::map<std::pair<std::string, std::string>, std::pair<CueList, core::Clock::time_point>> cues
      VELMOR_GUARDED_BY(cue_mu);
};

}  // namespace velmor::mcp_servers::integrations
