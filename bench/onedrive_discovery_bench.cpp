// Benchmark (not a test): the OneDrive provider's discovery over a 50,000-item
// delta served page by page by the fake Graph on loopback, beside
// nlohmann::json::parse of the same delta pages alone, in the same run.

#include "auth/token_manager.h"
#include "graph_client/graph_client.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "support/fake_graph.h"
#include "sync_v2/onedrive/onedrive_provider.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kItems = 50000;
// 50,000 items at 200 a page make 250 pages.
constexpr std::size_t kPage = 200;

// Odd items sit in Docs and even ones in Docs/Sub, with the parent id chosen by the same test so
// that id and path agree. Item 7 gets the id 01BYE5RZ00000007 and the parent fold-docs.
json item(std::size_t i) {
  const std::string folder = i % 2 ? "Docs" : "Docs/Sub";
  return {{"id", fmt::format("01BYE5RZ{:08}", i)},
          {"name", fmt::format("Documento {}.docx", i)},
          {"size", 10240 + i},
          {"lastModifiedDateTime", "2025-02-01T12:00:00Z"},
          {"webUrl", fmt::format("https://drive.edu.example/Documento{}.docx", i)},
          {"file", {{"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}}},
          {"parentReference", {{"id", i % 2 ? "fold-docs" : "fold-sub"}, {"path", "/drive/root:/" + folder}}}};
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  // The process id keeps runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-onedrive-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().full_message().c_str());
    return 1;
  }
  auto db = std::make_shared<store::Store>(std::move(opened).value());
  if (!store::create_schema(*db).ok() || !pipeline::ensure_item_tables(*db).ok()) return 1;

  std::vector<json> items;
  items.reserve(kItems);
  for (std::size_t i = 0; i < kItems; ++i) items.push_back(item(i));
  testing::FakeGraph graph;
  graph.accept_token("bench-token");
  const auto path = testing::graph_path("/me/drive/root/delta");
  // Next links are built on the fake's own URL, so following them leads back to the handler below.
  const std::string link = graph.url(path);
  // The delta pages written once; the fake serves them by page number.
  auto pages = std::make_shared<std::vector<std::string>>();
  // k is the index of the page after the one being built: the page at 0 links to p1. The last
  // begins at 49,800, where 49,800 + 200 is no longer below 50,000, so it carries the delta link
  // that ends the paging.
  for (std::size_t begin = 0, k = 1; begin < kItems; begin += kPage, ++k) {
    json body = {{"value", json::array()}};
    for (std::size_t i = begin; i < std::min(kItems, begin + kPage); ++i) body["value"].push_back(items[i]);
    if (begin + kPage < kItems)
      body["@odata.nextLink"] = fmt::format("{}?token=p{}", link, k);
    else
      body["@odata.deltaLink"] = fmt::format("{}?token=done", link);
    pages->push_back(body.dump());
  }
  // The lambda holds its own reference to the pages. Without a token, or with one not starting
  // with p, it answers page 0; p1 gives index 1, and a number past the end gives the last page.
  graph.set_handler("GET", path, [pages](const testing::GraphRequest& request) {
    std::size_t k = 0;
    if (auto it = request.query.find("token"); it != request.query.end() && it->second.starts_with("p"))
      k = std::stoul(it->second.substr(1));
    return testing::FakeHttpResponse::json(200, (*pages)[std::min(k, pages->size() - 1)]);
  });
  std::size_t bytes = 0;
  for (const auto& p : *pages) bytes += p.size();

  sync_v2::onedrive::OneDriveSettings settings;
  settings.folders = {{"fold-docs", "/Docs", "Docs", true, {}}};
  settings.temp_dir = dir / "onedrive_temp";
  // Each round gets a new provider and an initial sync state, so no round is handed the state the
  // one before it returned. The database is shared by all three.
  for (int round = 0; round < 3; ++round) {
    sync_v2::onedrive::OneDriveProvider provider(graph_client::GraphClient::from_token("bench-token", graph.base()),
                                                 db, settings);
    // Started after the provider and its client are built, so only discover is timed.
    const auto t0 = Clock::now();
    auto found = provider.discover(pipeline::SyncState::initial(pipeline::IntegrationType::OneDrive),
                                   core::CancellationToken::none());
    const double discover_ms = ms_since(t0);
    if (!found.ok()) {
      std::fprintf(stderr, "discover: %s\n", found.error().full_message().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    std::size_t parsed = 0;
    // The anchor walks the same page strings in memory, without HTTP or the store. Summing the
    // sizes of the value arrays gives the item count for its rate, 50,000 when all pages are read.
    for (const auto& p : *pages) parsed += json::parse(p)["value"].size();
    const double parse_ms = ms_since(t1);
    std::printf("round %d: discovery %zu new of %zu items in %.1f ms (%.0f items/s) | json::parse of the %zu pages "
                "(%.1f MB) alone %.1f ms (%.0f items/s)\n",
                round + 1, found->new_items.size(), kItems, discover_ms, kItems / (discover_ms / 1000.0),
                pages->size(), bytes / 1048576.0, parse_ms, parsed / (parse_ms / 1000.0));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
