#include "mcp/internal_servers.h"
#include "mcp_servers/internal/catalog.h"
#include "mcp_servers/internal/documents_server.h"
#include "mcp_servers/internal/tool_error.h"

#include <gtest/gtest.h>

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
    if (mcp::internal_servers()[mcp::internal_server_of(tool.name)].name != "documents") continue;
    const auto& definition = documents_tool_definition(tool.name);
    EXPECT_EQ(tool.description, definition.description) << tool.name;
    EXPECT_EQ(tool.input_schema, definition.input_schema) << tool.name;
  }
}

TEST(InternalCatalog, WebAndMediaToolsAreAlwaysBuilt) {
  auto router = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const auto offered = names(router->list_tools());
  for (const std::string name : {"search_web", "scrape_url", "generate_image", "edit_image", "generate_video"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  // Without a database there are no scheduler tools to offer.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "scheduler_list"), offered.end());
}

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
  fs::create_symlink(data, root / "docs" / "link");

  struct Case {
    fs::path path;
    bool refused;
  };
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
    if (resolved.ok()) EXPECT_EQ(fs::path(*resolved), fs::weakly_canonical(c.path)) << c.path;
  }

  auto router = build_internal_tool_catalog(CatalogServices{.data_dir = data}, EnabledFeatures{});
  const std::string answer =
      router->call_tool("docx_create", {{"path", (data / "x.docx").string()}, {"content", json::array()}},
                        core::CancellationToken{});
  EXPECT_NE(answer.find("dentro del directorio de datos"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(data / "x.docx"));
}

}  // namespace
}  // namespace velmor::mcp_servers
