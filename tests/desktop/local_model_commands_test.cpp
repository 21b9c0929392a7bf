// The local model commands through the dispatcher, against a loopback model
// host: the first-run install into the hub layout, the downloads with their
// task events, the catalogue, removal, and the PDF library archive.

#include "commands/commands.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/task_pool.h"
#include "download_manager/local_models.h"
#include "embeddings/model_cache.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "model_fixture.h"
#include "../download_manager/model_host.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"
#include "task_manager/task_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

namespace dm = velmor::download_manager;
namespace ipc = velmor::ipc;
using velmor::testing::ModelHost;
using nlohmann::json;

// The tests drive the model commands through a real dispatcher and task pool, while a loopback
// host serves small files in place of the real models. The fixture points the sources at that
// host, and LocalModels reads them through a callback, so a test can change sources_ or pdf_valid_
// between calls. Progress and task events land in the fake app's recorder, which the tests read
// back next to the command's answer and the files on disk. A background thread moves the fake
// clock forward for as long as the fixture lives.
std::string slurp(const std::filesystem::path& p) { return velmor::testing::read_text_file(p); }

class LocalModelCommandsTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is pointed into the temporary home before anything else runs, so config_dir()
  // leads there both for the commands and for the tests that work out the model path themselves.
  LocalModelCommandsTest()
      : config_env_("XDG_CONFIG_HOME", (home_.root() / "config").string()),
        pool_(velmor::core::TaskPoolOptions{.workers = 2}),
        dispatcher_(registry_, app_handle_.managed, pool_) {
    velmor::commands::register_ensure_mobilenet_command(registry_);
    velmor::commands::register_check_mobilenet_command(registry_);
    velmor::commands::register_install_embeddings_command(registry_);
    velmor::commands::register_task_commands(registry_);
    velmor::commands::register_model_download_commands(registry_);
    const auto& f = velmor::testing::model_fixture();
    // The order matters to the tests: files_[0] is config.json, files_[2] is the ONNX model, and
    // cutting the source list to one entry leaves config.json.
    files_ = {{"config.json", "{\"hidden_size\": 384}"},
              {"tokenizer.json", slurp(f.tokenizer())},
              {"onnx/model.onnx", slurp(f.model())}};
    // The host answers under the same path shape that the downloader requests, repository, then
    // resolve/main, then the file name.
    for (const auto& [name, body] : files_) host_.put("/org/tiny/resolve/main/" + name, body);
    // 10485760 bytes are exactly 10 MiB, which gives the "10.00 MB" of the success message and
    // lies above the 9 MiB that the existence check asks for.
    host_.put("/mobilenet.onnx", std::string(10485760, 'm'));

    sources_.hub_base_url = host_.url();
    sources_.repo_id = "org/tiny";
    // The sizes are those of the bodies served, so a file written by hand with the same contents
    // counts as already fetched.
    for (const auto& [name, body] : files_) sources_.model_files.push_back({name, body.size(), ""});
    sources_.mobilenet_url = host_.url("/mobilenet.onnx");

    auto app = std::make_shared<velmor::state::AppState>();
    app->tasks = std::make_shared<velmor::task_manager::TaskManager>(&app_handle_.recorder);
    // The lambdas capture this, so the fixture has to outlive app, and they hand out the current
    // values of sources_ and pdf_valid_ rather than those at construction.
    app->local_models = std::make_shared<dm::LocalModels>(
        app->tasks, [this] { return sources_; },
        dm::PdfLibrary{[this] { return pdf_valid_; }, [this] { return std::optional(home_.data_dir() / "libs" / "libpdfium.so"); }},
        dm::DownloadOptions{.clock = &clock_});
    // Retry waits pass on the fake clock as soon as they begin.
    pump_ = std::thread([this] {
      // The loop looks for a pending deadline every 2 ms of real time and jumps the fake clock
      // straight to it, so a long retry delay costs the test almost nothing. It touches only
      // clock_ and stop_, which are built before the constructor body starts the thread.
      while (!stop_) {
        if (auto next = clock_.next_deadline()) clock_.advance_to(*next);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The test keeps its own pointer to the state that the commands see, so it can create and
    // inspect tasks directly.
    app_ = app;
    app_handle_.managed.manage(app);
  }

  // The flag must be set before the join, or the loop would never end. Both happen in the
  // destructor body, while clock_ still exists; destroying a thread that is still joinable would
  // end the process.
  ~LocalModelCommandsTest() override {
    stop_ = true;
    pump_.join();
  }

  velmor::testing::IpcAnswer call(std::string name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &app_handle_);
  }
  std::vector<std::string> task_statuses() {
    std::vector<std::string> out;
    for (const auto& p : app_handle_.recorder.payloads("task-status-update")) out.push_back(p["status"]);
    return out;
  }
  // The hub layout turns the slash of a repository id into two dashes, so "org/tiny" becomes
  // models--org--tiny, and the revision "main" names the snapshot folder.
  std::filesystem::path snapshot() const {
    return home_.data_dir() / "fastembed_cache" / "models--org--tiny" / "snapshots" / "main";
  }

  // Members are built in this order and destroyed in reverse. config_env_ reads home_, and
  // dispatcher_ holds on to registry_, the managed states and pool_, so each has to come after
  // what it uses.
  velmor::testing::TempHome home_;
  velmor::testing::ScopedEnv config_env_;
  velmor::testing::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  ModelHost host_;
  std::vector<std::pair<std::string, std::string>> files_;
  // The default file list is emptied here because the constructor appends its own three files;
  // otherwise the defaults would be requested from the host as well.
  dm::LocalModelSources sources_ = [] {
    dm::LocalModelSources s;
    s.model_files.clear();
    return s;
  }();
  // The answer of the library check handed to PdfLibrary. It alone can make PDFium count as
  // installed, with no library file on disk.
  bool pdf_valid_ = true;
  velmor::testing::FakeApp app_handle_;
  ipc::CommandRegistry registry_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
  std::shared_ptr<velmor::state::AppState> app_;
};

TEST_F(LocalModelCommandsTest, InstallEmbeddingsModelFetchesIntoTheHubLayoutOnceAndLoadsIt) {
  // The pool loads the default repository; the tiny one stands in for it.
  sources_.repo_id = std::string(velmor::embeddings::kDefaultModelRepo);
  // The constructor registered the files only under org/tiny, so they are put up again under the
  // default repository's path.
  for (const auto& [name, body] : files_) host_.put("/" + sources_.repo_id + "/resolve/main/" + name, body);
  auto a = call("install_embeddings_model");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  auto events = app_handle_.recorder.payloads("model-install-progress");
  // The install reports only its start at 10 and its end at 100, with no event for each file.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"message":"Descargando modelo de embeddings...","model":"embeddings","progress":10})");
  EXPECT_EQ(events[1]["progress"], 100);
  auto hub = home_.data_dir() / "fastembed_cache" / "models--intfloat--multilingual-e5-small";
  // refs/main holds the name of the snapshot folder, which is how a reader of the hub layout gets
  // from a revision to its files.
  EXPECT_EQ(slurp(hub / "refs" / "main"), "main");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary model.
  EXPECT_TRUE(slurp(hub / "snapshots" / "main" / "onnx" / "model.onnx") == files_[2].second);

  // The count is taken after the first install, so any request made by the second one shows up as
  // a difference.
  const std::size_t requests = host_.server().request_count();
  ASSERT_TRUE(call("install_embeddings_model").ok);
  EXPECT_EQ(host_.server().request_count(), requests);  // cached: nothing fetched again
}

TEST_F(LocalModelCommandsTest, DownloadFastembedSkipsAnExactFileReportsEachFileAndCompletesItsTask) {
  // One of the three files is put in place with its exact contents, which leaves two to download.
  std::filesystem::create_directories(snapshot());
  std::ofstream(snapshot() / "config.json") << files_[0].second;
  auto a = call("download_fastembed");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["message"], "FastEmbed model installed successfully (~464 MB)");
  EXPECT_EQ(a.value["location"], (home_.data_dir() / "fastembed_cache").string());
  // The host's own request list proves the skip, as the answer would read the same either way.
  for (const auto& r : host_.server().requests()) EXPECT_NE(r.path, "/org/tiny/resolve/main/config.json");

  auto updates = app_handle_.recorder.payloads("task-status-update");
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.front()["display_name"], "Downloading FastEmbed model");
  EXPECT_EQ(updates.front()["task_type"], "downloadfile");
  // The skipped file is still counted and reported as complete, here with 20 of 20 bytes, so the
  // numbering runs from [1/3] to [3/3] without a gap.
  EXPECT_EQ(updates[1]["progress"]["message"], "[1/3] config.json");
  EXPECT_EQ(updates[1]["progress"]["current"], files_[0].second.size());
  EXPECT_EQ(updates[1]["progress"]["total"], files_[0].second.size());
  EXPECT_EQ(updates.back()["status"], "completed");
  EXPECT_EQ(updates.back()["progress"]["message"], "[3/3] onnx/model.onnx");

  // Without clearing, the events of the first download would hide whether the second call made a
  // task; an installed model must make none.
  app_handle_.recorder.clear();
  auto again = call("download_fastembed");
  EXPECT_EQ(again.value["message"], "Model already installed");
  EXPECT_TRUE(app_handle_.recorder.payloads("task-status-update").empty());
}

