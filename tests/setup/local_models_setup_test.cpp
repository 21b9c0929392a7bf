// The start-up steps of the local models: the pool by priority after the
// first-run setup, the task registry and model service in the state, the
// bundled cache copy, and when the PDF library download starts.

#include "setup/local_models_setup.h"
#include "setup/startup.h"

#include "core/task_pool.h"
#include "embeddings/embeddings_manager.h"
#include "model_fixture.h"
#include "secrets/memory_store.h"
#include "settings/first_run.h"
#include "setup_support.h"
#include "state/app_state.h"
#include "task_manager/task_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace setup = velmor::setup;
namespace state = velmor::state;
namespace config = velmor::config;
namespace fs = std::filesystem;

namespace {

// Each test gets its own home, secret store, application handle and pool, so one start never sees
// the configuration or cached model of another.
class LocalModelsStartTest : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so work holding this token is told to
  // stop before the pool, declared last and so destroyed first, goes away.
  ~LocalModelsStartTest() override { stop.cancel(); }

  // Puts on disk what the start reads and only then starts the back end. The configuration is
  // saved with the same secret store that the options hand over. The result may be null, so
  // callers check it.
  std::shared_ptr<state::AppState> start(config::BackgroundPriority priority, bool setup_complete) {
    config::AppConfig c;
    c.background_priority = priority;
    fs::create_directories(fresh.home.data_dir());
    EXPECT_TRUE(c.save_to(fresh.home.data_dir() / "config.json", *secrets).ok());
    if (setup_complete) EXPECT_TRUE(velmor::settings::mark_setup_complete().ok());
    velmor::testing::install_fixture_model(fresh.home.data_dir() / "fastembed_cache");
    setup::BackEndOptions options;
    options.app_version = "1.1.0";
    options.secrets = secrets;
    options.stop = stop;
    // Two instances whatever the machine: the pool never has more than CPUs.
    options.embedding_cpus = 2;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed start the function still goes on to look up the
    // state.
    EXPECT_TRUE(setup::start_back_end(app, pool, options).ok());
    return app.managed.get<state::AppState>();
  }

  // Declared first so that the home is there before the other members are built and is removed
  // only after they are gone.
  velmor::testing::FreshHome fresh;
  std::shared_ptr<velmor::secrets::MemorySecretStore> secrets = std::make_shared<velmor::secrets::MemorySecretStore>();
  velmor::core::CancellationToken stop;
  velmor::testing::FakeApp app;
  velmor::core::TaskPool pool{velmor::core::TaskPoolOptions{.workers = 2}};

  // Returns void so that ASSERT can stop it before a null pointer is used. A failed ASSERT leaves
  // only this function, not the calling test, which is enough as each caller does nothing
  // afterwards.
  void expect_pool_of(std::size_t instances, const std::shared_ptr<state::AppState>& s) {
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->embeddings, nullptr);
    EXPECT_EQ(s->embeddings->size(), instances);
    auto q = s->embeddings->generate_query_embedding_blocking("informe de ventas");
    ASSERT_TRUE(q.ok()) << q.error().full_message();
    // Sums the squares of the components, so the root is the vector's length. A length of 1 within
    // 0.00001 shows that the query gave a normalized vector and not zeros.
    float norm = 0;
    for (float v : *q) norm += v * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0f, 1e-5);
    EXPECT_NE(s->tasks, nullptr);
    EXPECT_NE(s->local_models, nullptr);
  }
};

TEST_F(LocalModelsStartTest, AfterTheSetupALowPriorityLoadsOneInstance) {
  expect_pool_of(1, start(config::BackgroundPriority::Low, true));
}

TEST_F(LocalModelsStartTest, AfterTheSetupAHighPriorityLoadsTwoInstances) {
  expect_pool_of(2, start(config::BackgroundPriority::High, true));
}

TEST_F(LocalModelsStartTest, BeforeTheSetupNoModelLoads) {
  auto s = start(config::BackgroundPriority::Normal, false);
  ASSERT_NE(s, nullptr);
  // The fixture model lies in the cache here too, so the null pointer comes from the absent setup
  // mark and not from missing files.
  EXPECT_EQ(s->embeddings, nullptr);
  EXPECT_NE(s->tasks, nullptr);
}

