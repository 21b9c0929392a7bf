/*
 * Turns the texts, tool calls and reasoning of a turn into the flat list of JSON parts, and
 * escapes text for HTML. build_ui_parts groups the calls by the step that step_of reads from them,
 * then walks the text segments, whose index is the step number. tool_call_part gives each call the
 * same set of keys, with null or a default where the entry has nothing usable.
 */
#include "chat_kestrun/ui_parts.h"

#include "core/text.h"

#include <map>

namespace velmor::chat_kestrun {

using nlohmann::json;

namespace {

json member_or_null(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? json(nullptr) : *it;
}

std::string text_or_empty(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json tool_call_part(const json& entry, std::uint64_t step) {
  json part = json::object();
  part["type"] = "tool-call";
  part["id"] = text_or_empty(entry, "id");
  part["name"] = text_or_empty(entry, "name");
  auto stage = entry.find("stage");
  // An entry without a textual stage counts as complete, so a call still under way must say so
  // itself.
  part["stage"] = stage != entry.end() && stage->is_string() ? stage->get<std::string>() : std::string("complete");
  // The step the call was grouped under, not the entry's own value: an iteration of -1 is shown as
  // 0.
  part["iteration"] = step;
  part["arguments"] = member_or_null(entry, "arguments");
  part["resultCount"] = member_or_null(entry, "result_count");
  part["resultPreview"] = member_or_null(entry, "result_preview");
  part["resultText"] = member_or_null(entry, "result_text");
  part["pipelineMetadata"] = member_or_null(entry, "pipeline_metadata");
  part["elapsedMs"] = member_or_null(entry, "elapsed_ms");
  part["errorMessage"] = member_or_null(entry, "error_message");
  return part;
}

std::uint64_t step_of(const json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("iteration");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // JSON keeps signed and unsigned integers apart, so a number built from a plain int arrives
  // here. Negative numbers, fractions and text fall to step 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::vector<json> build_ui_parts(const std::vector<std::string>& text_segments, const std::vector<json>& tool_calls,
                                 const std::optional<std::string>& reasoning) {
  std::vector<json> parts;
  if (reasoning && !reasoning->empty()) parts.push_back({{"type", "reasoning"}, {"text", *reasoning}});

  // Holds pointers into tool_calls, which must not change while the map is in use. Calls of one
  // step keep their input order.
  std::map<std::uint64_t, std::vector<const json*>> by_step;
  for (const auto& entry : tool_calls) by_step[step_of(entry)].push_back(&entry);
  const json empty = json::object();

  const std::size_t n = text_segments.size();
  for (std::size_t j = 0; j < n; ++j) {
    const std::string_view trimmed = core::trim(text_segments[j]);
    if (!trimmed.empty()) parts.push_back({{"type", "text"}, {"text", std::string(trimmed)}});
    if (auto it = by_step.find(j); it != by_step.end())
      for (const json* e : it->second) parts.push_back(tool_call_part(e->is_object() ? *e : empty, j));
    // Boundaries stand only between segments, also after a blank one. Segments "a", "" and "b"
    // with one call in step 1 give: text a, boundary 0, the call, boundary 1, text b.
    if (j + 1 < n) parts.push_back({{"type", "step-start"}, {"iteration", j}});
  }
  // The map is sorted, so with two segments, calls of steps 5 and 3 come out as 3, then 5. Without
  // segments every call is added here.
  for (const auto& [step, entries] : by_step) {
    if (step < n) continue;
    for (const json* e : entries) parts.push_back(tool_call_part(e->is_object() ? *e : empty, step));
  }
  return parts;
}

std::string escape_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it inserts are not escaped again; text that was
  // already escaped is.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmor::chat_kestrun