TEST_F(LocalModelCommandsTest, AFailedDownloadFailsItsTaskWithTheWholeText) {
  host_.set_fault(ModelHost::Fault::NotFound);
  // With only config.json left in the list, the failing file named in the error is certain.
  sources_.model_files.resize(1);
  auto a = call("download_fastembed");
  ASSERT_FALSE(a.ok);
  // The command puts "Installation failed: " in front, while the task keeps the bare download
  // error.
  EXPECT_EQ(a.value, "Installation failed: Failed to download config.json: HTTP error: 404 Not Found");
  auto updates = app_handle_.recorder.payloads("task-status-update");
  EXPECT_EQ(updates.back()["status"], "failed");
  EXPECT_EQ(updates.back()["error"], "Failed to download config.json: HTTP error: 404 Not Found");
  // A failed download must not leave a refs folder, since that would point to a snapshot that is
  // not complete.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "fastembed_cache" / "models--org--tiny" / "refs"));
}

// A host that cannot be reached (nothing listens on the port) is told in
// Spanish; the detail stays in the failed task.
TEST_F(LocalModelCommandsTest, AnUnreachableModelHostIsToldInSpanishWithTheDetailInTheTask) {
  sources_.hub_base_url = "http://127.0.0.1:1";
  sources_.mobilenet_url = "http://127.0.0.1:1/mobilenet.onnx";
  for (const char* command : {"download_fastembed", "download_mobilenet"}) {
    SCOPED_TRACE(command);
    // Clearing for each command makes the last update below belong to the command just called.
    app_handle_.recorder.clear();
    auto a = call(command);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              "No se pudo conectar con el repositorio de modelos. Revisa tu conexión a internet o si tu red permite el "
              "acceso; los detalles quedaron en el registro.");
    auto updates = app_handle_.recorder.payloads("task-status-update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["status"], "failed");
    EXPECT_FALSE(updates.back()["error"].get<std::string>().empty());
    // The answer is the same sentence for both commands; the task must carry a different,
    // technical text.
    EXPECT_NE(updates.back()["error"], a.value);
  }
}

