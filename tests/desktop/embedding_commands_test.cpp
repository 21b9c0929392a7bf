// The embedding figures through the dispatcher on a fixture database.

#include "commands/commands.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/task_pool.h"
#include "desktop/ipc_support.h"
#include "embeddings_v2/unified_schema.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"
#include "store/schema.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "llm_client/api_client.h"
#include "llm_client/azure_client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace {

namespace core = velmor::core;
namespace ipc = velmor::ipc;
namespace state = velmor::state;
using nlohmann::json;

// Each test drives the commands by name through a real dispatcher, with JSON in and JSON out,
// against a store file, HTTP server and clock of its own. SetUp builds the shared AppState. The
// tests then change it through app_state_ and store_, and the commands see those changes because
// both sides hold the same objects.
class EmbeddingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<velmor::store::Store>(std::move(opened).value());
    velmor::testing::create_full_schema(*store_);
    ASSERT_TRUE(velmor::embeddings_v2::ensure_unified_schema(*store_).ok());
    auto config = velmor::config::AppConfig::default_config();
    config.advanced.api_endpoints.azure_embedding_model = "embed-small";
    // The order matters: the totals tests read folders[0] as /a/b and folders[1] as /c. The
    // fixture also holds files in /a/bc, which is left out here, so they count in the totals but
    // in no listed folder.
    for (const char* path : {"/a/b", "/c"}) {
      velmor::config::FolderConfig f;
      f.path = path;
      config.folders.push_back(f);
    }
    auto app_state = std::make_shared<state::AppState>();
    app_state->store = store_;
    // The callback accepts a changed config and reports success without writing it anywhere.
    app_state->config = std::make_shared<velmor::config::LockedConfig>(
        config, [](const velmor::config::AppConfig&) { return core::ok(); });
    // The slot starts empty, and CloudEmbeddingsFailures relies on that for its first call.
    // use_client fills it.
    app_state->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    // Progress waits run on the fake clock, so ProgressRun decides when they end.
    app_state->embedding_progress->clock = &clock_;
    app_state_ = app_state;
    app_.managed.manage(app_state);
    velmor::commands::register_embedding_commands(registry_);
  }

  // A failed ASSERT here returns from this helper only, not from the calling test. The SQL is put
  // in the message to show which statement broke.
  void run(const std::string& sql) {
    auto r = store_->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  // Four files, each for its own case: 1 is embedded, 2 has failed with an error and lacks an
  // embedding time, 3 is embedded but sits in the sibling /a/bc, and 4 has no extension, no
  // timings, a zero modified_at and needs_embedding 0.
  void add_fixture() {
    run("INSERT INTO files (id, path, name, ext, folder, size_bytes, modified_at, has_embeddings, needs_embedding, "
        "embedding_error, indexing_time_ms, embedding_time_ms) VALUES "
        "(1, '/a/b/x.pdf', 'x.pdf', 'pdf', '/a/b', 100, 1700000000, 1, 1, NULL, 10, 20),"
        "(2, '/a/b/sub/y.pdf', 'y.pdf', 'pdf', '/a/b/sub', 50, 1700000100, 0, 1, 'broken', 30, NULL),"
        "(3, '/a/bc/z.txt', 'z.txt', 'txt', '/a/bc', 7, 1800000000, 1, 1, NULL, NULL, NULL),"
        "(4, '/c/noext', 'noext', NULL, '/c', 1, 0, 0, 0, NULL, NULL, NULL)");
    velmor::testing::insert_chunk(*store_, "x", "LocalFile", 1, 0, "uno");
    velmor::testing::insert_chunk(*store_, "x", "LocalFile", 1, 1, "dos");
    velmor::testing::insert_chunk(*store_, "z", "LocalFile", 3, 0, "tres");
    // Its id 2 equals that of y.pdf. A folder count that joined on the id alone would give /a/b
    // three chunks instead of two.
    velmor::testing::insert_chunk(*store_, "m", "Email", 2, 0, "correo");  // same local id, other source
  }

  // Returns the reply after a trip through text, so tests compare plain parsed JSON. A failed
  // command is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the test then goes on with the error payload.
  json call(const std::string& name, json payload = json::object()) {
    auto a = velmor::testing::call_command(dispatcher_, name, std::move(payload), &app_);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return json::parse(a.value.dump());
  }

  // Installs a client that talks to the fake server, replacing an earlier one. The api_version
  // decides the URL form, as CloudEmbeddings checks. The model name given here is not the one
  // embedding requests carry; that comes from azure_embedding_model in the config.
  void use_client(std::optional<std::string> api_version) {
    velmor::llm_client::ApiClientSettings settings;
    settings.base_url = server_.url("/openai");
    settings.api_version = std::move(api_version);
    settings.auth = velmor::llm_client::auth::ApiKey{"secret-key"};
    app_state_->client_slot->install(std::make_shared<velmor::llm_client::AzureLlmClient>(
        "modelo-prueba-1", std::make_shared<velmor::llm_client::ApiClient>(settings)));
  }

  // Declaration order matters, as members are destroyed in reverse. The state keeps a raw pointer
  // to clock_, and dispatcher_ is built from registry_, app_ and pool_, so those must come before
  // their users.
  velmor::testing::FakeClock clock_;
  velmor::testing::TempDir dir_;
  velmor::testing::FakeHttpServer server_;
  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<velmor::store::Store> store_;
  velmor::testing::FakeApp app_;
  core::TaskPool pool_{core::TaskPoolOptions{.workers = 2}};
  ipc::CommandRegistry registry_;
  ipc::Dispatcher dispatcher_{registry_, app_.managed, pool_};
};