TEST(LocalModelsSetup, TheBundledCacheIsCopiedOnlyIntoAnEmptyPlace) {
  velmor::testing::TempHome home;
  const fs::path resources = home.root() / "resources";
  fs::create_directories(resources / "fastembed_cache" / "models--x");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // copy reads it.
  std::ofstream(resources / "fastembed_cache" / "models--x" / "f") << "bundled";
  setup::init_embeddings_cache_from_resources(resources);
  EXPECT_EQ(velmor::testing::read_text_file(home.data_dir() / "fastembed_cache" / "models--x" / "f"), "bundled");
  // The source now differs from the copy. The second call has to leave "bundled" in place, which
  // shows that an existing cache is not overwritten.
  std::ofstream(resources / "fastembed_cache" / "models--x" / "f") << "newer";
  setup::init_embeddings_cache_from_resources(resources);
  EXPECT_EQ(velmor::testing::read_text_file(home.data_dir() / "fastembed_cache" / "models--x" / "f"), "bundled");
  setup::init_embeddings_cache_from_resources(home.root() / "no-resources");  // nothing ships: nothing to do
}

TEST(LocalModelsSetup, TheSourcesAreTheEndpointSettings) {
  config::AppConfig c;
  auto& e = c.advanced.api_endpoints;
  e.huggingface_base_url = "http://127.0.0.1:9/hub/";
  e.fastembed_repo_id = "org/model";
  e.fastembed_revision = "r1";
  e.mobilenet_model_url = "http://127.0.0.1:9/m.onnx";
  e.pdfium_archive_url = "http://127.0.0.1:9/p.tgz";
  e.pdfium_archive_sha256 = "ab";
  auto s = setup::local_model_sources(c);
  // The setting ends in a slash and the source does not, so paths can be appended with a single
  // slash.
  EXPECT_EQ(s.hub_base_url, "http://127.0.0.1:9/hub");
  EXPECT_EQ(s.repo_id, "org/model");
  EXPECT_EQ(s.revision, "r1");
  EXPECT_EQ(s.mobilenet_url, "http://127.0.0.1:9/m.onnx");
  EXPECT_EQ(s.pdf_archive_url, "http://127.0.0.1:9/p.tgz");
  EXPECT_EQ(s.pdf_archive_sha256, "ab");
  EXPECT_EQ(s.model_files.size(), 5u);
  // Out of the box no archive can be installed: there is no digest.
  EXPECT_TRUE(setup::local_model_sources(config::AppConfig{}).pdf_archive_sha256.empty());
}

TEST(LocalModelsSetup, ThePdfLibraryDownloadStartsOnlyAfterTheSetupForAMissingLibrary) {
  velmor::core::TaskPool pool{velmor::core::TaskPoolOptions{.workers = 1}};
  auto tasks = std::make_shared<velmor::task_manager::TaskManager>(nullptr);
  // Builds the models around a given PDF library. The task registry is shared, and the sources are
  // default ones.
  auto with = [&](velmor::download_manager::PdfLibrary pdf) {
    return std::make_shared<velmor::download_manager::LocalModels>(
        tasks, [] { return velmor::download_manager::LocalModelSources{}; }, std::move(pdf));
  };
  // The linked library counts as present, so nothing starts even though the setup is complete.
  auto linked = with(setup::linked_pdf_library());
  EXPECT_FALSE(setup::maybe_start_pdfium_download(linked, true, pool));
  // The first callback says that the library is not there and the second has no path to give.
  auto missing = with({[] { return false; }, [] { return std::optional<fs::path>(); }});
  EXPECT_FALSE(setup::maybe_start_pdfium_download(missing, false, pool));
  // The same object was refused one line earlier, so the setup flag alone makes the difference.
  EXPECT_TRUE(setup::maybe_start_pdfium_download(missing, true, pool));
  // The pool is declared first and would be destroyed last, after the models and the registry its
  // work may use. Shutting it down here comes before they go.
  pool.shutdown();
}

}  // namespace
