/*
 * Gathers the sources that tool results mention, numbers them, and tells the model how to cite
 * them. After a tool call the middleware searches the JSON result for known record shapes,
 * registers each new source and puts "Fuente [n]" lines in front of the result. Before a model
 * request it appends the catalogue of registered sources to the system prompt. Both hooks work on
 * one mutex-protected registry, so a number refers to the same source in the tool result and in
 * the catalogue. split_source_preamble undoes the prefix for readers that need the bare result.
 */
#include "chat_kestrun/source_registry.h"

#include "core/hash.h"
#include "core/json.h"
#include "core/regex.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::chat_kestrun {

using nlohmann::json;

// The ordered type writes members in the order they are set here. Optional fields that are empty
// are left out rather than written as null.
nlohmann::ordered_json to_json(const Citation& c) {
  nlohmann::ordered_json out;
  out["citation_type"] = c.citation_type;
  out["ref_number"] = c.ref_number;
  out["id"] = c.id;
  out["name"] = c.name;
  out["path"] = c.path;
  out["tool_name"] = c.tool_name;
  if (c.excerpt) out["excerpt"] = *c.excerpt;
  if (c.relevance_score) out["relevance_score"] = core::json::f32_value(*c.relevance_score);
  out["origin"] = c.origin;
  if (c.start_datetime) out["start_datetime"] = *c.start_datetime;
  if (c.end_datetime) out["end_datetime"] = *c.end_datetime;
  if (c.location) out["location"] = *c.location;
  if (c.section_title) out["section_title"] = *c.section_title;
  if (c.page_number) out["page_number"] = *c.page_number;
  return out;
}

std::size_t SourceRegistry::size() const {
  std::lock_guard g(mu_);
  return sources_.size();
}

bool SourceRegistry::contains(std::string_view citation_type, std::int64_t id) const {
  std::lock_guard g(mu_);
  // Type and id count together: email 5 and note 5 are different sources.
  for (const auto& [type, seen_id] : seen_)
    if (type == citation_type && seen_id == id) return true;
  return false;
}

// Returns the new number, or nothing when the source is already known. The duplicate check and the
// insertion share one lock, so two threads cannot both add the same source or receive the same
// number.
std::optional<std::uint64_t> SourceRegistry::register_source(Citation citation) {
  std::lock_guard g(mu_);
  for (const auto& [type, seen_id] : seen_)
    if (type == citation.citation_type && seen_id == citation.id) return std::nullopt;
  seen_.emplace_back(citation.citation_type, citation.id);
  // Numbers start at 1 and follow the order of registration, so the third source gets 3. A number
  // already in the citation is overwritten.
  citation.ref_number = sources_.size() + 1;
  const std::uint64_t number = citation.ref_number;
  sources_.push_back(std::move(citation));
  return number;
}

// Returns a copy made under the lock, so the caller can go through it while other threads register
// sources.
std::vector<Citation> SourceRegistry::entries() const {
  std::lock_guard g(mu_);
  return sources_;
}

std::size_t count_citation_markers(std::string_view text) {
  // Matches one or two digits in brackets and counts repeats: "[3] and [12], see [3]" gives 3,
  // while "[123]" gives none.
  static const core::Regex marker(R"(\[\d{1,2}\])");
  return marker.find_all(text).size();
}

namespace {

std::string_view kind_label(std::string_view type) {
  if (type == "calendar") return "Evento: ";
  if (type == "email") return "Email: ";
  if (type == "teams") return "Teams: ";
  if (type == "note") return "OneNote: ";
  if (type == "web") return "Web: ";
  // Files and unknown types get no label and show their name alone.
  return "";
}

}  // namespace

// Writes one line per source. File 1 named plan.docx with path docs/plan.docx becomes [1]
// plan.docx (docs/plan.docx): followed by the quoted excerpt, or by empty quotes when there is
// none. Paths are shown for files and web pages.
std::string source_catalog(const std::vector<Citation>& sources) {
  if (sources.empty()) return {};
  std::string out = "## Fuentes disponibles (citar usando [número]):\n";
  for (const auto& s : sources) {
    std::string detail;
    if ((s.citation_type == "file" || s.citation_type == "web") && !s.path.empty()) detail = fmt::format(" ({})", s.path);
    out += fmt::format("[{}] {}{}{}: \"{}\"\n", s.ref_number, kind_label(s.citation_type), s.name, detail,
                       s.excerpt.value_or(""));
  }
  return out;
}

