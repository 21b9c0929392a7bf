// The meeting transcript tools: an event's online meeting, its transcripts
// and their WebVTT cues, cached in memory.

#include "mcp_servers/internal/integrations/meetings.h"

#include "core/encoding.h"
#include "core/regex.h"
#include "core/text.h"
#include "graph_client/graph_client.h"
#include "graph_client/graph_url.h"
#include "logger/logger.h"
#include "mcp_servers/internal/integrations/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace velmor::mcp_servers::integrations {

namespace {

// Groups 0 to 2 are the start's hours, minutes and seconds, 3 to 5 the end's. The hours may be
// missing and carry their colon when present. Fractions must be there but are not captured, so
// times are cut to whole seconds: "00:01:05.900 --> 00:01:09.000" gives 65 and 69. Nothing anchors
// the end of the line, so cue settings may follow.
const core::Regex& timing_re() {
  static const core::Regex re(
      R"(^\s*(\d{1,2}:)?(\d{1,2}):(\d{2})\.\d{1,3}\s*-->\s*(\d{1,2}:)?(\d{1,2}):(\d{2})\.\d{1,3})");
  return re;
}
// Group 0 is the speaker, group 1 what follows the tag. The pattern needs the cue's text on one
// line, since the dot does not cross a line break; parse_block joins the lines first.
const core::Regex& voice_re() {
  static const core::Regex re(R"(^<v\s+([^>]+)>(.*)$)");
  return re;
}
const core::Regex& voice_end_re() {
  static const core::Regex re(R"(</v>\s*$)");
  return re;
}

// A group that took no part in the match counts as 0, which covers times without hours; "01:"
// loses its colon and gives 1. The pattern allows two digits at most, so the value cannot
// overflow.
std::uint32_t number(const std::optional<std::string_view>& group) {
  if (!group) return 0;
  std::string_view text = *group;
  if (!text.empty() && text.back() == ':') text.remove_suffix(1);
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// `first` is the index of the hours group, 0 for the start and 3 for the end. "01:02:03" gives
// 3600 + 120 + 3 = 3723.
std::uint32_t seconds_of(const core::RegexMatch& m, std::size_t first) {
  return number(m.groups[first]) * 3600 + number(m.groups[first + 1]) * 60 + number(m.groups[first + 2]);
}

// A CR LF pair and a lone CR each become one LF, so that a blank line between blocks is "\n\n",
// the separator parse_vtt splits on. "a\r\n\r\nb" becomes "a\n\nb".
std::string normalise_line_endings(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      out += '\n';
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      out += content[i];
    }
  }
  return out;
}

// Reads at most one cue from a block that holds no blank line inside. It looks for the first
// timing line and takes the lines after it as the text; a cue identifier above it simply does not
// match. A block without timing, or with timing but no text, gives nothing.
std::optional<TranscriptCue> parse_block(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The search goes line by line, so a "WEBVTT" header with no blank line after it does not hide
  // the cue that follows in the same block.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = core::trim(line);
    if (trimmed.empty() || trimmed == "WEBVTT" || line.starts_with("NOTE")) continue;
    auto found = timing_re().find_all(line);
    if (found.empty()) continue;
    TranscriptCue cue;
    cue.start_seconds = seconds_of(found.front(), 0);
    cue.end_seconds = seconds_of(found.front(), 3);
    std::string joined;
    // The remaining lines are payload, joined by a space so that the voice pattern sees a wrapped
    // cue as a single line.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (core::trim(lines[j]).empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined.append(lines[j]);
    }
    if (joined.empty()) return std::nullopt;
    std::string text;
    // "<v Host>Hello</v>" gives the speaker "Host" and the text "Hello". Without an opening voice
    // tag the cue has no speaker and keeps its joined text.
    auto voice = voice_re().find_all(joined);
    if (!voice.empty() && voice.front().groups[0] && voice.front().groups[1]) {
      cue.speaker = std::string(core::trim(*voice.front().groups[0]));
      const std::string_view rest = *voice.front().groups[1];
      auto end = voice_end_re().find_all(rest);
      if (end.empty())
        text = std::string(rest);
      else
        text = std::string(rest.substr(0, end.front().begin)) + std::string(rest.substr(end.front().end));
    } else {
      text = std::move(joined);
    }
    cue.text = std::string(core::trim(text));
    // Tested again after the tags are removed: "<v Host></v>" is not empty as a line but has no
    // words.
    if (cue.text.empty()) return std::nullopt;
    return cue;
  }
  return std::nullopt;
}