// With no rows an SQL SUM yields NULL, yet the reply must hold 0. Configured folders are listed
// even when they contain no files.
TEST_F(EmbeddingCommandsTest, EmptyDatabase) {
  EXPECT_EQ(call("get_embedding_performance_metrics"), json::array());
  json total = call("get_total_embedding_info");
  EXPECT_EQ(total["total_files"], 0);
  EXPECT_EQ(total["total_size_bytes"], 0);
  EXPECT_EQ(total["total_folders"], 2);
  EXPECT_EQ(total["folders"][0]["files_with_embeddings"], 0);
  EXPECT_TRUE(total["folders"][0]["last_updated"].is_null());
}

// A database as the program's start leaves it: the files table has not yet
// got the columns the first indexing run adds.
TEST_F(EmbeddingCommandsTest, FreshDatabaseBeforeAnyIndexing) {
  auto opened = velmor::testing::open_store(dir_.path() / "fresh.db");
  ASSERT_TRUE(opened.ok()) << opened.error().full_message();
  auto fresh = std::make_shared<velmor::store::Store>(std::move(opened).value());
  ASSERT_TRUE(velmor::store::create_schema(*fresh).ok());
  // Only base columns are named, so needs_embedding, embedding_error and the timings are absent
  // from the insert.
  ASSERT_TRUE(fresh->execute("INSERT INTO files (id, path, name, ext, folder, size_bytes, modified_at, has_embeddings) "
                             "VALUES (1, '/a/b/x.pdf', 'x.pdf', 'pdf', '/a/b', 100, 1700000000, 0)")
                  .ok());
  // The swap works after registration because the command takes the store from the state when it
  // is called.
  app_state_->store = fresh;
  json total = call("get_total_embedding_info");
  EXPECT_EQ(total["total_files"], 1);
  EXPECT_EQ(total["total_files_with_embeddings"], 0);
  EXPECT_EQ(total["total_unsupported_files"], 0);
  EXPECT_EQ(total["total_failed_files"], 0);
  EXPECT_EQ(total["folders"][0]["total_files"], 1);
}

