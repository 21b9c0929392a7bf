// The turn's sources: what tool results register, the catalogue, and the
// check of the answer's markers.
#include "chat_kestrun/fakes.h"
#include "chat_kestrun/source_registry.h"
#include "chat_kestrun/turn_result.h"
#include "core/hash.h"

#include <gtest/gtest.h>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;

// Calls register_result_sources with neutral defaults (tool "t", empty arguments, an empty
// lookup), so a test that passes only text exercises what the result's JSON yields by itself. It
// returns the newly added citations, not the whole registry.
std::vector<Citation> register_text(SourceRegistry& registry, const std::string& text, const std::string& tool = "t",
                                    const json& args = json::object(), const IndexedFileLookup& lookup = {}) {
  return register_result_sources(registry, tool, args, text, lookup);
}

// Compares the citation types found in each text, in order. An expected empty list means that the
// text registers nothing and raises no error, as with "no es json".
TEST(ResultSources, KindsInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> types;
  };
  // Several cases fix which field decides. An object with both url and email_id is an email, and
  // when its subject is missing it gives nothing instead of falling back to a web source. An ftp
  // url and a negative file_id are not sources. Items are also found when nested, as under
  // data.items.
  const Case cases[] = {
      {R"([{"event_id":1,"subject":"A"},{"event_id":2,"subject":"B"},{"event_id":"abc","subject":"C"}])",
       {"calendar", "calendar", "calendar"}},
      {R"({"message_id":5,"chat_name":"Equipo","body_preview":"hola"})", {"teams"}},
      {R"({"url":"https://x","title":"T","email_id":3,"subject":"S"})", {"email"}},
      {R"({"url":"https://x","title":"T","email_id":3})", {}},
      {R"({"url":"ftp://x","title":"T"})", {}},
      {R"({"note_id":9,"title":"Página","web_url":"https://n"})", {"note"}},
      {R"({"data":{"items":[{"file_id":4,"file_path":"/p/q.txt"}]}})", {"file"}},
      {R"({"file_id":-1,"file_name":"x"})", {}},
      {"no es json", {}},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps an item from being dropped as a repeat of one in an
    // earlier case.
    SourceRegistry registry;
    std::vector<std::string> types;
    for (const auto& s : register_text(registry, c.text)) types.push_back(s.citation_type);
    EXPECT_EQ(types, c.types) << c.text;
  }
}

TEST(ResultSources, FieldsAndNumbering) {
  SourceRegistry registry;
  // Longer than the excerpt limit on purpose: 300 characters go in, and 200 plus "..." must come
  // out.
  const std::string long_preview(300, 'p');
  // The raw string is closed and reopened around long_preview to splice it into the JSON. One
  // array mixes an event and a file, to show that numbering runs across kinds.
  auto added = register_text(registry,
                             R"([{"event_id":"ev-1","subject":"Reunión","web_link":"https://cal","start_datetime":"2024-01-01T10:00",
                                 "location":"Sala 2"},
                                {"file_id":7,"file_name":"a.pdf","file_path":"/d/a.pdf","preview":")" +
                                 long_preview + R"(","section_title":"Intro","segment_info":{"current_page":4}}])");
  // Fatal on a mismatch, because the lines below index both elements.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].ref_number, 1u);
  // Citation ids are integers, so a textual id such as "ev-1" is stored as its siphash13 value
  // cast to int64.
  EXPECT_EQ(added[0].id, static_cast<std::int64_t>(core::siphash13_text("ev-1")));
  EXPECT_EQ(added[0].path, "https://cal");
  EXPECT_EQ(added[0].location, "Sala 2");
  EXPECT_EQ(added[1].ref_number, 2u);
  EXPECT_EQ(added[1].excerpt, std::string(200, 'p') + "...");
  // The page is read from the nested segment_info.current_page, not from a field of the item
  // itself.
  EXPECT_EQ(added[1].page_number, 4);
  EXPECT_EQ(added[1].section_title, "Intro");
  // The same items again register nothing: they keep their numbers.
  EXPECT_TRUE(register_text(registry, R"({"file_id":7,"file_name":"a.pdf"})").empty());
  EXPECT_EQ(registry.size(), 2u);
  // The catalogue comes from the registry's entries, so the second file keeps the path and excerpt
  // of its first registration although the repeat carried neither. An event without a preview
  // still gets an empty pair of quotes, and its link is not printed.
  EXPECT_EQ(source_catalog(registry.entries()),
            "## Fuentes disponibles (citar usando [número]):\n[1] Evento: Reunión: \"\"\n[2] a.pdf (/d/a.pdf): \"" +
                std::string(200, 'p') + "...\"\n");
}

TEST(ResultSources, ATranscriptSearchCitesItsMeeting) {
  // The result names the transcript but not the event. The meeting can therefore be cited only
  // when the call's own arguments carry event_id.
  const std::string found =
      R"({"transcript_id":"t1","total_matches":1,"returned_matches":1,"matches":[{"matched_cue":)"
      R"({"start_seconds":12.0,"end_seconds":15.5,"speaker":"Lucía Prado","text":"El presupuesto se aprueba en mayo"}}]})";
  const std::string none = R"({"transcript_id":"t1","total_matches":0,"returned_matches":0,"matches":[]})";
  struct Case {
    const char* what;
    std::string tool, text;
    json args;
    std::size_t sources;
  };
  // A source needs three things together: this one tool, at least one match and an event_id in the
  // arguments. Each of the last three cases takes one of them away. The event id may be text or a
  // number.
  const Case cases[] = {
      {"a match, a Graph event id", "search_meeting_transcript", found, {{"event_id", "AAMkAGI2"}, {"query", "presupuesto"}}, 1},
      {"a match, a local event id", "search_meeting_transcript", found, {{"event_id", 42}, {"query", "presupuesto"}}, 1},
      {"no match", "search_meeting_transcript", none, {{"event_id", "AAMkAGI2"}, {"query", "nada"}}, 0},
      {"no event named", "search_meeting_transcript", found, {{"query", "presupuesto"}}, 0},
      {"another tool", "get_meeting_transcript_segment", found, {{"event_id", "AAMkAGI2"}}, 0},
  };
  for (const auto& c : cases) {
    SourceRegistry registry;
    const auto added = register_text(registry, c.text, c.tool, c.args);
    ASSERT_EQ(added.size(), c.sources) << c.what;
    // Cases without a source stop here, since added[0] does not exist for them.
    if (c.sources == 0) continue;
    EXPECT_EQ(added[0].citation_type, "calendar") << c.what;
    EXPECT_EQ(added[0].ref_number, 1u) << c.what;
    EXPECT_EQ(added[0].name, "Transcripción de la reunión") << c.what;
    // The excerpt is built from the matched cue as speaker, colon, text.
    EXPECT_EQ(added[0].excerpt, "Lucía Prado: El presupuesto se aprueba en mayo") << c.what;
  }
  // The same meeting searched twice is one source.
  SourceRegistry registry;
  // The first result is ignored; this call only puts the meeting in the registry, so that the
  // second finds it there and adds nothing.
  register_text(registry, found, "search_meeting_transcript", {{"event_id", "AAMkAGI2"}});
  EXPECT_TRUE(register_text(registry, found, "search_meeting_transcript", {{"event_id", "AAMkAGI2"}}).empty());
}

TEST(ResultSources, ShellReadCommandsResolveThroughTheIndex) {
  SourceRegistry registry;
  std::vector<std::string> asked;
  // Records each path it is asked for, so the test can check which parts of the command were taken
  // as files, besides which of them resolved.
  IndexedFileLookup lookup = [&](const std::string& path) -> std::optional<IndexedFile> {
    asked.push_back(path);
    if (path == "/docs/plan final.md") return IndexedFile{21, "plan final.md", path};
    return std::nullopt;
  };
  // The path has a space, so it survives only if the quotes are honoured, and the -n flag must not
  // be taken for a file. The output "salida" holds no source, so the citation can come only from
  // the command.
  const json args = {{"command", R"(cat -n "/docs/plan final.md" | grep x; head /nada.txt)"}};
  const auto added = register_text(registry, "salida", "shell_exec", args, lookup);
  // Exactly one lookup is expected: neither grep's "x" nor the head command after the semicolon
  // leads to another.
  EXPECT_EQ(asked, (std::vector<std::string>{"/docs/plan final.md"}));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].tool_name, "shell_exec");
  EXPECT_EQ(added[0].id, 21);
}

