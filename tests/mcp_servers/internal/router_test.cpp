/*
 * Checks how a tool call travels from the router to a tool server and back, using small echo
 * handlers in place of real tools. The router finds the server through the table of internal
 * servers; the server checks path arguments, reads typed records and runs the handler. Errors have
 * two forms that show where a call stopped: indented JSON from a server or for a listed tool,
 * compact JSON from the router itself. Further tests cover the tools offered under each set of
 * feature switches and the lines a call writes to the log. Handlers must be added to a server
 * before its tools can answer.
 */
#include "mcp/internal_servers.h"
#include "mcp_servers/internal/router.h"
#include "mcp_servers/internal/tool_error.h"
#include "mcp_servers/internal/web_records.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/log_since.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::mcp_servers {
namespace {

using nlohmann::json;

mcp::McpToolInfo tool(const std::string& name) { return mcp::McpToolInfo{name, std::nullopt, std::nullopt, {}}; }

// Every tool of a server answers "<name> ran"; `skip` stays without handler.
std::shared_ptr<ToolServer> echo_server(const mcp::InternalServer& entry, const std::string& skip = "") {
  auto server = std::make_shared<ToolServer>(entry.name, entry.log_module);
  for (const auto& list : entry.lists)
    for (const auto& name : list)
      if (name != skip)
        server->add(tool(name), [name](const core::CancellationToken&) { return name + " ran"; });
  return server;
}

// Gives a reference into the shared server table. An unknown name throws, so a renamed server
// fails the test at once instead of yielding an empty one.
const mcp::InternalServer& server_named(const std::string& name) {
  for (const auto& s : mcp::internal_servers())
    if (s.name == name) return s;
  throw std::logic_error("no server " + name);
}

TEST(ToolErrorJson, IsIndentedWithErrorFirstAndFallsBackOnBadText) {
  EXPECT_EQ(tool_error_json("Unknown tool: x"), "{\n  \"error\": true,\n  \"message\": \"Unknown tool: x\"\n}");
  // The byte 0xff can never occur in UTF-8, so the message cannot be written as JSON. A fixed text
  // without the message stands in for it.
  EXPECT_EQ(tool_error_json(std::string("bad \xff byte")), "{\"error\": true}");
  EXPECT_EQ(mcp::router_error_text("m"), "{\"error\":true,\"message\":\"m\"}");
}

TEST(InternalServers, EveryToolBelongsToExactlyOneServer) {
  std::vector<std::string> seen;
  for (const auto& s : mcp::internal_servers())
    for (const auto& list : s.lists)
      for (const auto& name : list) {
        // Checked before the name is added, so a count of 1 means that an earlier list already
        // holds it.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
        seen.push_back(name);
      }
  // Adding or removing a server means changing this number as well.
  EXPECT_EQ(mcp::internal_servers().size(), 10u);
}

TEST(ToolServerPaths, EveryPathArgumentWithANulByteIsRefusedBeforeTheHandler) {
  ToolServer server("prueba", "");
  int ran = 0;
  server.add_raw(tool("cualquiera"), [&](const json&, const core::CancellationToken&) {
    ++ran;
    return std::string("ran");
  });
  // The explicit length is needed: without it the string would end at the NUL byte and hold just
  // "a".
  const std::string nul("a\0b", 3);
  struct Case {
    json args;
    std::string refused_key;  // empty: the handler runs
  };
  // Both single paths and lists of paths are checked, and one bad entry after a good one is
  // enough. In the third case the valid output_path does not hide the bad template_path. Arguments
  // that are no object at all, as in the last case, pass through to the handler.
  const std::vector<Case> cases = {
      {{{"path", nul}}, "path"},
      {{{"file_path", nul}}, "file_path"},
      {{{"output_path", "/tmp/ok"}, {"template_path", nul}}, "template_path"},
      {{{"working_dir", nul}}, "working_dir"},
      {{{"folder", nul}}, "folder"},
      {{{"merge_file", nul}}, "merge_file"},
      {{{"paths", json::array({"/ok", nul})}}, "paths"},
      {{{"files", json::array({nul})}}, "files"},
      {{{"path", "/tmp/plain.txt"}}, ""},
      {{{"content", nul}, {"path", "/tmp/x"}}, ""},  // not a path: text may hold anything
      {{{"file_id", nul}}, ""},
      {{{"path", 7}}, ""},  // the record's reader answers wrong kinds
      {json::array({nul}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const int before = ran;
    const auto answer = server.call_tool("cualquiera", c.args, core::CancellationToken::none());
    if (c.refused_key.empty()) {
      EXPECT_EQ(answer, "ran");
    } else {
      // The unchanged counter shows that the handler was not entered, which the error text alone
      // would not prove.
      EXPECT_EQ(ran, before);
      EXPECT_EQ(json::parse(answer).value("message", ""),
                "Invalid argument `" + c.refused_key + "`: the path holds a NUL byte");
    }
  }
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.set_server(echo_server(server_named("files")));
    router.set_server(echo_server(server_named("documents")));
    // The integration server has no handler for get_email_thread.
    router.set_server(echo_server(server_named("integrations"), "get_email_thread"));
  }
  Router router;
  core::CancellationToken cancel;
};

// Three outcomes are told apart: a handler's answer, the indented error for a name the table lists
// but nothing can run, and the compact error for a name the table does not know. Matching is
// exact, so "Read_file" and "read_file " with a trailing space are both unknown.
TEST_F(RouterTest, RoutesByExactNameAndAnswersUnknownNamesInTheRouterForm) {
  struct Case {
    std::string name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"read_file", "read_file ran"},
      {"pdf_ocr", "pdf_ocr ran"},
      {"describe_document", "describe_document ran"},
      {"sync_integration", "sync_integration ran"},
      // Listed, but the server has no handler: the server's own error.
      {"get_email_thread", tool_error_json("Unknown tool: get_email_thread")},
      // Listed by a server this build does not install.
      {"fs_write_file", tool_error_json("Unknown tool: fs_write_file")},
      {"shell_exec", tool_error_json("Unknown tool: shell_exec")},
      // Not internal: the router's compact form.
      {"Read_file", mcp::router_error_text("Unknown tool: Read_file")},
      {"read_file ", mcp::router_error_text("Unknown tool: read_file ")},
      {"ext_github_create_issue", mcp::router_error_text("Unknown tool: ext_github_create_issue")},
      {"", mcp::router_error_text("Unknown tool: ")},
  };
  for (const auto& c : cases) EXPECT_EQ(router.call_tool(c.name, json::object(), cancel), c.answer) << c.name;
}

// Unlike call_tool, this entry point gives an empty optional for unknown names, so a caller can
// tell "not internal" from a tool's own error.
TEST_F(RouterTest, CallInternalToolAnswersNothingForNamesNoServerLists) {
  for (const std::string name : {"ext_files_read", "Get_statistics", "nope"})
    EXPECT_FALSE(router.call_internal_tool(name, json::object(), cancel).has_value()) << name;
  // The array is no object, yet it causes no error here because this handler does not read its
  // arguments.
  EXPECT_EQ(router.call_internal_tool("get_statistics", json::array(), cancel), "get_statistics ran");
}

TEST(RouterRecords, ArgumentsThatDoNotReadAnswerTheReadersTextAndSkipTheHandler) {
  auto web = std::make_shared<ToolServer>("websearch", "");
  std::atomic<int> runs{0};
  // The handler receives a finished record, so it runs only after all fields have been read.
  // Writing out "none" makes a missing max_results visible in the answer.
  web->add_typed<SearchWebRequest>(tool("search_web"), [&](SearchWebRequest r, const core::CancellationToken&) {
    ++runs;
    return r.query + "|" + (r.max_results ? std::to_string(*r.max_results) : "none");
  });
  web->add_typed<ScrapeUrlRequest>(tool("scrape_url"), [&](ScrapeUrlRequest r, const core::CancellationToken&) {
    ++runs;
    return r.url;
  });
  Router router;
  router.set_server(web);
  core::CancellationToken cancel;

  struct Case {
    std::string name;
    json arguments;
    std::string answer;  // empty: an error answer naming `message_has`
    std::string message_has;
  };
  // Unknown keys are ignored, and null for an optional field counts as absent: both show in the
  // first three cases. A wrong type, a negative max_results, a missing required field or a bare
  // string instead of an object ends in an error.
  const std::vector<Case> cases = {
      {"search_web", {{"query", "q"}}, "q|none", ""},
      {"search_web", {{"query", "q"}, {"max_results", 3}, {"extra", {1, 2}}}, "q|3", ""},
      {"search_web", {{"query", "q"}, {"max_results", nullptr}}, "q|none", ""},
      {"search_web", {{"query", 5}}, "", "invalid type"},
      {"search_web", {{"query", "q"}, {"max_results", -1}}, "", "invalid"},
      {"search_web", json::object(), "", "missing field `query`"},
      {"scrape_url", {{"link", "x"}}, "", "missing field `url`"},
      {"scrape_url", "http://a", "", "invalid type"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since the counter runs on across all of them and both handlers
    // share it.
    const int before = runs;
    const std::string answer = router.call_tool(c.name, c.arguments, cancel);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.arguments.dump();
      EXPECT_EQ(runs, before + 1);
      continue;
    }
    const json parsed = json::parse(answer);
    EXPECT_EQ(parsed.value("error", false), true) << answer;
    EXPECT_NE(parsed.value("message", "").find(c.message_has), std::string::npos) << answer;
    // Rebuilding the error from its own message must give the same bytes, which pins the indented
    // form without spelling out each text.
    EXPECT_EQ(answer, tool_error_json(parsed.value("message", ""))) << "server form, indented";
    EXPECT_EQ(runs, before) << c.arguments.dump();
  }
}

TEST(RouterShell, AFailingShellHandlerIsAnsweredNotThrown) {
  auto shell = std::make_shared<ToolServer>("shellexec", "shellexec_server");
  // With "fail" set the handler throws. The router must turn that into an answer in its compact
  // form, carrying the exception's text, instead of letting it reach the caller.
  shell->add_raw(tool("shell_exec"), [](const json& args, const core::CancellationToken&) -> std::string {
    if (args.value("fail", false)) throw std::runtime_error("boom");
    return "ok";
  });
  Router router;
  router.set_server(shell);
  core::CancellationToken cancel;
  EXPECT_EQ(router.call_tool("shell_exec", json::object(), cancel), "ok");
  EXPECT_EQ(router.call_tool("shell_exec", {{"fail", true}}, cancel),
            mcp::router_error_text("shell task panicked: boom"));
}

TEST(RouterOffer, FeatureSwitchesChooseTheOfferedGroups) {
  Router router;
  // Every server is installed with all its tools, so whatever is missing from the offer below was
  // held back by the switches.
  for (const auto& s : mcp::internal_servers()) router.set_server(echo_server(s));

  // Asks the router again on each call and keeps its order, so the result reflects the switches
  // written last.
  auto offered = [&router] {
    std::vector<std::string> names;
    for (const auto& t : router.list_tools()) names.push_back(t.name);
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };

  struct Case {
    EnabledFeatures features;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  EnabledFeatures none{false, false, false, false, false, false};
  EnabledFeatures email_only = none;
  email_only.email = true;
  EnabledFeatures calendar_teams = none;
  calendar_teams.calendar = true;
  calendar_teams.teams = true;
  EnabledFeatures all{true, true, true, true, true, true};
  // The default switches offer people and web search but not mail, calendar, messages or notes.
  // With everything off, sync_integration and generate_video remain, so they depend on no switch.
  // The email tools, including the thread tool, come and go together.
  const std::vector<Case> cases = {
      {EnabledFeatures{},
       {"sync_integration", "search_people", "search_web", "read_file", "pdf_ocr", "shell_exec", "scheduler_list"},
       {"search_emails", "search_calendar", "search_messages", "search_notes", "get_email_thread"}},
      {none, {"sync_integration", "generate_video"}, {"search_people", "search_web", "scrape_url", "get_my_profile"}},
      {email_only, {"search_emails", "get_email_content", "get_email_thread"}, {"search_calendar", "search_notes"}},
      {calendar_teams,
       {"search_calendar", "list_meeting_transcripts", "search_meeting_transcript", "get_message_content"},
       {"search_emails", "get_note_content"}},
      {all, {"search_notes", "get_note_content", "search_messages", "search_emails", "get_event_details"}, {}},
  };
  for (const auto& c : cases) {
    // The switches take effect on the next list_tools call, without building the router or its
    // servers again.
    router.write_features(c.features);
    EXPECT_EQ(router.read_features(), c.features);
    const auto names = offered();
    for (const auto& n : c.present) EXPECT_TRUE(has(names, n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(has(names, n)) << n;
  }

  // Table order: files first, scheduler last.
  router.write_features(all);
  const auto names = offered();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "search_files");
  EXPECT_EQ(names.back(), "scheduler_set_enabled");
}

}  // namespace
}  // namespace velmor::mcp_servers

namespace velmor::mcp_servers {
namespace {

struct SignInRequest {
  std::string user;
  std::optional<std::string> password;
  static const core::json::Record<SignInRequest>& json_table() {
    // Built once on first use and shared by all later reads. The secret mark on password is what
    // makes the log show "***" in its place.
    static const auto table = core::json::Record<SignInRequest>("SignInRequest")
                                  .required("user", &SignInRequest::user)
                                  .optional("password", &SignInRequest::password, core::json::secret());
    return table;
  }
};

TEST(RouterLog, CallAndResultLinesMaskSecretsAndCutThePreviewOnACharacter) {
  ToolServer server("files", "router_log_test", /*log_arguments=*/true);
  server.set_log_results(true);
  // 299 bytes, then a two-byte character across byte 300.
  const std::string answer = std::string(299, 'a') + "\xc3\xa9" + std::string(699, 'b');
  server.add_typed<SignInRequest>(tool("sign_in"), [answer](SignInRequest, const core::CancellationToken&) { return answer; });
  struct Case {
    json arguments;
    std::vector<std::string> info;
    std::vector<std::string> debug;
  };
  // The answer is 299 + 2 + 699 = 1000 bytes, and that is the number logged as chars. A cut at 300
  // would split the two-byte character, so the preview stops before it, after 299 letters.
  const std::string result = "call_tool result for sign_in: 1000 chars, preview: " + std::string(299, 'a');
  // Arguments are logged with sorted keys and before they are read: "extra" appears although the
  // record does not know it, and the last case is logged, masked, although user is missing. A null
  // password has nothing to hide and stays null.
  const Case cases[] = {
      {{{"user", "u1"}, {"password", "pw-1"}, {"extra", 1}},
       {R"(call_tool: sign_in with args: {"extra":1,"password":"***","user":"u1"})"}, {result}},
      {{{"user", "u1"}, {"password", nullptr}}, {R"(call_tool: sign_in with args: {"password":null,"user":"u1"})"}, {result}},
      // An argument error answers without a result line.
      {{{"password", "pw-2"}}, {R"(call_tool: sign_in with args: {"password":"***"})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // Created inside the loop and before the call, so each case sees only the lines it caused
    // itself.
    velmor::testing::LogSince log;
    server.call_tool("sign_in", c.arguments, core::CancellationToken::none());
    EXPECT_EQ(log.messages("router_log_test", "INFO"), c.info);
    EXPECT_EQ(log.messages("router_log_test", "DEBUG"), c.debug);
  }
}

TEST(RouterLog, FeaturesLineNamesFiveSwitches) {
  // The struct takes six values but the line names five switches. Alternating values make a swap
  // of two neighbours in the line show up.
  log_enabled_features(EnabledFeatures{true, false, true, false, true, false});
  std::ifstream in(logger::current_log_path());
  std::stringstream all;
  all << in.rdbuf();
  // Searches the whole log, because other tests may have written to the same file before.
  EXPECT_NE(all.str().find("MCP EnabledFeatures: calendar=true, email=false, teams=true, onenote=false, orgnav=true"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::mcp_servers