TEST_F(LocalModelCommandsTest, MobilenetDownloadTheCatalogueAndRemoval) {
  auto models_dir = velmor::core::config_dir().value() / "models";
  std::filesystem::create_directories(models_dir);
  // A leftover partial file from an earlier run must not block the download and has to be gone
  // when it ends.
  std::ofstream(models_dir / "mobilenet_v3_small.onnx.part") << "stale";

  auto before = call("get_available_models");
  ASSERT_TRUE(before.ok);
  ASSERT_EQ(before.value.size(), 4u);
  std::vector<std::string> variants;
  for (const auto& m : before.value) variants.push_back(m["variant"]);
  EXPECT_THAT(variants, ::testing::ElementsAre("mobilenetv3_small", "phi3_vision", "multilingual_e5_small", "pdfium"));
  // The whole text is compared, so the order of the keys and the explicit null location are part
  // of the check.
  EXPECT_EQ(before.value[0].dump(),
            R"({"name":"MobileNet V3","variant":"mobilenetv3_small","size_mb":10,"installed":false,"location":null,)"
            R"("description":"Clasificación rápida de imágenes para uso offline","downloadable":true})");
  EXPECT_FALSE(before.value[1]["downloadable"]);
  // No library file was created here; the entry counts as installed because pdf_valid_ is true.
  // That is also why deleting "pdfium" below finds no file.
  EXPECT_TRUE(before.value[3]["installed"]);
  EXPECT_EQ(before.value[3]["location"], (home_.data_dir() / "libs" / "libpdfium.so").string());

  auto a = call("download_mobilenet");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["message"], "Model downloaded successfully (10.00 MB)");
  EXPECT_EQ(a.value["location"], (models_dir / "mobilenet_v3_small.onnx").string());
  EXPECT_FALSE(std::filesystem::exists(models_dir / "mobilenet_v3_small.onnx.part"));
  // Only the first and last status are fixed, so the number of progress updates in between may
  // vary.
  EXPECT_EQ(task_statuses().front(), "pending");
  EXPECT_EQ(task_statuses().back(), "completed");
  EXPECT_EQ(app_handle_.recorder.payloads("task-status-update").back()["progress"]["message"],
            "Downloading MobileNet V3 - 100.0%");
  EXPECT_TRUE(call("get_available_models").value[0]["installed"]);

  struct Case {
    const char* variant;
    bool ok;
    const char* text;
  };
  // The rows depend on their order: the first removes the downloaded file, so the same variant
  // fails in the second. The embeddings row succeeds though this test never downloaded that model,
  // and phi3_vision is listed in the catalogue but unknown to deletion.
  const Case cases[] = {
      {"mobilenetv3_small", true, "Model deleted successfully"},
      {"mobilenetv3_small", false, "Model file not found"},
      {"multilingual_e5_small", true, "Model cache deleted successfully"},
      {"pdfium", false, "PDFium file not found"},
      {"phi3_vision", false, "Unknown model variant: phi3_vision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto d = call("delete_model", {{"modelVariant", c.variant}});
    EXPECT_EQ(d.ok, c.ok);
    // A success is a full object with a null location, a failure just the text.
    if (c.ok) EXPECT_EQ(d.value.dump(), std::string(R"({"success":true,"message":")") + c.text + R"(","location":null})");
    else EXPECT_EQ(d.value, c.text);
  }
}

TEST_F(LocalModelCommandsTest, CheckMobilenetModelExistsAnswersWhetherAWholeModelFileIsThere) {
  const auto model = velmor::core::config_dir().value() / "models" / "mobilenet_v3_small.onnx";
  struct Case {
    const char* what;
    std::optional<std::uintmax_t> bytes;  // none: no file
    bool exists;
  };
  // The limit is 9 * 1048576 = 9437184 bytes and is inclusive: 9437183 bytes count as partial, one
  // more as a model.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"a partial download", 9 * 1048576 - 1, false},
      {"exactly 9 MiB", 9 * 1048576, true},
      {"a whole model", 10485760, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each row starts without the previous row's file. The error code overload keeps remove from
    // throwing when there is a problem, such as a folder that does not exist yet.
    std::filesystem::remove(model, ec);
    if (c.bytes) {
      std::filesystem::create_directories(model.parent_path());
      { std::ofstream(model) << ""; }
      // Growing the file fills it with zero bytes, so the expected answers rest on its size and
      // not on valid model contents. The stream is closed by its own scope before this.
      std::filesystem::resize_file(model, *c.bytes);
    }
    auto a = call("check_mobilenet_model_exists");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, c.exists);
  }
}