TEST(SourceMiddleware, AnnouncesNewSourcesAndInjectsTheCatalog) {
  auto registry = std::make_shared<SourceRegistry>();
  // The middleware and the test share one registry: what on_tool_result registers is what the
  // later before_request lists.
  SourceRegistryMiddleware mw(registry, {});
  kestrun::ModelRequest request;
  mw.before_request({}, {}, request, core::CancellationToken::none());
  EXPECT_FALSE(request.system);  // nothing to offer yet

  kestrun::ToolOutput result = kestrun::ToolOutput::text(R"([{"email_id":1,"subject":"Hola"}])");
  // Rewrites result in place, putting one "Fuente [n]: name" line per new source and a blank line
  // before the original text.
  mw.on_tool_result({}, {}, "search_emails", json::object(), result, core::CancellationToken::none());
  EXPECT_EQ(std::get<kestrun::part::Text>(result.content[0]).text, "Fuente [1]: Hola\n\n[{\"email_id\":1,\"subject\":\"Hola\"}]");
  // split_source_preamble undoes that rewrite, giving back the announcement and the tool's text
  // unchanged.
  const auto [preamble, body] = split_source_preamble(std::get<kestrun::part::Text>(result.content[0]).text);
  EXPECT_EQ(preamble, "Fuente [1]: Hola");
  EXPECT_EQ(body, R"([{"email_id":1,"subject":"Hola"}])");

  request.system = kestrun::SystemValue(std::string("Base"));
  // With a source registered, the catalogue is appended to the existing system text after a blank
  // line; "Base" stays in front.
  mw.before_request({}, {}, request, core::CancellationToken::none());
  EXPECT_EQ(system_text(request.system), "Base\n\n## Fuentes disponibles (citar usando [número]):\n[1] Email: Hola: \"\"\n");
}

