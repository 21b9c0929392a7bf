// The video tool against a fake media endpoint, with the poll waits on the
// fake clock: the job's requests, the status sequence and its progress
// events, the time-out and failure texts, and the stored file.

#include "mcp_servers/internal/videogen/video_server.h"

#include "golden_definitions.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"
#include "support/fake_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::mcp_servers::videogen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::FakeMedia;

// The tool runs on its own thread against a local fake endpoint while the test thread drives the
// fake clock, so minutes of polling pass in little real time. Each test has its own directory,
// where the generated files are looked for afterwards.
class VideoGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/velmor-videogen-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Without progress the callback stays an empty optional, not a callback that does nothing, which
  // is the case where the tool must report nothing at all.
  VideoGen make(bool with_progress = true) {
    std::optional<ToolProgressCallback> progress;
    if (with_progress) progress = emit_tool_progress(events_);
    return VideoGen(imagegen::MediaEndpoint{media_.base(), "k123"}, dir_, progress, clock_);
  }

  // Runs the call while moving the fake clock on whenever the job waits.
  json run(const VideoGen& videos, const json& args) {
    auto server = make_videogen_server(std::make_shared<VideoGen>(videos));
    // The async policy is required: a deferred task would never become ready, and the loop below
    // would spin forever. The lambda holds references to server and args, which is fine because
    // get() is reached before either goes away.
    auto done = std::async(std::launch::async, [&] {
      return server->call_tool("generate_video", args, core::CancellationToken::none());
    });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The clock moves only once the job is seen waiting on it, so time isn't advanced while a
      // request is under way and the elapsed seconds in the reports stay exact. The 20 ms are real
      // time; when they run out, the loop looks again whether the call has finished.
      if (clock_.wait_for_waiters(1, std::chrono::milliseconds(20))) clock_.advance(std::chrono::seconds(5));
    }
    return json::parse(done.get());
  }

  // Returns just the data part of each progress event, in the order recorded, after checking that
  // the event names this tool.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& p : events_.payloads("mcp-tool-progress")) {
      EXPECT_EQ(p["tool_name"], "generate_video");
      out.push_back(p["data"]);
    }
    return out;
  }

  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    // With the error code, a directory that doesn't exist yet gives an empty listing and not an
    // exception. Tests of failed calls rely on that, as the folder may never have been made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "generated_videos", ec)) out.push_back(e.path());
    return out;
  }

  FakeMedia media_;
  velmor::testing::FakeClock clock_;
  velmor::testing::EventRecorder events_;
  fs::path dir_;
};

// The allowed lengths are 4, 8 and 12 seconds. A tie goes to the shorter one: 6 lies midway
// between 4 and 8 and gives 4, and 10 gives 8, while 7 and 11 round up. Anything above 12 stays at
// 12, up to 255, the largest value of the parameter's type.
TEST(VideoSeconds, NearestAllowedDuration) {
  const std::pair<int, int> cases[] = {{0, 4},  {4, 4},  {5, 4},   {6, 4},   {7, 8},
                                       {8, 8},  {10, 8}, {11, 12}, {60, 12}, {255, 12}};
  for (const auto& [given, chosen] : cases)
    EXPECT_EQ(nearest_video_seconds(static_cast<std::uint8_t>(given)), chosen) << given;
}

// The bodies are compared as text, which fixes the key order and the fact that seconds is sent as
// a string. A null size counts as left out and takes the default. The 10 and 11 seconds fall on
// either side of the tie, giving "8" and "12".
TEST_F(VideoGenTest, CreateRequestBodies) {
  struct Case {
    json args;
    std::string body;
  };
  const Case cases[] = {
      {{{"prompt", "olas"}}, R"({"model":"sora-2","prompt":"olas","size":"1280x720","seconds":"4"})"},
      {{{"prompt", "olas"}, {"size", "720x1280"}, {"n_seconds", 10}},
       R"({"model":"sora-2","prompt":"olas","size":"720x1280","seconds":"8"})"},
      {{{"prompt", "olas"}, {"size", nullptr}, {"n_seconds", 11}},
       R"({"model":"sora-2","prompt":"olas","size":"1280x720","seconds":"12"})"},
  };
  // Set once for all three runs: the last scripted poll answer is repeated when the script has run
  // out.
  media_.video_polls({FakeMedia::video_status("completed")});
  const VideoGen videos = make(false);
  for (const auto& c : cases) {
    EXPECT_EQ(run(videos, c.args)["success"], true);
    const auto requests = media_.server().requests();
    // The request list grows over the cases, so the search goes backwards to find the POST of the
    // run just made; from the front it would keep finding the first case's.
    const auto create = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(create, requests.rend());
    EXPECT_EQ(create->path, "/v1/videos");
    EXPECT_EQ(create->body, c.body);
    EXPECT_EQ(create->header("Content-Type"), "application/json");
    // The key must go with every request, the polls and the download included, not just with the
    // one that creates the job.
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer k123") << r.path;
  }
}