TEST_F(LocalModelCommandsTest, ThePdfLibraryComesFromItsArchiveOnlyAgainstAConfiguredDigest) {
  // With a valid library the command would answer "Model already installed" and never reach the
  // archive.
  pdf_valid_ = false;
  auto work = home_.root() / "archive";
  // The library sits two folders deep in the archive, so it has to be found below the top level.
  std::filesystem::create_directories(work / "pkg" / "lib");
  std::ofstream(work / "pkg" / "lib" / "libpdfium.so") << std::string(4000, 'p');
  std::ofstream(work / "pkg" / "README") << "x";
  velmor::core::ProcessOptions tar;
  tar.program = "tar";
  // The -C option makes the entry names start at pkg instead of carrying the temporary path.
  tar.args = {"czf", (work / "good.tgz").string(), "-C", work.string(), "pkg"};
  ASSERT_TRUE(velmor::core::run_process(tar)->success());
  // This archive unpacks without trouble but holds only the README, which separates a missing
  // library from a damaged download.
  tar.args = {"czf", (work / "empty.tgz").string(), "-C", work.string(), "pkg/README"};
  ASSERT_TRUE(velmor::core::run_process(tar)->success());
  const std::string good = slurp(work / "good.tgz"), empty = slurp(work / "empty.tgz");
  host_.put("/good.tgz", good);
  host_.put("/empty.tgz", empty);
  const auto lib = home_.data_dir() / "libs" / "libpdfium.so";

  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string error;  // empty: installed
  };
  // The failing rows come first because each expects no library on disk, which would no longer
  // hold after the row that installs it. NoLibrary has the right digest, so it gets past the
  // checksum and fails on the contents.
  const Case cases[] = {
      {"NoDigest", "/good.tgz", "", "Download failed: No expected SHA-256 is configured for the PDFium archive; nothing was downloaded"},
      {"WrongDigest", "/good.tgz", std::string(64, '0'), "Download failed: PDFium archive checksum mismatch"},
      {"Missing", "/none.tgz", std::string(64, '0'), "Download failed: Failed to download PDFium: HTTP 404 Not Found"},
      {"NoLibrary", "/empty.tgz", velmor::core::sha256_hex(empty), "Download failed: PDFium library 'libpdfium.so' not found in archive"},
      {"Installed", "/good.tgz", velmor::core::sha256_hex(good), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources are read through the callback, so changing them here is enough to give each row
    // its own archive.
    sources_.pdf_archive_url = host_.url(c.path);
    sources_.pdf_archive_sha256 = c.digest;
    auto a = call("download_pdfium");
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value["message"], "PDFium library installed successfully");
      EXPECT_EQ(slurp(lib), std::string(4000, 'p'));
    } else {
      ASSERT_FALSE(a.ok);
      // Only the start of the message is fixed, so further detail may follow it.
      EXPECT_THAT(a.value.get<std::string>(), ::testing::StartsWith(c.error));
      EXPECT_FALSE(std::filesystem::exists(lib));
    }
    // The downloaded archive must be gone after success and failure alike.
    EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "pdfium_temp.tgz"));
  }
  pdf_valid_ = true;
  EXPECT_EQ(call("download_pdfium").value["message"], "Model already installed");
}