TEST(CitationCheck, MarkersAgainstTheRegistry) {
  SourceRegistry two;
  // The two citations differ only in their last value, which is enough to make them separate
  // sources, so [1] and [2] are valid below and [3] is not.
  two.register_source(Citation{"file", 0, 1});
  two.register_source(Citation{"file", 0, 2});
  SourceRegistry none;
  struct Case {
    const SourceRegistry* registry;
    std::vector<std::string> segments;
    std::string expected;
  };
  // Puts the heading at the very start with 30 lines after it, so that its position alone keeps
  // the text from being cut.
  std::string long_answer = "## Fuentes\n[1] x\n";
  for (int i = 0; i < 30; ++i) long_answer += "línea\n";
  const Case cases[] = {
      {&two, {"A [1] B [2] C [3] D [3](http://x)"}, "A [1] B [2] C  D [3](http://x)"},
      {&none, {"Sin [1] fuentes"}, "Sin  fuentes"},
      {&two, {"Texto [1].\n\n\n### Referencias:\n[1] a.pdf\n[2] b.pdf\n"}, "Texto [1].\n"},
      {&two, {"Texto.\n\nReferencias\nLos demás párrafos siguen aquí.\n"}, "Texto.\n\nReferencias\nLos demás párrafos siguen aquí.\n"},
      {&two, {"Intro.\n\nFuentes\n1. a.pdf"}, "Intro."},
      {&two, {long_answer}, long_answer},  // a heading in the first third is not a reference section
      {&two, {"Uno [1]. ", "Dos [2][5]."}, "Uno [1]. Dos [2]."},
      {&two, {"[123] queda"}, "[123] queda"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_citations(c.segments, *c.registry), c.expected) << c.segments[0];
  // The count follows the same rule on digits: [1] and [23] count, [123] does not.
  EXPECT_EQ(count_citation_markers("[1], [23] y [123]"), 2u);
}

TEST(TurnResult, UsageAndFinishReasons) {
  kestrun::RunUsage zero;
  // A run that used no tokens reports no usage at all instead of a record of zeros.
  EXPECT_FALSE(token_usage_of(zero));
  kestrun::RunUsage some;
  some.input_tokens = 10;
  some.output_tokens = 5;
  const auto usage = token_usage_of(some);
  ASSERT_TRUE(usage);
  EXPECT_EQ(llm_client::to_json(*usage).dump(), R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})");
  EXPECT_EQ(finish_reason_text(kestrun::StopReason::aborted("x")), "cancelled");
  EXPECT_EQ(finish_reason_text(kestrun::StopReason::max_tokens()), "length");
  // A provider's own reason passes through as its text, with no mapping.
  EXPECT_EQ(finish_reason_text(kestrun::StopReason::other("filtro")), "filtro");

  ChatResponse r;
  r.message = "m";
  const std::string text = to_json(r).dump();
  // Compares the whole string, so key order matters too. Empty lists are written out, whereas
  // unset values such as the finish reason and the token usage leave no key.
  EXPECT_EQ(text, R"({"message":"m","citations":[],"tools_called":[],"generated_images":[],"generated_videos":[],)"
                  R"("tool_history":[],"text_segments":[]})");
}

// Only an aborted run is a cancelled turn; a provider's own stop reason that
// happens to read "cancelled" is a finished one.
TEST(TurnResult, OnlyAnAbortedRunEndsCancelled) {
  struct Case {
    kestrun::StopReason outcome;
    TurnEnd end;
  };
  // The first two outcomes both read "cancelled" through finish_reason_text, so a decision based
  // on that text could not tell them apart. The end has to come from the kind of stop reason.
  const Case cases[] = {
      {kestrun::StopReason::aborted("cancelled by caller"), TurnEnd::Cancelled},
      {kestrun::StopReason::other("cancelled"), TurnEnd::Finished},
      {kestrun::StopReason::max_tokens(), TurnEnd::Finished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(finish_reason_text(c.outcome));
    TurnProducts products;
    products.outcome = c.outcome;
    const ChatResponse r = build_chat_response(std::move(products), SourceRegistry{});
    EXPECT_EQ(r.end, c.end);
  }
}

}  // namespace
}  // namespace velmor::chat_kestrun
