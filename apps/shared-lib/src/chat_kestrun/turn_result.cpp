/*
 * Builds the final ChatResponse of a turn from its collected products and writes it as ordered
 * JSON. build_chat_response maps the stop reason and token usage, and validate_citations joins the
 * text segments into the message, dropping trailing reference lists and markers that match no
 * registry entry. The response's text_segments keep the text as it was before that cleaning.
 */
#include "chat_kestrun/turn_result.h"

#include "core/regex.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace velmor::chat_kestrun {

nlohmann::ordered_json to_json(const ToolCallRecord& r) {
  nlohmann::ordered_json out;
  out["id"] = r.id;
  out["name"] = r.name;
  out["arguments"] = r.arguments;
  out["result"] = r.result;
  return out;
}

// Optional fields are left out when unset, not written as null, while the lists are written even
// when empty. `end` is not written; a cancelled turn shows in the JSON through its finish_reason.
nlohmann::ordered_json to_json(const ChatResponse& r) {
  nlohmann::ordered_json out;
  out["message"] = r.message;
  out["citations"] = nlohmann::ordered_json::array();
  for (const auto& c : r.citations) out["citations"].push_back(to_json(c));
  out["tools_called"] = r.tools_called;
  out["generated_images"] = r.generated_images;
  out["generated_videos"] = r.generated_videos;
  if (r.reasoning_content) out["reasoning_content"] = *r.reasoning_content;
  if (r.token_usage) out["token_usage"] = llm_client::to_json(*r.token_usage);
  if (r.context_size_tokens) out["context_size_tokens"] = *r.context_size_tokens;
  out["tool_history"] = nlohmann::ordered_json::array();
  for (const auto& t : r.tool_history) out["tool_history"].push_back(to_json(t));
  out["text_segments"] = r.text_segments;
  if (r.finish_reason) out["finish_reason"] = *r.finish_reason;
  return out;
}

std::string finish_reason_text(const kestrun::StopReason& reason) {
  using K = kestrun::StopReason::Kind;
  switch (reason.kind) {
    case K::EndTurn: return "stop";
    case K::ToolUse: return "tool_calls";
    case K::MaxTokens: return "length";
    case K::StopSequence: return "stop";
    case K::Aborted: return "cancelled";
    case K::Other: return reason.detail;
  }
  // Reached only when `kind` holds a value outside the cases above.
  return "stop";
}

std::optional<llm_client::TokenUsage> token_usage_of(const kestrun::RunUsage& usage) {
  // With no input and no output tokens the usage counts as unknown, whatever the other counters
  // say.
  if (usage.input_tokens == 0 && usage.output_tokens == 0) return std::nullopt;
  llm_client::TokenUsage out;
  out.prompt_tokens = usage.input_tokens;
  out.completion_tokens = usage.output_tokens;
  // Reasoning and cached tokens are not added: 100 in and 20 out give 120.
  out.total_tokens = usage.input_tokens + usage.output_tokens;
  if (usage.reasoning_tokens) out.reasoning_tokens = usage.reasoning_tokens;
  if (usage.cached_input_tokens) out.cached_input_tokens = usage.cached_input_tokens;
  return out;
}

namespace {

// The lines of a text as a line reader sees them: no final empty line after
// a closing "\n", a "\r" before "\n" dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_reference_line(std::string_view line) {
  static const core::Regex bracketed(R"(\[\d{1,2}\])");
  static const core::Regex numbered(R"(^\d+\.\s)");
  const std::string_view trimmed = core::trim(line);
  // A line starting with "[" needs a one- or two-digit marker anywhere in it, as in "[1] Title".
  // Other lines must start like "12. Title"; "12.Title" does not count.
  if (trimmed.starts_with('[')) return bracketed.search(trimmed);
  return numbered.search(trimmed);
}

