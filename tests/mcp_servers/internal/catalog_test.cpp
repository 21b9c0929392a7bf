/*
 * Tests the built-in tool catalog from the outside: which tools it offers when services are
 * missing, what a call through the router answers, and which definitions the tools carry.
 * CatalogServices{} stands for a program with no database and no Python runtime, so the offered
 * list and the error texts follow from what is absent. Further tests cover the rule that keeps
 * documents out of the data directory, the schemas compared with recorded JSON, and the reading of
 * arguments into request records.
 */
#include "mcp/internal_servers.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/documents_server.h"
#include "mcp_servers/internal/integration_records.h"
#include "mcp_servers/internal/tool_error.h"

#include <gtest/gtest.h>

#include "golden_definitions.h"
#include "support/temp_home.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::mcp_servers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> names(const std::vector<mcp::McpToolInfo>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(InternalCatalog, OffersTheDocumentToolsThatHaveHandlersWithTheirDefinitions) {
  auto router = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const auto tools = router->list_tools();
  const auto offered = names(tools);
  for (const std::string name : {"excel_create", "docx_read", "pptx_edit"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  for (const auto& tool : tools) {
    // internal_server_of gives an index into internal_servers(). Tools of other servers are
    // skipped because documents_tool_definition is the reference for document tools.
    if (mcp::internal_servers()[mcp::internal_server_of(tool.name)].name != "documents") continue;
    const auto& definition = documents_tool_definition(tool.name);
    EXPECT_EQ(tool.description, definition.description) << tool.name;
    EXPECT_EQ(tool.input_schema, definition.input_schema) << tool.name;
  }
}

TEST(InternalCatalog, FileSystemAndShellToolsAreOfferedAndFilesToolsNeedTheDatabase) {
  auto router = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const auto offered = names(router->list_tools());
  for (const std::string name : {"fs_write_file", "fs_edit_file", "shell_exec"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  // search_files needs the database, which is absent here, so it must not be offered at all
  // instead of being offered and failing when called.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "search_files"), offered.end());
  core::CancellationToken cancel;
  // Runs a real shell command through the router. The answer is JSON text, so the newline echo
  // prints shows up as a backslash and an n, which is why the expected string escapes both.
  EXPECT_NE(router->call_tool("shell_exec", {{"command", "echo routed"}}, cancel).find("\"stdout\": \"routed\\n\""),
            std::string::npos);
}

TEST(InternalCatalog, WebAndMediaToolsAreAlwaysBuilt) {
  auto router = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const auto offered = names(router->list_tools());
  for (const std::string name : {"search_web", "scrape_url", "generate_image", "edit_image", "generate_video"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  // Without a database there are no scheduler tools to offer.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "scheduler_list"), offered.end());
}

// Office tools stay callable without Python and answer with an error built from two parts: a
// prefix for each program and one shared explanation. excel_read gives "Excel requiere Python: "
// followed by the text in missing.
TEST(InternalCatalog, PythonToolsWithoutARuntimeAnswerTheirOwnPrefix) {
  auto router = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const std::string missing = "El entorno de Python no está disponible. Las funciones de Office requieren Python.";
  struct Case {
    std::string tool;
    json arguments;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"excel_read", {{"path", "/tmp/a.xlsx"}}, "Excel requiere Python: "},
      {"docx_read", {{"path", "/tmp/a.docx"}}, "Word requiere Python: "},
      {"pptx_read", {{"path", "/tmp/a.pptx"}}, "PowerPoint requiere Python: "},
  };
  core::CancellationToken cancel;
  for (const auto& c : cases)
    EXPECT_EQ(router->call_tool(c.tool, c.arguments, cancel), tool_error_json(c.prefix + missing)) << c.tool;
}

TEST(WritableDocumentPath, ResolvesLinksAndRefusesTheDataDirectory) {
  velmor::testing::TempHome home;
  const fs::path root = home.home();
  const fs::path data = root / "data";
  fs::create_directories(data / "sub");
  fs::create_directories(root / "docs");
  // A link inside docs that leads into data, so a path can look harmless as text and still end in
  // the refused directory.
  fs::create_symlink(data, root / "docs" / "link");

  struct Case {
    fs::path path;
    bool refused;
  };
  // The decision is made on the resolved path: docs/link/x.xlsx and docs/../data/x.pdf both end up
  // inside data and are refused. Folders that do not exist yet are no obstacle. data-other shares
  // its first letters with data but is another folder, so comparing plain text prefixes would
  // refuse it wrongly.
  const std::vector<Case> cases = {
      {root / "docs" / "new.docx", false},
      {root / "docs" / "missing" / "deeper" / "new.docx", false},
      {data / "store.db", true},
      {data / "sub" / "x.xlsx", true},
      {root / "docs" / "link" / "x.xlsx", true},  // through a symlink
      {root / "docs" / ".." / "data" / "x.pdf", true},
      {root / "data-other" / "x.pdf", false},  // a sibling with the same start
  };
  for (const auto& c : cases) {
    auto resolved = writable_document_path(c.path.string(), data);
    EXPECT_EQ(!resolved.ok(), c.refused) << c.path;
    // An accepted path comes back resolved, not as it was typed. weakly_canonical resolves the
    // part that exists and appends the rest, so it also works for new files.
    if (resolved.ok()) EXPECT_EQ(fs::path(*resolved), fs::weakly_canonical(c.path)) << c.path;
  }

  // The same rule seen through a tool call. No Python runtime is configured, yet the answer is
  // about the data directory, so the path is checked before Python is needed, and no file may
  // appear.
  auto router = build_internal_tool_catalog(CatalogServices{.data_dir = data}, EnabledFeatures{});
  const std::string answer =
      router->call_tool("docx_create", {{"path", (data / "x.docx").string()}, {"content", json::array()}},
                        core::CancellationToken{});
  EXPECT_NE(answer.find("dentro del directorio de datos"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(data / "x.docx"));
}

}  // namespace
}  // namespace velmor::mcp_servers

namespace velmor::mcp_servers {
namespace {

using nlohmann::json;

TEST(GoldenDefinitions, DocumentsPeopleAndIntegrations) {
  // Each list must match its recorded JSON file, so a deliberate change to a tool's name, text or
  // schema has to be made in that file too.
  golden::expect_golden_definitions(documents_tool_definitions(), std::filesystem::path(VELMOR_MCP_GOLDEN_DIR) / "documents.json");
  golden::expect_golden_definitions(orgnav_tool_definitions(), std::filesystem::path(VELMOR_MCP_GOLDEN_DIR) / "orgnav.json");
  golden::expect_golden_definitions(integrations_tool_definitions(), std::filesystem::path(VELMOR_MCP_GOLDEN_DIR) / "integrations.json");
}

// Returns a reference into tools, so the list must outlive the result. A missing name throws with
// that name, which ends the test with a clear message instead of comparing against an empty
// definition.
const mcp::McpToolInfo& definition_in(const std::vector<mcp::McpToolInfo>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::logic_error("no definition " + name);
}

TEST(IntegrationSchemas, DefaultsRequiredAndArgumentlessTools) {
  const auto& segment = definition_in(integrations_tool_definitions(), "get_meeting_transcript_segment").input_schema;
  EXPECT_EQ(segment["required"], json::array({"event_id"}));
  // These optional fields state a default of null explicitly. contains is tested first, since
  // reading a missing key of a const json value is not allowed.
  for (const char* key : {"transcript_id", "start_minute", "end_minute"})
    EXPECT_TRUE(segment["properties"][key].contains("default") && segment["properties"][key]["default"].is_null())
        << key;
  EXPECT_FALSE(segment["properties"]["event_id"].contains("default"));
  EXPECT_EQ(segment["properties"]["start_minute"]["format"], "uint32");
  EXPECT_EQ(segment["properties"]["start_minute"]["nullable"], true);

  // Counts the properties with a default across the three definition lists. Three of the four are
  // the transcript fields checked above, so exactly one more exists; a default added by accident
  // changes the sum.
  int defaulted = 0;
  for (const auto* tools : {&integrations_tool_definitions(), &orgnav_tool_definitions(), &documents_tool_definitions()})
    for (const auto& t : *tools) {
      const json properties = t.input_schema.value("properties", json::object());
      for (const auto& [key, property] : properties.items()) defaulted += property.contains("default") ? 1 : 0;
    }
  EXPECT_EQ(defaulted, 4);

  // When each field is optional, "required" is left out instead of being an empty array. Tools
  // without arguments still carry an empty properties object.
  for (const char* name : {"search_calendar", "search_emails", "search_messages", "search_notes"})
    EXPECT_FALSE(definition_in(integrations_tool_definitions(), name).input_schema.contains("required")) << name;
  for (const char* name : {"get_my_profile", "get_my_manager", "get_my_direct_reports"})
    EXPECT_EQ(definition_in(orgnav_tool_definitions(), name).input_schema.dump(), R"({"properties":{},"type":"object"})");
}

template <class Request>
std::string read_catalog_error(const json& arguments) {
  auto read = core::json::from_value<Request>(arguments);
  return read.ok() ? "" : read.error().message();
}

TEST(IntegrationRecords, ReaderCases) {
  EXPECT_EQ(read_error<SearchPeopleRequest>(json::parse(R"({"query": "ana", "limit": null})")), "");
  EXPECT_EQ(read_error<SearchPeopleRequest>(json::parse(R"({"limit": 5})")), "missing field `query`");
  // A negative minute must be rejected and not wrapped round to a large number, in line with the
  // uint32 format in the schema.
  EXPECT_NE(read_error<GetMeetingTranscriptSegmentRequest>(json::parse(R"({"event_id": "e", "start_minute": -5})")),
            "");
  EXPECT_NE(read_error<GetEmailContentRequest>(json::parse(R"({"email_ids": "12"})")).find("invalid type"),
            std::string::npos);
  EXPECT_EQ(read_error<GetEmailContentRequest>(json::parse(R"({"email_ids": []})")), "");
  for (const char* empty : {"SearchCalendar", "SearchEmails", "SearchMessages", "SearchNotes"}) {
    const json none = json::object();
    const std::string which = empty;
    const std::string error = which == "SearchCalendar"  ? read_error<SearchCalendarRequest>(none)
                              : which == "SearchEmails"   ? read_error<SearchEmailsRequest>(none)
                              : which == "SearchMessages" ? read_error<SearchMessagesRequest>(none)
                                                          : read_error<SearchNotesRequest>(none);
    EXPECT_EQ(error, "") << which;
  }

  // "source" is accepted as another name for integration and fills the same field. Sending both is
  // therefore reported as a duplicate, even though the two keys differ.
  auto sync = core::json::from_value<SyncIntegrationRequest>(json::parse(R"({"source": "teams"})"));
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->integration, "teams");
  EXPECT_NE(read_error<SyncIntegrationRequest>(json::parse(R"({"source": "teams", "integration": "email"})"))
                .find("duplicate field"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::mcp_servers
