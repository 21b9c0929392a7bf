// The OneDrive resolver: cache names, one download per file, its errors,
// and the file and document tools reading "OneDrive:" files through it.

#include "auth/token_manager.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/onedrive_resolver.h"
#include "mcp_servers/internal/router.h"
#include "pipeline/embedding_columns.h"
#include "store/store_test_support.h"
#include "support/fake_graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace velmor::mcp_servers::onedrive_resolver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeGraph;
using testing::FakeHttpResponse;

class OneDriveResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    testing::create_full_schema(*store_);
    // Both schema steps must come before the insert into onedrive_files.
    ASSERT_TRUE(pipeline::ensure_item_tables(*store_).ok());
    // The first file has an id and a name with characters the cache name replaces, and a text
    // excerpt. The second has no excerpt and is found by its bare name in the document tests.
    ASSERT_TRUE(store_
                    ->execute("INSERT INTO onedrive_files (remote_id, name, remote_path, modified_at, text_excerpt) "
                              "VALUES ('01AB!C', 'Informe final (v2).txt', '/Docs/Informe final (v2).txt', "
                              "'2026-01-10T10:00:00+00:00', 'Resumen'),"
                              "('02', 'informe.pdf', '/Docs/informe.pdf', '2026-01-10T10:00:00+00:00', NULL)")
                    .ok());
    tokens_ = std::make_shared<auth::TokenManager>(auth::kRefreshBufferSeconds);
    // The expiry lies an hour ahead, so the token stays usable until a test invalidates it.
    tokens_->update_cached_token("graph-token", core::Instant::now() + std::chrono::hours(1));
    graph_.accept_token("graph-token");
    serve("01AB!C", "Primera linea del informe\nSegunda linea");
    serve("02", "%PDF-1.4 not really");
    // Nothing in this setup creates "base"; the cache folder below it has to come into being with
    // the first download.
    context_ = ResolverContext{dir_.path() / "base", store_, tokens_, graph_.base()};
  }
  // Sets the body answered for one drive item. A later call for the same id replaces it, which is
  // how a test changes a file on OneDrive.
  void serve(const std::string& id, const std::string& body) {
    FakeHttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = body;
    graph_.set_response("GET", {"me", "drive", "items", id, "content"}, r);
  }
  // Counts every request to the fake Graph, not just content requests, so an expected 1 also rules
  // out extra lookups.
  std::size_t downloads() { return graph_.requests().size(); }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::TokenManager> tokens_;
  FakeGraph graph_;
  ResolverContext context_;
};

TEST(OneDriveCacheName, KeepsLettersDigitsOfAnyScriptAndThreeMarks) {
  // The name is the id, "_" and the file name, with each character outside the kept set turned
  // into one "_". The space and the bracket in " (v2)" therefore give two in a row.
  EXPECT_EQ(cache_file_name("01AB!C", "Informe final (v2).docx"), "01AB_C_Informe_final__v2_.docx");
  EXPECT_EQ(cache_file_name("x", "\xC3\x81rbol-\xE6\x97\xA5_1.pdf"), "x_\xC3\x81rbol-\xE6\x97\xA5_1.pdf");
  // Dots are kept but slashes are not, so the result has no separator left and stays a single name
  // inside the cache folder.
  EXPECT_EQ(cache_file_name("..", "../a/b"), ".._.._a_b");
}