// The segment without a trailing reference section.
std::string strip_reference_section(const std::string& segment) {
  static const core::Regex heading(
      R"((?im)^#{0,4}\s*(?:citas|referencias?|fuentes|sources|references|bibliography|bibliografía)\s*:?\s*$)");
  const auto lines = split_lines(segment);
  const std::size_t count = lines.size();
  if (count == 0) return segment;
  // Headings are looked for only near the end, so one early in a long text stays. With 30 lines
  // the reach is 15 and indexes 15 to 29 are checked; up to 7 lines the whole segment is.
  const std::size_t reach = count / 3 + 5;
  const std::size_t lowest = count > reach ? count - reach : 0;
  for (std::size_t i = count; i-- > lowest;) {
    if (!heading.search(lines[i])) continue;
    bool has_reference = false;
    // One reference line anywhere below the heading is enough, and then everything from the
    // heading down is cut, including text after the list. A heading with none below it is passed
    // over and the scan goes on upwards.
    for (std::size_t j = i + 1; j < count && !has_reference; ++j) has_reference = is_reference_line(lines[j]);
    if (!has_reference) continue;
    std::size_t keep = i;
    while (keep > 0 && core::trim(lines[keep - 1]).empty()) --keep;
    // Joining with "\n" turns "\r\n" endings into "\n" in a shortened segment; a segment without a
    // reference section is returned unchanged.
    std::string out;
    for (std::size_t k = 0; k < keep; ++k) {
      if (k) out += "\n";
      out += lines[k];
    }
    if (segment.ends_with('\n')) out += "\n";
    return out;
  }
  return segment;
}

}  // namespace

std::string validate_citations(const std::vector<std::string>& text_segments, const SourceRegistry& registry) {
  static const core::Regex marker(R"(\[(\d{1,2})\])");
  const auto entries = registry.entries();
  const std::size_t n = entries.size();

  std::string raw;
  for (const auto& s : text_segments) raw += s;
  // Counted before the reference lists are cut, so markers inside those lists are included.
  const std::size_t raw_markers = count_citation_markers(raw);
  std::set<unsigned> used;
  for (const auto& m : marker.find_all(raw)) used.insert(static_cast<unsigned>(std::stoul(std::string(*m.groups[0]))));

  std::string final_text;
  for (const auto& segment : text_segments) {
    const std::string body = strip_reference_section(segment);
    final_text += marker.replace_all(body, [&](const core::RegexMatch& m) {
      const std::string whole = body.substr(m.begin, m.end - m.begin);
      // A marker followed directly by "(" is a Markdown link such as "[12](page)", so it stays
      // whatever its number.
      if (m.end < body.size() && body[m.end] == '(') return whole;
      const unsigned number = static_cast<unsigned>(std::stoul(std::string(*m.groups[0])));
      // Markers count from 1: with three entries "[3]" stays, while "[0]" and "[4]" are removed.
      if (number >= 1 && number <= n) return whole;
      return std::string();
    });
  }
  const std::size_t post_markers = count_citation_markers(final_text);
  logger::debug("chat_kestrun", fmt::format("validate_citations: registry_len={}, raw_markers={}, post_markers={}, "
                                            "final_text_len={}",
                                            n, raw_markers, post_markers, final_text.size()));
  // Warns when the text had markers and none survived, listing the distinct numbers used.
  if (raw_markers > 0 && post_markers == 0) {
    logger::warn("chat_kestrun",
                 fmt::format("validate_citations stripped ALL {} markers (model used numbers [{}] but registry only "
                             "has [1..={}])",
                             raw_markers, fmt::join(used, ", "), n));
  }
  return final_text;
}

ChatResponse build_chat_response(TurnProducts p, const SourceRegistry& registry) {
  ChatResponse r;
  if (p.outcome) r.finish_reason = finish_reason_text(*p.outcome);
  if (p.outcome && p.outcome->is_aborted()) r.end = TurnEnd::Cancelled;
  r.token_usage = token_usage_of(p.usage);
  // Must run before text_segments is moved into the response below, or the message would be built
  // from emptied segments.
  r.message = validate_citations(p.text_segments, registry);
  r.citations = registry.entries();
  r.tools_called = std::move(p.tools_called);
  r.generated_images = std::move(p.generated_images);
  r.generated_videos = std::move(p.generated_videos);
  if (!p.reasoning.empty()) r.reasoning_content = std::move(p.reasoning);
  if (p.context_size_tokens) r.context_size_tokens = p.context_size_tokens;
  r.tool_history = std::move(p.tool_history);
  r.text_segments = std::move(p.text_segments);
  return r;
}

}  // namespace velmor::chat_kestrun