TEST_F(EmbeddingCommandsTest, MetricsPerExtension) {
  add_fixture();
  json metrics = call("get_embedding_performance_metrics");
  ASSERT_EQ(metrics.size(), 3u);
  // Indexing averages (10 + 30) / 2 = 20. The embedding time of y.pdf is NULL and is left out of
  // the average, giving 20 / 1 = 20 rather than 10. One of two files is embedded, hence 50
  // percent.
  EXPECT_EQ(metrics[0], (json{{"extension", "pdf"},
                              {"count", 2},
                              {"avg_indexing_time_ms", 20.0},
                              {"avg_embedding_time_ms", 20.0},
                              {"embedding_coverage_percent", 50.0}}));
  // The other two groups tie on count; find them by name.
  for (const json& m : metrics) {
    // Files with a NULL extension are grouped under this label. The only one has no timings, so
    // its average is null and not 0.
    if (m["extension"] == "sin extensión") {
      EXPECT_TRUE(m["avg_indexing_time_ms"].is_null());
      EXPECT_EQ(m["embedding_coverage_percent"], 0.0);
    }
    if (m["extension"] == "txt") EXPECT_EQ(m["embedding_coverage_percent"], 100.0);
  }
}

TEST_F(EmbeddingCommandsTest, TotalsAndFolders) {
  add_fixture();
  json total = call("get_total_embedding_info");
  EXPECT_EQ(total["total_files"], 4);
  EXPECT_EQ(total["total_files_with_embeddings"], 2);
  // File 4, the only one with needs_embedding 0.
  EXPECT_EQ(total["total_unsupported_files"], 1);
  EXPECT_EQ(total["total_failed_files"], 1);
  // Three file chunks plus the email one: the overall count spans sources, while the folder counts
  // take local files only.
  EXPECT_EQ(total["total_embeddings"], 4);
  EXPECT_EQ(total["total_size_bytes"], 158);
  // For /a/b the newest modified_at wins: 1700000100 from y.pdf, which is 22:15:00 UTC.
  ASSERT_EQ(total["folders"].size(), 2u);
  // /a/b covers /a/b/sub but not its sibling /a/bc.
  EXPECT_EQ(total["folders"][0], (json{{"folder_path", "/a/b"},
                                       {"total_files", 2},
                                       {"files_with_embeddings", 1},
                                       {"total_embeddings", 2},
                                       {"total_size_bytes", 150},
                                       {"last_updated", "2023-11-14T22:15:00+00:00"}}));
  EXPECT_TRUE(total["folders"][1]["last_updated"].is_null());  // modified_at 0
}