// Graph's records of the meeting lookups.
struct OnlineMeetingResource {
  // May be missing from the answer; meeting_id tests it before use.
  std::optional<std::string> id;
  std::optional<std::string> join_web_url;
  static const core::json::Record<OnlineMeetingResource>& json_table() {
    static const auto t = core::json::Record<OnlineMeetingResource>("OnlineMeetingResource")
                              .optional("id", &OnlineMeetingResource::id)
                              .optional("joinWebUrl", &OnlineMeetingResource::join_web_url);
    return t;
  }
};

struct OnlineMeetingTranscript {
  std::string id;
  // Decides which transcript is the latest when the caller names none; without it a transcript
  // ranks below those with a time.
  std::optional<std::string> created_date_time;
  std::optional<std::string> transcript_content_url;
  std::optional<std::string> meeting_organizer_id;
  static const core::json::Record<OnlineMeetingTranscript>& json_table() {
    static const auto t = core::json::Record<OnlineMeetingTranscript>("OnlineMeetingTranscript")
                              .required("id", &OnlineMeetingTranscript::id)
                              .optional("createdDateTime", &OnlineMeetingTranscript::created_date_time)
                              .optional("transcriptContentUrl", &OnlineMeetingTranscript::transcript_content_url)
                              .optional("meetingOrganizerId", &OnlineMeetingTranscript::meeting_organizer_id);
    return t;
  }
};

constexpr std::string_view kNoTranscripts =
    "This meeting has no transcripts available. Likely the transcription wasn't enabled during the meeting, or it "
    "has not been processed yet.";

// Cuts to whole seconds, so an entry is still served during the second in which it reaches its
// maximum age. `stored` must come from the same clock's now().
std::int64_t age_seconds(const core::Clock& clock, core::Clock::time_point stored) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - stored).count();
}

// The calls of one tool: one client, the server's caches.
class MeetingCalls {
 public:
  // Keeps a reference to the server state, so the object must not outlive it; the handlers create
  // one per tool call.
  MeetingCalls(const IntegrationsServer& s, graph_client::GraphClient client)
      : s_(s), client_(std::move(client)) {}

  // Finds the online meeting behind a calendar event in two requests: the event gives the join
  // link, and the link is the filter for the meeting. Only a found id is cached, so a failed
  // lookup is tried again at the next call.
  core::Result<std::string> meeting_id(const std::string& event_id) const {
    auto& caches = *s_.transcripts;
    {
      // Held for the lookup alone and released before the Graph requests, so a slow answer does
      // not block other calls. Two calls that miss together both ask Graph, and the later store
      // replaces the earlier.
      std::lock_guard lock(caches.meeting_mu);
      auto it = caches.meeting_ids.find(event_id);
      if (it != caches.meeting_ids.end() && age_seconds(*s_.clock, it->second.second) <= kMeetingIdMaxAge)
        return it->second.first;
    }
    auto event = client_.get_event(event_id);
    if (!event.ok()) return event.error().outermost();
    if (!event->is_online_meeting.value_or(false))
      return core::Error("Event is not a Teams online meeting (is_online_meeting=false).");
    // The link inside the online meeting record is preferred; the event's own URL field stands in
    // when that is missing.
    std::optional<std::string> link;
    if (event->online_meeting) link = event->online_meeting->join_url;
    if (!link) link = event->online_meeting_url;
    if (!link) return core::Error("Event has no Teams join URL.");
    // The filter is one query value: quoted for OData, then percent-encoded,
    // so no character of the link can change the query.
    const std::string filter = fmt::format("JoinWebUrl eq '{}'", graph_client::odata_quote(*link));
    auto found = client_.get_json<graph_client::GraphResponse<OnlineMeetingResource>>(
        fmt::format("{}/me/onlineMeetings?$filter={}", client_.base(), core::percent_encode(filter)));
    if (!found.ok()) return found.error().outermost();
    if (found->value.empty() || !found->value.front().id)
      return core::Error(
          "No onlineMeeting found for this event (likely organized by another user; `/me/onlineMeetings` only lists "
          "meetings you organized).");
    std::string id = *found->value.front().id;
    std::lock_guard lock(caches.meeting_mu);
    caches.meeting_ids[event_id] = {id, s_.clock->now()};
    return id;
  }