TEST_F(VideoGenTest, ArgumentsCheckedBeforeAnyRequest) {
  const VideoGen videos = make();
  EXPECT_EQ(run(videos, {{"prompt", "p"}, {"size", "1920x1080"}})["message"],
            "Invalid video size '1920x1080'. Valid sizes: 720x1280, 1280x720, 1024x1792, 1792x1024");
  // 256 is one more than the eight-bit field can hold, so it is refused while the arguments are
  // read; 255 would still fit and be rounded to 12.
  EXPECT_EQ(run(videos, {{"prompt", "p"}, {"n_seconds", 256}})["error"], true);
  EXPECT_EQ(run(videos, {{"size", "1280x720"}})["message"], "missing field `prompt`");
  EXPECT_EQ(media_.server().request_count(), 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(VideoGenTest, StatusSequenceOneReportPerChangeAndTheStoredFile) {
  // Twelve polls in all, one every five fake seconds: queued at 5 s, in_progress from 10 s to 55
  // s, completed at 60 s.
  std::vector<velmor::testing::FakeHttpResponse> polls(10, FakeMedia::video_status("in_progress", R"(,"progress":40)"));
  polls.insert(polls.begin(), FakeMedia::video_status("queued"));
  polls.push_back(FakeMedia::video_status("completed"));
  media_.video_polls(polls);
  media_.video_content(200, "MP4BYTES");
  const json answer = run(make(), {{"prompt", "olas"}});

  ASSERT_EQ(answer["success"], true) << answer.dump();
  // The ten in_progress polls give a single report, at 10 s, because only a change of status is
  // passed on. The first entry comes from creating the job and has no elapsed time; the first poll
  // is reported even though its status is queued again. The list must match in full, so an extra
  // report fails as well.
  const std::vector<json> expected = {
      {{"status", "queued"}, {"message", "Trabajo de video creado, esperando procesamiento..."}},
      {{"status", "queued"}, {"message", "Generando video... queued (5s)"}, {"elapsed_secs", 5}},
      {{"status", "in_progress"}, {"message", "Generando video... in_progress (10s)"}, {"elapsed_secs", 10}},
      {{"status", "completed"}, {"message", "Generando video... completed (60s)"}, {"elapsed_secs", 60}},
      {{"status", "downloading"}, {"message", "Descargando video..."}, {"elapsed_secs", 60}},
  };
  EXPECT_EQ(progress(), expected);

  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".mp4");
  EXPECT_EQ(files[0].stem().string().size(), 36u);
  std::ifstream in(files[0], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "MP4BYTES");
  EXPECT_EQ(answer, (json{{"count", 1},
                          {"message", "Video generado exitosamente. El sistema lo incrusta automáticamente, no "
                                      "incluyas HTML ni enlaces en tu respuesta."},
                          {"success", true},
                          {"type", "video_generation"},
                          {"video_paths", {files[0].string()}}}));
  // The finished video is fetched from the job's content path, and no request follows it.
  const auto last = media_.server().requests().back();
  EXPECT_EQ(last.path, "/v1/videos/job-1/content");
}

TEST_F(VideoGenTest, JobFailures) {
  struct Case {
    std::vector<velmor::testing::FakeHttpResponse> polls;
    std::string message;
  };
  // The doubled prefix is what the caller sees: the job's own failure text is wrapped once more by
  // the tool. An absent error and an empty error object both read "Unknown reason". A failing poll
  // ends the job at once. In the last case the single in_progress answer repeats until 600 fake
  // seconds have passed.
  const Case cases[] = {
      {{FakeMedia::video_status("failed", R"(,"error":{"code":"moderation","message":"content policy"})")},
       "Video generation failed: Video generation failed: content policy"},
      {{FakeMedia::video_status("failed")}, "Video generation failed: Video generation failed: Unknown reason"},
      {{FakeMedia::video_status("failed", R"(,"error":{})")},
       "Video generation failed: Video generation failed: Unknown reason"},
      {{velmor::testing::FakeHttpResponse::text(500, "oops")}, "Video generation failed: Poll error: oops"},
      {{FakeMedia::video_status("in_progress")}, "Video generation failed: Video generation timed out after 600s"},
  };
  for (const auto& c : cases) {
    media_.video_polls(c.polls);
    const json answer = run(make(), {{"prompt", "p"}});
    EXPECT_EQ(answer["error"], true);
    EXPECT_EQ(answer["message"], c.message);
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(VideoGenTest, CreateAndDownloadFailures) {
  media_.video_create_answer(400, R"({"error":"bad"})");
  EXPECT_EQ(run(make(), {{"prompt", "p"}})["message"],
            R"(Video generation failed: API error (400 Bad Request): {"error":"bad"})");
  // A successful answer without an id can't be followed up, so it counts as a parse failure. The
  // parser's own wording is left open by matching only the beginning: rfind with position 0 can
  // find the text nowhere else.
  media_.video_create_answer(200, R"({"status":"queued"})");
  EXPECT_EQ(run(make(), {{"prompt", "p"}})["message"].get<std::string>().rfind(
                "Video generation failed: Failed to parse response: ", 0),
            0u);
  // The id has to be back in the create answer, or the job would stop before it ever reached the
  // download being tested.
  media_.video_create_answer(200, R"({"id":"job-1","status":"queued"})");
  media_.video_polls({FakeMedia::video_status("completed")});
  media_.video_content(404, "gone");
  EXPECT_EQ(run(make(), {{"prompt", "p"}})["message"], "Video generation failed: Download error (404 Not Found): gone");
  EXPECT_TRUE(stored().empty());

  // The bytes broke off after the answer's head: a read failure, not a failed download.
  velmor::testing::FakeHttpResponse cut = velmor::testing::FakeHttpResponse::text(200, "");
  cut.content_type = "video/mp4";
  cut.chunks = {"MP4BY"};
  // The head and the first bytes arrive with status 200 and then the connection ends early. Half a
  // video must not be left in the folder, which the last check makes sure of.
  cut.break_off = true;
  media_.server().on("GET", "/v1/videos/job-1/content", [cut](const velmor::testing::FakeHttpRequest&) { return cut; });
  EXPECT_EQ(run(make(), {{"prompt", "p"}})["message"].get<std::string>().rfind(
                "Video generation failed: Failed to read video bytes: error reading response body for url (", 0),
            0u);
  EXPECT_TRUE(stored().empty());
}

// The same VideoGen serves two calls, and the fake gives both the same job id. The files still get
// different names, so a later video never overwrites an earlier one here.
TEST_F(VideoGenTest, WithoutACallbackNothingIsReported) {
  media_.video_polls({FakeMedia::video_status("completed")});
  const VideoGen videos = make(false);
  EXPECT_EQ(run(videos, {{"prompt", "p"}})["success"], true);
  EXPECT_EQ(run(videos, {{"prompt", "p"}})["success"], true);
  EXPECT_TRUE(events_.events().empty());
  const auto files = stored();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
}

TEST(VideoGenServer, ToolDefinitions) {
  // The endpoint and the directory serve only to construct the object; no tool is called, so
  // neither is put to use by a generation.
  golden::expect_golden_definitions(*make_videogen_server(std::make_shared<VideoGen>(imagegen::MediaEndpoint{"https://m.test/v1", "k"}, "/tmp")),
                                    std::filesystem::path(VELMOR_GOLDEN_DIR) / "videogen.json");
}

}  // namespace
}  // namespace velmor::mcp_servers::videogen