// The folder asked for need not be in the config: /a and /a/bc are not.
TEST_F(EmbeddingCommandsTest, OneFolder) {
  add_fixture();
  struct Case {
    const char* folder;
    int files, with_embeddings, chunks, size;
    json last_updated;
  };
  // In the last case the percent sign must be taken literally. As a LIKE wildcard it would match
  // the files under /a/b and /a/bc, where zero are expected.
  const Case cases[] = {
      {"/a/b", 2, 1, 2, 150, "2023-11-14T22:15:00+00:00"},
      {"/a/bc", 1, 1, 1, 7, "2027-01-15T08:00:00+00:00"},
      {"/a", 3, 2, 3, 157, "2027-01-15T08:00:00+00:00"},  // every path below it
      {"/c", 1, 0, 0, 1, nullptr},
      {"/a/b%", 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    json info = call("get_folder_embedding_info", {{"folderPath", c.folder}});
    EXPECT_EQ(info, (json{{"folder_path", c.folder},
                          {"total_files", c.files},
                          {"files_with_embeddings", c.with_embeddings},
                          {"total_embeddings", c.chunks},
                          {"total_size_bytes", c.size},
                          {"last_updated", c.last_updated}}))
        << c.folder;
  }
}

TEST_F(EmbeddingCommandsTest, CloudEmbeddings) {
  std::vector<velmor::testing::FakeHttpRequest> seen;
  // Guards seen, which the server's handler fills and the test body reads.
  std::mutex mu;
  server_.on_any([&](const velmor::testing::FakeHttpRequest& r) {
    std::lock_guard g(mu);
    seen.push_back(r);
    // A wrong or missing key turns into a failed call, so the successful calls below also prove
    // that the header was sent.
    if (r.header("api-key") != "secret-key") return velmor::testing::FakeHttpResponse::text(401, "no key");
    return velmor::testing::FakeHttpResponse::json(
        200, R"({"data":[{"embedding":[0.5,-1],"index":0,"object":"embedding"},{"embedding":[2],"index":1}]})");
  });
  struct Case {
    std::optional<std::string> version;
    const char* target;
  };
  // With a version the model becomes part of the path as a deployment and the version goes in the
  // query; without one the plain path is used. The body names the model in both cases.
  const Case cases[] = {{"2024-02-01", "/openai/deployments/embed-small/embeddings?api-version=2024-02-01"},
                        {std::nullopt, "/openai/embeddings"}};
  for (const Case& c : cases) {
    use_client(c.version);
    EXPECT_EQ(call("generate_embeddings", {{"texts", {"uno", "dos"}}}), (json{{0.5, -1.0}, {2.0}})) << c.target;
    // Locked only after the call has returned. Holding mu during the call would block the handler
    // and the reply with it.
    std::lock_guard g(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(json::parse(seen.back().body), (json{{"model", "embed-small"}, {"input", {"uno", "dos"}}}));
  }
}

TEST_F(EmbeddingCommandsTest, CloudEmbeddingsFailures) {
  server_.on_any([](const velmor::testing::FakeHttpRequest&) {
    return velmor::testing::FakeHttpResponse::text(401, "{\"error\":\"unauthorized\"}");
  });
  // Must run before use_client, while the slot is still empty.
  auto no_client = velmor::testing::call_command(dispatcher_, "generate_embeddings", json{{"texts", {"a"}}}, &app_);
  EXPECT_FALSE(no_client.ok);
  use_client(std::nullopt);
  auto a = velmor::testing::call_command(dispatcher_, "generate_embeddings", json{{"texts", {"a"}}}, &app_);
  EXPECT_FALSE(a.ok);
  // The server's body is passed on unchanged behind the prefix.
  EXPECT_EQ(a.value, "API error: {\"error\":\"unauthorized\"}");
}

TEST_F(EmbeddingCommandsTest, ProgressRun) {
  json before = call("get_embeddings_progress");
  EXPECT_EQ(before, (json{{"total_files", 0},
                          {"processed_files", 0},
                          {"current_file_name", ""},
                          {"is_generating", false},
                          {"percentage", 0.0},
                          {"current_folder_path", nullptr}}));
  // The command waits on the fake clock, so it runs on another thread while this one moves the
  // time forward. Called directly, it would wait with nobody left to advance the clock.
  auto run = std::async(std::launch::async, [this] { return call("test_embedding_progress"); });
  // Each 500 ms wait passes on the fake clock as soon as it begins.
  while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
    if (auto next = clock_.next_deadline()) clock_.advance_to(*next);
  EXPECT_TRUE(run.get().is_null());
  std::vector<json> events;
  for (const auto& e : app_.recorder.events())
    if (e.name == "embedding-progress") events.push_back(e.payload);
  // Ten events for the files and a closing one.
  ASSERT_EQ(events.size(), 11u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i]["processed_files"], i);
    // Percentage counts files finished before the current one: at i = 3 it is 30, and the last
    // running event says 90.
    EXPECT_EQ(events[i]["percentage"], i * 10.0);
    EXPECT_EQ(events[i]["current_file_name"], "test_file_" + std::to_string(i) + ".txt");
    EXPECT_EQ(events[i]["is_generating"], true);
  }
  EXPECT_EQ(events[10]["is_generating"], false);
  // The closing event keeps the last index, 9, and does not step to 10.
  EXPECT_EQ(events[10]["processed_files"], 9);
  // The stored progress must agree with the last event sent, so a poll after the run shows the
  // same picture.
  EXPECT_EQ(call("get_embeddings_progress"), events[10]);
}

}  // namespace