  core::Result<std::vector<OnlineMeetingTranscript>> transcripts(const std::string& meeting) const {
    // The id goes into the URL path, so it must first become a single path segment; an id that
    // cannot is returned as an error before a request is made.
    VELMOR_ASSIGN_OR_RETURN(std::string segment, graph_client::path_segment(meeting));
    auto listed = client_.get_json<graph_client::GraphResponse<OnlineMeetingTranscript>>(
        fmt::format("{}/me/onlineMeetings/{}/transcripts", client_.base(), segment));
    if (!listed.ok()) return listed.error().outermost();
    return std::move(listed->value);
  }

  // The transcript id with its cues; the latest transcript without an id.
  core::Result<std::pair<std::string, CueList>> cues(const std::string& meeting,
                                                    const std::optional<std::string>& transcript_id) const {
    // An id from the caller is used as it is, without listing the meeting's transcripts first; a
    // wrong one shows up as a download error below.
    std::string id;
    if (transcript_id) {
      id = *transcript_id;
    } else {
      auto listed = transcripts(meeting);
      if (!listed.ok()) return listed.error().outermost().prefixed("Failed to list transcripts");
      if (listed->empty()) return core::Error(std::string(kNoTranscripts));
      const OnlineMeetingTranscript* latest = &listed->front();
      // The times are compared as text, which follows time order as long as they share one ISO
      // 8601 form. A missing time is the empty text and loses to a dated one. With >= the later
      // entry wins a tie, so if none has a time the last one listed is taken.
      for (const auto& t : *listed)
        if (t.created_date_time.value_or("") >= latest->created_date_time.value_or("")) latest = &t;
      id = latest->id;
    }
    auto& caches = *s_.transcripts;
    {
      // Looked up by meeting and transcript id together. As for the meeting ids, the lock is not
      // held while the content is downloaded and parsed.
      std::lock_guard lock(caches.cue_mu);
      auto it = caches.cues.find({meeting, id});
      if (it != caches.cues.end() && age_seconds(*s_.clock, it->second.second) <= kCueMaxAge)
        return std::make_pair(id, it->second.first);
    }
    auto content = client_.get_transcript_content(meeting, id);
    if (!content.ok())
      return content.error().outermost().prefixed("Failed to download transcript content");
    // The cues are made const because one list is shared by the cache and the tool calls that read
    // it; it stays valid for a reader even when the cache entry is replaced.
    auto parsed = std::make_shared<const std::vector<TranscriptCue>>(parse_vtt(*content));
    logger::debug(kMeetingsModule, fmt::format("Parsed {} cues for transcript {}", parsed->size(), id));
    std::lock_guard lock(caches.cue_mu);
    // A transcript that parsed to no cues is stored as well, so it is not downloaded again until
    // the entry is too old.
    caches.cues[{meeting, id}] = {parsed, s_.clock->now()};
    return std::make_pair(id, CueList(parsed));
  }

 private:
  const IntegrationsServer& s_;
  graph_client::GraphClient client_;
};

// Ends a tool early, before a Graph request, when no token can be had. The text passed on becomes
// the start of "Meeting transcript tools require a token manager".
core::Result<MeetingCalls> calls_for(const IntegrationsServer& s, const Cancel& cancel) {
  VELMOR_ASSIGN_OR_RETURN(graph_client::GraphClient client, token_client(s, "Meeting transcript tools", cancel));
  return MeetingCalls(s, std::move(client));
}