TEST_F(OneDriveResolverTest, DownloadsOnceThenAnswersTheCachedCopy) {
  auto first = resolve_onedrive_path(context_, "/Docs/Informe final (v2).txt");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, dir_.path() / "base" / "onedrive_cache" / "01AB_C_Informe_final__v2_.txt");
  EXPECT_EQ(downloads(), 1u);
  // Changed on OneDrive, signed out: the cached copy still answers, without Graph.
  serve("01AB!C", "otro");
  tokens_->invalidate();
  auto again = resolve_onedrive_path(context_, "/Docs/Informe final (v2).txt");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(downloads(), 1u);

  struct Case {
    const char* path;
    std::string prefix;
  };
  // Still signed out here, which shows the order of the steps. An unknown path fails at the store
  // lookup, before a token is asked for; a known file without a cached copy gets as far as the
  // token and fails there.
  const Case cases[] = {{"/Docs/nada.txt", "OneDrive file not found: /Docs/nada.txt"},
                        {"/Docs/informe.pdf", "Auth error: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_onedrive_path(context_, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // The lookup by bare name reports the same failure as an empty optional, without an error text.
  EXPECT_FALSE(resolve_document_path(context_, "informe.pdf").has_value());
  // The token is put back first, so that the next failure comes from the download and not from the
  // sign-in check.
  tokens_->update_cached_token("graph-token", core::Instant::now() + std::chrono::hours(1));
  graph_.fail_path("GET", {"me", "drive", "items", "02", "content"}, FakeGraph::server_error());
  auto failed = resolve_onedrive_path(context_, "/Docs/informe.pdf");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("Download error: ", 0), 0u) << failed.error().message();
  // A failed download must leave nothing under the final name; a leftover file would be answered
  // as the cached copy on the next call.
  EXPECT_FALSE(fs::exists(dir_.path() / "base" / "onedrive_cache" / "02_informe.pdf"));
  // The retry succeeds without a new serve(): the failure set above applied to one request, and
  // the failed attempt does not block a later one.
  EXPECT_EQ(resolve_document_path(context_, "informe.pdf"), dir_.path() / "base" / "onedrive_cache" / "02_informe.pdf");
}

TEST_F(OneDriveResolverTest, FileAndDocumentToolsReadOneDriveFilesThroughTheCache) {
  CatalogServices services;
  services.store = store_;
  services.token_manager = tokens_;
  services.graph_base = graph_.base();
  // The same base directory as in context_, so the cache paths checked below match those of the
  // resolver tests.
  services.data_dir = dir_.path() / "base";
  auto router = build_internal_tool_catalog(services, EnabledFeatures{});

  // A line window needs the file itself.
  const json read = json::parse(router->call_tool(
      "read_file", {{"path", "OneDrive:/Docs/Informe final (v2).txt"}, {"line_start", 2}, {"line_end", 2}}, {}));
  // The stored excerpt "Resumen" could not answer this; the second line exists only in the
  // downloaded body. Searching the dumped answer keeps the check independent of the field that
  // carries the text.
  EXPECT_NE(read.dump().find("Segunda linea"), std::string::npos) << read.dump();
  EXPECT_EQ(read.dump().find("Primera linea"), std::string::npos) << read.dump();
  EXPECT_EQ(downloads(), 1u);
  router->call_tool("read_file", {{"path", "OneDrive:/Docs/Informe final (v2).txt"}, {"line_start", 1}}, {});
  EXPECT_EQ(downloads(), 1u);

  // pdf_ocr given a path that is not on disk finds the synced file by name.
  const json ocr = json::parse(router->call_tool("pdf_ocr", {{"path", "/en/ninguna/parte/informe.pdf"}}, {}));
  // The served bytes are no real PDF, so the tool may still answer some other error. Only "not
  // found" is ruled out, and the cached file below proves the lookup by name.
  EXPECT_EQ(ocr.dump().find("PDF file not found"), std::string::npos) << ocr.dump();
  EXPECT_TRUE(fs::exists(dir_.path() / "base" / "onedrive_cache" / "02_informe.pdf"));
  // One download for the text file and one for the PDF.
  EXPECT_EQ(downloads(), 2u);
  const json missing = json::parse(router->call_tool("pdf_ocr", {{"path", "/en/ninguna/parte/otro.pdf"}}, {}));
  // When no synced file has that name either, the error names the path as the caller gave it.
  EXPECT_NE(missing.dump().find("PDF file not found: /en/ninguna/parte/otro.pdf"), std::string::npos) << missing.dump();
}

}  // namespace
}  // namespace velmor::mcp_servers::onedrive_resolver