namespace {

// The pointer leads into the given object and is valid only as long as that object is alive and
// unchanged; null covers both a missing member and one that is not text.
const json* text_member_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::optional<std::string> text_of(const json& object, const char* key) {
  if (const json* v = text_member_of(object, key)) return v->get<std::string>();
  return std::nullopt;
}

// The order of the keys is the order of preference. A key whose value is not text is skipped, but
// an empty text is accepted.
std::optional<std::string> first_text(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto v = text_of(object, key)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative numbers are unsigned already; this line accepts those that code stored as
  // signed. A negative number, 42.0 or "42" gives nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

// Preview texts: 200 characters at most, "..." when cut.
std::optional<std::string> quote(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view cut = core::truncate_chars(*text, 200);
  // Comparing sizes shows whether anything was cut. A text of 250 characters comes back as 200
  // plus "...", and one of exactly 200 comes back unchanged.
  if (cut.size() == text->size()) return text;
  return std::string(cut) + "...";
}

// Gives a numeric id to sources known by text, such as a URL, so the registry can recognise
// repeats. The conversion to signed can make the id negative.
std::int64_t hashed_id(const std::string& text) { return static_cast<std::int64_t>(core::siphash13_text(text)); }

// Fills what the source kinds have in common. The reference number is left for the registry to
// assign.
Citation base(std::string type, std::int64_t id, std::string title, std::string path, const std::string& tool) {
  Citation c;
  c.citation_type = std::move(type);
  c.id = id;
  c.name = std::move(title);
  c.path = std::move(path);
  c.tool_name = tool;
  c.relevance_score = 1.0f;
  c.origin = "toolresult";
  return c;
}

// The source one object names, when it names one.
std::optional<Citation> object_source(const json& o, const std::string& tool) {
  // Calendar event.
  if (auto it = o.find("event_id"); it != o.end()) {
    // Each kind needs both its id and a title. If one is missing, the object is still tried
    // against the kinds further down.
    if (auto subject = text_of(o, "subject")) {
      std::optional<std::int64_t> id;
      if (auto n = unsigned_member(o, "event_id")) id = static_cast<std::int64_t>(*n);
      else if (it->is_string()) id = hashed_id(it->get<std::string>());
      if (id) {
        Citation c = base("calendar", *id, *subject, text_of(o, "web_link").value_or(""), tool);
        c.start_datetime = text_of(o, "start_datetime");
        c.end_datetime = text_of(o, "end_datetime");
        c.location = text_of(o, "location");
        return c;
      }
    }
  }
  // Teams message.
  if (auto id = unsigned_member(o, "message_id")) {
    if (auto title = first_text(o, {"chat_title", "chat_name"})) {
      Citation c = base("teams", static_cast<std::int64_t>(*id), *title,
                        first_text(o, {"web_url", "web_link"}).value_or(""), tool);
      c.excerpt = quote(first_text(o, {"content_preview", "body_preview"}));
      return c;
    }
  }
  // Email.
  if (auto id = unsigned_member(o, "email_id")) {
    if (auto subject = text_of(o, "subject")) {
      Citation c = base("email", static_cast<std::int64_t>(*id), *subject, text_of(o, "web_link").value_or(""), tool);
      c.excerpt = quote(first_text(o, {"content_preview", "body_preview"}));
      return c;
    }
  }
  // OneNote page.
  if (auto id = unsigned_member(o, "note_id")) {
    if (auto title = text_of(o, "title")) {
      Citation c = base("note", static_cast<std::int64_t>(*id), *title,
                        first_text(o, {"web_url", "web_link"}).value_or(""), tool);
      c.excerpt = quote(text_of(o, "content_preview"));
      return c;
    }
  }
  // Web page.
  if (auto url = text_of(o, "url"); url && url->starts_with("http")) {
    // Records of other kinds can carry a URL too. An email without a subject, for instance, must
    // not turn into a web source.
    const bool other_kind = o.contains("event_id") || o.contains("email_id") || o.contains("message_id") ||
                            o.contains("note_id");
    if (auto title = text_of(o, "title"); title && !other_kind) {
      Citation c = base("web", hashed_id(*url), *title, *url, tool);
      c.excerpt = quote(text_of(o, "snippet"));
      return c;
    }
  }
  // File.
  if (auto id = unsigned_member(o, "file_id")) {
    // Prefers the file name as title and falls back to the path.
    if (auto title = first_text(o, {"file_name", "file_path"})) {
      Citation c = base("file", static_cast<std::int64_t>(*id), *title, text_of(o, "file_path").value_or(""), tool);
      c.excerpt = quote(first_text(o, {"preview", "excerpt_preview", "content_preview"}));
      c.section_title = text_of(o, "section_title");
      c.page_number = integer_member(o, "page_number");
      // A page number on the record itself wins over the one in segment_info.
      if (!c.page_number) {
        if (auto seg = o.find("segment_info"); seg != o.end() && seg->is_object())
          c.page_number = integer_member(*seg, "current_page");
      }
      return c;
    }
  }
  return std::nullopt;
}

// Descends through lists and objects until an object names a source. Members are visited in key
// order, not in the order of the text, so sources under "a" are numbered before those under "b".
void walk(const json& value, const std::string& tool, SourceRegistry& registry, std::vector<Citation>& added) {
  if (value.is_array()) {
    for (const auto& item : value) walk(item, tool, registry, added);
    return;
  }
  if (!value.is_object()) return;
  if (auto source = object_source(value, tool)) {
    // The registry takes its argument by value and returns the number alone, so one copy goes to
    // it and the other receives the number for the caller.
    Citation c = *source;
    if (auto number = registry.register_source(std::move(c))) {
      source->ref_number = *number;
      added.push_back(std::move(*source));
    }
    // The descent stops at a recognised source even when it is a duplicate; records nested inside
    // it are not registered on their own.
    return;
  }
  for (const auto& [_, member] : value.items()) walk(member, tool, registry, added);
}

}  // namespace

// Returns just the sources that are new to the registry, with their numbers set. A source seen
// before is not announced again and keeps its first number.
std::vector<Citation> register_result_sources(SourceRegistry& registry, const std::string& tool_name,
                                              const json& arguments, std::string_view result_text,
                                              const IndexedFileLookup& lookup) {
  std::vector<Citation> added;
  // Parsing without exceptions lets plain-text results pass; the shell step below does not depend
  // on the result being JSON.
  json parsed = json::parse(result_text, nullptr, false);
  if (!parsed.is_discarded()) walk(parsed, tool_name, registry, added);

  // A transcript search answers cues, not an event record: the meeting it
  // searched is the source, cited by the event the arguments name.
  if (tool_name == "search_meeting_transcript" && parsed.is_object() && arguments.is_object()) {
    auto matches = parsed.find("matches");
    auto event = arguments.find("event_id");
    // A search without matches cites nothing, even though the arguments name an event.
    if (matches != parsed.end() && matches->is_array() && !matches->empty() && event != arguments.end()) {
      std::optional<std::int64_t> id;
      // Derives the id as object_source does for events, so a meeting already cited from a
      // calendar result is recognised and not registered a second time.
      if (auto n = unsigned_member(arguments, "event_id")) id = static_cast<std::int64_t>(*n);
      else if (event->is_string() && !event->get<std::string>().empty()) id = hashed_id(event->get<std::string>());
      if (id) {
        Citation c = base("calendar", *id, "Transcripción de la reunión", "", tool_name);
        const json& first = (*matches)[0];
        if (auto cue = first.find("matched_cue"); cue != first.end() && cue->is_object()) {
          auto text = text_of(*cue, "text");
          // Puts the speaker first, as in "Speaker 1: Hola". Without the cue's text there is no
          // excerpt, even if the speaker is known.
          if (auto speaker = text_of(*cue, "speaker"); text && speaker) text = *speaker + ": " + *text;
          c.excerpt = quote(text);
        }
        if (auto number = registry.register_source(c)) {
          c.ref_number = *number;
          added.push_back(std::move(c));
        }
      }
    }
  }

  if (tool_name == "shell_exec" && lookup && arguments.is_object()) {
    // Recognises a file-reading command at the start or after a pipe, skips its dash options and
    // takes one path: cat -n 'my notes.txt' gives my notes.txt.
    static const core::Regex read_command(
        R"re((?:^|\|)\s*(?:cat|head|tail|less|bat|more)\s+(?:-[^\s]+\s+)*(?:'([^']+)'|"([^"]+)"|([^\s|;>]+)))re");
    auto it = arguments.find("command");
    if (it != arguments.end() && it->is_string()) {
      const std::string command = it->get<std::string>();
      for (const auto& m : read_command.find_all(command)) {
        std::optional<std::string_view> path;
        // The three groups stand for single-quoted, double-quoted and bare paths; the one that
        // took part in the match holds the path without its quotes.
        for (const auto& g : m.groups)
          if (g) {
            path = g;
            break;
          }
        if (!path) continue;
        auto file = lookup(std::string(*path));
        // A path the lookup does not know is not cited.
        if (!file) continue;
        Citation c = base("file", file->id, file->name, file->path, "shell_exec");
        if (auto number = registry.register_source(c)) {
          c.ref_number = *number;
          added.push_back(std::move(c));
        }
      }
    }
  }
  return added;
}

// Returns the source lines and the bare result as views into the text, so the text must outlive
// them. "Fuente [1]: A\nFuente [2]: B\n\n{}" splits into the two source lines and "{}". Text
// without such lines comes back whole as the second part.
std::pair<std::string_view, std::string_view> split_source_preamble(std::string_view text) {
  std::size_t pos = 0;
  bool any = false;
  while (text.substr(pos).starts_with("Fuente [")) {
    const std::size_t nl = text.find('\n', pos);
    // No line break means that no body follows, so the text is treated as the result itself.
    if (nl == std::string_view::npos) return {{}, text};
    any = true;
    pos = nl + 1;
    // The blank line marks the end of the source lines; without one the loop goes on to the next
    // line or gives the whole text back.
    if (pos < text.size() && text[pos] == '\n') return {text.substr(0, nl), text.substr(pos + 1)};
  }
  (void)any;
  return {{}, text};
}

// A system value is either one text or a list of sections; sections are joined by blank lines so
// that the catalogue can be appended to a single string.
std::string system_text(const std::optional<kestrun::SystemValue>& system) {
  if (!system) return {};
  if (const auto* s = std::get_if<std::string>(&*system)) return *s;
  std::string out;
  for (const auto& section : std::get<std::vector<std::string>>(*system)) {
    if (!out.empty()) out += "\n\n";
    out += section;
  }
  return out;
}

void SourceRegistryMiddleware::before_request(const kestrun::Uuid&, const kestrun::Uuid&,
                                              kestrun::ModelRequest& request, const kestrun::CancellationToken&) {
  if (!registry_) return;
  const auto sources = registry_->entries();
  if (sources.empty()) return;
  const std::string catalog = source_catalog(sources);
  // Logged once per middleware object, although the catalogue is added to each request that has
  // sources.
  std::call_once(logged_, [&] {
    logger::info("chat_kestrun", fmt::format("Injecting source catalog into system_prompt: {} sources", sources.size()));
  });
  const std::string prompt = system_text(request.system);
  request.system = kestrun::SystemValue(prompt.empty() ? catalog : fmt::format("{}\n\n{}", prompt, catalog));
}

void SourceRegistryMiddleware::on_tool_result(const kestrun::Uuid&, const kestrun::Uuid&, const std::string& name,
                                              const json& args, kestrun::ToolOutput& result,
                                              const kestrun::CancellationToken&) {
  if (!registry_) return;
  std::string text;
  // Only the first text part is searched for sources.
  for (const auto& part : result.content)
    if (const auto* t = std::get_if<kestrun::part::Text>(&part)) {
      text = t->text;
      break;
    }
  // Must run before the text is changed below: with the source lines in front, the result would no
  // longer parse as JSON.
  const auto added = register_result_sources(*registry_, name, args, text, lookup_);
  if (added.empty()) return;
  std::string lines;
  for (const auto& c : added) {
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("Fuente [{}]: {}", c.ref_number, c.name);
  }
  for (auto& part : result.content) {
    if (auto* t = std::get_if<kestrun::part::Text>(&part)) {
      // The blank line between the source lines and the result is the separator that
      // split_source_preamble looks for, so the two formats must change together.
      t->text = fmt::format("{}\n\n{}", lines, t->text);
      return;
    }
  }
  // Reached when the result has no text part. Sources can then come just from a shell command's
  // path, and the lines become a text part of their own at the front.
  result.content.insert(result.content.begin(), kestrun::part::Text{lines});
}

}  // namespace velmor::chat_kestrun