// The JSON form of a cue in the segment and search answers; the listing builds its preview with
// cue_value instead.
struct TranscriptCueDto {
  std::uint32_t start_seconds = 0;
  std::uint32_t end_seconds = 0;
  std::optional<std::string> speaker;
  std::string text;
  static const core::json::Record<TranscriptCueDto>& json_table() {
    static const auto t = core::json::Record<TranscriptCueDto>("TranscriptCueDto")
                              .required("start_seconds", &TranscriptCueDto::start_seconds)
                              .required("end_seconds", &TranscriptCueDto::end_seconds)
                              .optional("speaker", &TranscriptCueDto::speaker)
                              .required("text", &TranscriptCueDto::text);
    return t;
  }
};

// Filled by position: start and end have the same type, so swapping the fields of the struct would
// still compile and exchange the times.
TranscriptCueDto dto(const TranscriptCue& c) { return {c.start_seconds, c.end_seconds, c.speaker, c.text}; }

nlohmann::json cue_value(const TranscriptCue& c) {
  return {{"end_seconds", c.end_seconds},
          {"speaker", c.speaker ? nlohmann::json(*c.speaker) : nlohmann::json(nullptr)},
          {"start_seconds", c.start_seconds},
          {"text", c.text}};
}

struct MeetingTranscriptSegmentResponse {
  std::string transcript_id;
  // Rounded up from the latest cue end, so it can be a little longer than the talk.
  std::uint32_t total_duration_minutes = 0;
  std::uint32_t segment_start_minute = 0;
  std::uint32_t segment_end_minute = 0;
  // True when the transcript goes on after segment_end_minute; the caller can then ask again with
  // that minute as the start.
  bool has_more = false;
  std::vector<TranscriptCueDto> cues;
  static const core::json::Record<MeetingTranscriptSegmentResponse>& json_table() {
    using R = MeetingTranscriptSegmentResponse;
    static const auto t = core::json::Record<R>("MeetingTranscriptSegmentResponse")
                              .required("transcript_id", &R::transcript_id)
                              .required("total_duration_minutes", &R::total_duration_minutes)
                              .required("segment_start_minute", &R::segment_start_minute)
                              .required("segment_end_minute", &R::segment_end_minute)
                              .required("has_more", &R::has_more)
                              .required("cues", &R::cues);
    return t;
  }
};

struct TranscriptSearchMatch {
  TranscriptCueDto matched_cue;
  std::optional<TranscriptCueDto> context_before;
  std::optional<TranscriptCueDto> context_after;
  static const core::json::Record<TranscriptSearchMatch>& json_table() {
    using R = TranscriptSearchMatch;
    static const auto t = core::json::Record<R>("TranscriptSearchMatch")
                              .required("matched_cue", &R::matched_cue)
                              .optional("context_before", &R::context_before)
                              .optional("context_after", &R::context_after);
    return t;
  }
};

struct MeetingTranscriptSearchResponse {
  std::string transcript_id;
  // Counts the matching cues of the whole transcript, while returned_matches is the size of the
  // capped list: 45 hits give 45 and 30.
  std::uint32_t total_matches = 0;
  std::uint32_t returned_matches = 0;
  std::vector<TranscriptSearchMatch> matches;
  static const core::json::Record<MeetingTranscriptSearchResponse>& json_table() {
    using R = MeetingTranscriptSearchResponse;
    static const auto t = core::json::Record<R>("MeetingTranscriptSearchResponse")
                              .required("transcript_id", &R::transcript_id)
                              .required("total_matches", &R::total_matches)
                              .required("returned_matches", &R::returned_matches)
                              .required("matches", &R::matches);
    return t;
  }
};

constexpr std::size_t kMaxReturnedMatches = 30;