TEST_F(LocalModelCommandsTest, TaskCommandsAnswerTheRegistry) {
  std::string id = app_->tasks->create_task(velmor::task_manager::TaskType::DownloadFile, "x", true);
  EXPECT_EQ(call("get_task", {{"taskId", id}}).value["display_name"], "x");
  // An unknown id is answered with null and not with an error, and cancelling an unknown task
  // below behaves the same way.
  EXPECT_TRUE(call("get_task", {{"taskId", "nope"}}).value.is_null());
  EXPECT_EQ(call("get_active_tasks").value.size(), 1u);
  auto c = call("cancel_task", {{"taskId", id}});
  EXPECT_TRUE(c.ok && c.value.is_null());
  // Cancelling sets a flag that the running work can ask for; the test then sets the Cancelled
  // status itself.
  EXPECT_TRUE(app_->tasks->is_cancelled(id));
  EXPECT_TRUE(call("cancel_task", {{"taskId", "unknown"}}).value.is_null());
  app_->tasks->update_status(id, velmor::task_manager::TaskStatus::Cancelled);
  // With a maximum age of 0 the task just ended is already old enough to be removed, which leaves
  // the registry empty.
  EXPECT_TRUE(call("cleanup_old_tasks", {{"maxAgeSeconds", 0}}).value.is_null());
  EXPECT_TRUE(call("get_all_tasks").value.empty());
}

}  // namespace
