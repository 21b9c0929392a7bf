/*
 * Checks the JSON answers built from tool lists and server states, with plain structs as input and
 * no server running. One builder sorts tools into display groups by their names, another reports
 * the status of external servers, and a third lists external tools. Several checks compare the
 * dumped text, so the order of keys is part of what they pin.
 */
#include "mcp_servers/external/server_info.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmor::mcp_servers::external {
namespace {

using nlohmann::ordered_json;

mcp::McpToolInfo tool(std::string name, std::optional<std::string> description = std::nullopt) {
  mcp::McpToolInfo t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

TEST(ServerInfo, GroupsToolsInDisplayOrderWithOtherLast) {
  // Six tools fall into four groups: both ext_ tools share "external" although they belong to
  // servers a and b, and "mystery" matches no group, so it lands in "other".
  const auto answer = mcp_servers_response({tool("mystery"), tool("search_web", "web"), tool("ext_a_x", "x"),
                                            tool("search_files", "f"), tool("ext_b_y"), tool("read_file")});
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(answer["total_tools"], 6);
  std::vector<std::string> ids;
  for (const auto& s : answer["servers"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"files", "websearch", "external", "other"}));
  const auto& files = answer["servers"][0];
  // Tools keep their input order inside a group, so search_files comes before read_file. A tool
  // without a description shows "", and an unset schema shows {}.
  EXPECT_EQ(files.dump(), ordered_json::parse(R"js({"id":"files","name":"Archivos Locales",
      "description":"Búsqueda y lectura de archivos locales (PDFs, Word, Excel, etc.)",
      "tools":[{"name":"search_files","description":"f","input_schema":{}},
               {"name":"read_file","description":"","input_schema":{}}]})js")
                              .dump());
  const auto& external = answer["servers"][2];
  EXPECT_EQ(external["name"], "Servidores Externos");
  EXPECT_EQ(external["tools"].size(), 2u);
  const auto& other = answer["servers"][3];
  EXPECT_EQ(other["name"], "MCP other");
  EXPECT_EQ(other["description"], "Servidor MCP");
}

TEST(ServerInfo, NoToolsNoGroups) {
  EXPECT_EQ(mcp_servers_response({}).dump(), R"({"enabled":false,"total_tools":0,"servers":[]})");
}

TEST(ServerInfo, ListsServersWithTheirStatusText) {
  using K = ExternalServerStatus::Kind;
  // Only the error kind carries its message into the text, so Error with "boom" reads "error:
  // boom".
  const auto answer = external_servers_response({{"a", {K::Connected, {}}, 3, false, {}},
                                                 {"b", {K::Error, "boom"}, 0, false, {}},
                                                 {"c", {K::Connecting, {}}, 0, false, {}},
                                                 {"d", {K::Disconnected, {}}, 0, false, {}}});
  EXPECT_EQ(answer.dump(),
            R"([{"name":"a","status":"connected","tool_count":3},{"name":"b","status":"error: boom","tool_count":0},)"
            R"({"name":"c","status":"connecting","tool_count":0},{"name":"d","status":"disconnected","tool_count":0}])");
  EXPECT_EQ(external_tools_response({tool("ext_a_x")}).dump(), R"([{"name":"ext_a_x","description":""}])");
}

}  // namespace
}  // namespace velmor::mcp_servers::external