// The log and the model get the same error text; the log names the tool, the answer carries the
// prefix.
std::string failure(std::string_view tool, std::string_view prefix, const core::Error& error) {
  const std::string text = error.message();
  logger::error(kMeetingsModule, fmt::format("{} failed: {}", tool, text));
  return integrations_error_json(fmt::format("{}: {}", prefix, text));
}

}  // namespace

std::vector<TranscriptCue> parse_vtt(std::string_view content) {
  const std::string text = normalise_line_endings(content);
  std::vector<TranscriptCue> cues;
  std::size_t start = 0;
  // Surplus line breaks between blocks do no harm, since parse_block passes over empty lines.
  // After the last block `end` is the size of the text, so the step of two ends the loop; empty
  // content is one empty block and gives no cues.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (auto cue = parse_block(std::string_view(text).substr(start, end - start))) cues.push_back(std::move(*cue));
    start = end + 2;
  }
  return cues;
}

std::uint32_t transcript_duration_minutes(const std::vector<TranscriptCue>& cues) {
  std::uint32_t last = 0;
  // Takes the greatest end and not that of the last cue, because cues may overlap. Adding 59
  // rounds up: 60 seconds are 1 minute, 61 are 2, and an empty list gives 0.
  for (const auto& c : cues) last = std::max(last, c.end_seconds);
  return (last + 59) / 60;
}

std::string list_meeting_transcripts(const IntegrationsServer& s, const ListMeetingTranscriptsRequest& r,
                                     const Cancel& c) {
  // The work runs in a lambda with a Result so that each step can return early, and one place
  // below turns an error into the tool's answer. The other two tools are built the same way.
  auto answer = [&]() -> core::Result<nlohmann::json> {
    VELMOR_ASSIGN_OR_RETURN(MeetingCalls calls, calls_for(s, c));
    VELMOR_ASSIGN_OR_RETURN(std::string meeting, calls.meeting_id(r.event_id));
    auto listed = calls.transcripts(meeting);
    if (!listed.ok()) return listed.error().outermost().prefixed("Failed to list transcripts");
    nlohmann::json items = nlohmann::json::array();
    for (const auto& t : *listed) {
      // Needs the cues of each listed transcript, so a first call may download them one after
      // another, and one failed download fails the whole listing. The cues stay cached for later
      // segment and search calls.
      VELMOR_ASSIGN_OR_RETURN(auto found, calls.cues(meeting, t.id));
      const std::vector<TranscriptCue>& cues = *found.second;
      std::vector<std::string> speakers;
      // Collects each speaker once, in the order in which they first speak.
      for (const auto& cue : cues)
        if (cue.speaker && std::find(speakers.begin(), speakers.end(), *cue.speaker) == speakers.end())
          speakers.push_back(*cue.speaker);
      nlohmann::json preview = nlohmann::json::array();
      for (std::size_t i = 0; i < cues.size() && i < 3; ++i) preview.push_back(cue_value(cues[i]));
      items.push_back({{"created_date_time", t.created_date_time ? nlohmann::json(*t.created_date_time)
                                                                 : nlohmann::json(nullptr)},
                       {"duration_minutes", transcript_duration_minutes(cues)},
                       {"preview_first_cues", std::move(preview)},
                       {"speakers", speakers},
                       {"transcript_id", t.id},
                       {"turn_count", cues.size()}});
    }
    return nlohmann::json{{"count", items.size()}, {"transcripts", std::move(items)}, {"type", "meeting_transcripts"}};
  }();
  if (!answer.ok()) return failure("list_meeting_transcripts", "Failed to list meeting transcripts", answer.error());
  return result_text(*answer);
}

std::string get_meeting_transcript_segment(const IntegrationsServer& s, const GetMeetingTranscriptSegmentRequest& r,
                                           const Cancel& c) {
  auto answer = [&]() -> core::Result<MeetingTranscriptSegmentResponse> {
    VELMOR_ASSIGN_OR_RETURN(MeetingCalls calls, calls_for(s, c));
    VELMOR_ASSIGN_OR_RETURN(std::string meeting, calls.meeting_id(r.event_id));
    VELMOR_ASSIGN_OR_RETURN(auto found, calls.cues(meeting, r.transcript_id));
    const std::vector<TranscriptCue>& cues = *found.second;
    MeetingTranscriptSegmentResponse out;
    out.transcript_id = found.first;
    const std::uint32_t total = transcript_duration_minutes(cues);
    out.total_duration_minutes = total;
    std::uint32_t start = 0;
    // Either bound alone is enough: the start defaults to 0 and the end to 20 minutes after the
    // start. Start 15 in a transcript of 50 minutes gives 15 to 35 with more to come.
    if (r.start_minute || r.end_minute) {
      start = r.start_minute.value_or(0);
      // Added in 64 bits, so a start near the 32-bit maximum does not wrap round to a small end.
      const std::uint64_t end = r.end_minute ? *r.end_minute : std::uint64_t(start) + 20;
      // The reported end is cut to the duration, but has_more compares the requested one. A start
      // at or past the duration finds no cues, as none ends later.
      out.segment_end_minute = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, total));
      out.has_more = end < total;
    } else if (total > 30) {
      out.segment_end_minute = 20;
      out.has_more = true;
    } else {
      out.segment_end_minute = total;
    }
    out.segment_start_minute = start;
    const std::uint64_t from = std::uint64_t(start) * 60;
    const std::uint64_t to = std::uint64_t(out.segment_end_minute) * 60;
    // Keeps cues that overlap the segment, not just those inside it. One from 1190 to 1210 seconds
    // is in both 0 to 20 and 20 to 40 minutes, so nothing said across a border is lost, but
    // neighbouring segments can repeat a cue.
    for (const auto& cue : cues)
      if (cue.start_seconds < to && cue.end_seconds > from) out.cues.push_back(dto(cue));
    return out;
  }();
  if (!answer.ok())
    return failure("get_meeting_transcript_segment", "Failed to fetch transcript segment", answer.error());
  return record_text(*answer);
}

std::string search_meeting_transcript(const IntegrationsServer& s, const SearchMeetingTranscriptRequest& r,
                                      const Cancel& c) {
  auto answer = [&]() -> core::Result<MeetingTranscriptSearchResponse> {
    // An empty needle would be found in each cue, so a blank query is refused here, before a token
    // or a Graph request is spent on it.
    if (core::trim(r.query).empty()) return core::Error("Query cannot be empty");
    VELMOR_ASSIGN_OR_RETURN(MeetingCalls calls, calls_for(s, c));
    VELMOR_ASSIGN_OR_RETURN(std::string meeting, calls.meeting_id(r.event_id));
    VELMOR_ASSIGN_OR_RETURN(auto found, calls.cues(meeting, r.transcript_id));
    const std::vector<TranscriptCue>& cues = *found.second;
    // Query and cue text are lowered by the same function, so case does not matter. The query is
    // not trimmed: spaces around it are part of the match.
    const std::string needle = core::unicode_lower(r.query);
    MeetingTranscriptSearchResponse out;
    out.transcript_id = found.first;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      if (core::unicode_lower(cues[i].text).find(needle) == std::string::npos) continue;
      // Counted before the cap is tested, and the loop goes on past it, so the total stays exact
      // when the list is full.
      ++out.total_matches;
      if (out.matches.size() >= kMaxReturnedMatches) continue;
      TranscriptSearchMatch m;
      m.matched_cue = dto(cues[i]);
      // The context is the cue directly before and after in the transcript, matching or not. The
      // first cue has none before it and the last none after, and two adjacent hits appear in each
      // other's context.
      if (i > 0) m.context_before = dto(cues[i - 1]);
      if (i + 1 < cues.size()) m.context_after = dto(cues[i + 1]);
      out.matches.push_back(std::move(m));
    }
    out.returned_matches = static_cast<std::uint32_t>(out.matches.size());
    return out;
  }();
  if (!answer.ok()) return failure("search_meeting_transcript", "Failed to search transcript", answer.error());
  return record_text(*answer);
}

}  // namespace velmor::mcp_servers::integrations
