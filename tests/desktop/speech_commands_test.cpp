// The speech commands through the dispatcher, against a fake speech service
// and a fake back end on 127.0.0.1.

#include "auth/token_manager.h"
#include "commands/commands.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "remote_config/remote_config.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_http_server.h"
#include "support/address_overrides.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace ipc = velmor::ipc;
namespace config = velmor::config;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using nlohmann::json;

namespace {

// The overrides set in the fixture put the region into the first part of the path, so the path a
// request arrives on shows which region was used.
constexpr const char* kTtsPath = "/eastus/cognitiveservices/v1";
constexpr const char* kSttPath = "/eastus/speech/recognition/conversation/cognitiveservices/v1";

class SpeechCommandsTest : public ::testing::Test {
 protected:
  SpeechCommandsTest()
      : tts_env_("VELMOR_SPEECH_TTS_HOST", speech_.url("/{region}")),
        stt_env_("VELMOR_SPEECH_STT_HOST", speech_.url("/{region}")),
        pool_(velmor::core::TaskPoolOptions{.workers = 2}),
        dispatcher_(registry_, app_handle_.managed, pool_) {
    velmor::commands::register_speech_commands(registry_);
    auto initial = config::AppConfig::default_config();
    initial.voice.speech_key = "voice-key";
    initial.voice.speech_region = "eastus";
    initial.backend_url = backend_.url();
    app_ = std::make_shared<velmor::state::AppState>();
    // The function given for saving only reports success, so changes made by a test stay in
    // memory.
    app_->config = std::make_shared<config::LockedConfig>(initial, [](const config::AppConfig&) { return velmor::core::ok(); });
    app_->client_slot = std::make_shared<velmor::llm_client::ActiveClientSlot>();
    app_->http_client = std::make_shared<velmor::core::HttpClient>();
    app_handle_.managed.manage(app_);
    auto tokens = std::make_shared<velmor::auth::TokenManager>(300);
    // Valid for another hour, so requests to the back end can carry it with no sign-in or renewal.
    tokens->update_cached_token("backend-token", std::chrono::system_clock::now() + std::chrono::hours(1));
    app_handle_.managed.manage(std::make_shared<velmor::state::TokenManagerState>(velmor::state::TokenManagerState{tokens}));
    app_handle_.managed.manage(std::make_shared<velmor::state::RemoteConfigStateHandle>(
        velmor::state::RemoteConfigStateHandle{std::make_shared<velmor::remote_config::RemoteConfigState>()}));
    // Each synthesis request answers the bytes "<n>;" so joins can be read back.
    speech_.on("POST", kTtsPath, [this](const FakeHttpRequest&) {
      // Counts before it answers, so the first request gets "1;" and the second "2;".
      return FakeHttpResponse{.status = 200, .content_type = "audio/mpeg", .body = std::to_string(++tts_calls_) + ";"};
    });
  }

  velmor::testing::IpcAnswer call(std::string name, json payload) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &app_handle_);
  }
  void change(const std::function<void(config::AppConfig&)>& fn) { app_->config->write(fn); }

  // The text inside <prosody ...> of each synthesis request.
  std::vector<std::string> spoken_chunks() {
    // Finds the end of the opening tag by searching for '> from <prosody onward, then steps over
    // those two characters. The text comes back as sent, with its XML escapes. Requests on other
    // paths are left out, and the list covers the whole test so far.
    std::vector<std::string> out;
    for (const auto& r : speech_.requests()) {
      if (r.path != kTtsPath) continue;
      const auto open = r.body.find("'>", r.body.find("<prosody")) + 2;
      out.push_back(r.body.substr(open, r.body.find("</prosody>") - open));
    }
    return out;
  }

  // Members are built in this order, whatever the constructor's list looks like: the servers
  // before the environment values holding their addresses, and the application, registry and pool
  // before the dispatcher that takes them.
  velmor::testing::TempHome home_;
  velmor::testing::FakeHttpServer speech_;
  velmor::testing::FakeHttpServer backend_;
  velmor::testing::ScopedAddressOverrides overrides_;
  velmor::testing::ScopedEnv tts_env_;
  velmor::testing::ScopedEnv stt_env_;
  std::atomic<int> tts_calls_{0};
  velmor::testing::FakeApp app_handle_;
  ipc::CommandRegistry registry_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
  std::shared_ptr<velmor::state::AppState> app_;
};

// Answers one request with 200 and keeps its header lines as sent.
class RawHttpListener {
 public:
  // Binds to port 0, so the system picks a free one, and getsockname() then tells which. The
  // thread starts last, once the socket is listening and the port is known.
  RawHttpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still waiting in accept(), so the join ends even when no request
  // ever came.
  ~RawHttpListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> header_lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (true) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches all the data received, not just the newest piece, so a blank line split between
      // two reads is found. It is looked for only until it has been found once.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Lower case makes the name match however the client writes it, and 15 is the length of
        // "content-length:". With the headers ending at 200 and a length of 50, need becomes 254.
        // Without that header the request is complete at the blank line.
        const auto at = velmor::core::to_ascii_lower(data.substr(0, head_end)).find("content-length:");
        need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 15)));
      }
      // Answers only after the body has arrived too, so the client is not cut off while still
      // sending.
      if (head_end != std::string::npos && data.size() >= need) break;
    }
    {
      // Stored before the answer is sent, so a caller that has its answer finds the lines
      // complete.
      std::lock_guard lock(mu_);
      // Skips the request line. The last header's line end is the start of the blank line, at
      // head_end, so the loop takes that header in and then stops.
      std::size_t pos = data.find("\r\n") + 2;
      while (pos < head_end) {
        const std::size_t eol = data.find("\r\n", pos);
        lines_.push_back(data.substr(pos, eol - pos));
        pos = eol + 2;
      }
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Up to 4000 bytes go out whole and untrimmed. A longer text is cut within its first 4000 bytes
// after the last full stop, question or exclamation mark followed by a blank, failing that after
// the last line feed, failing that at the end of the window. The same rule then applies to the
// rest.
TEST_F(SpeechCommandsTest, LongTextsAreSpokenInChunks) {
  const std::string a3990 = repeat('a', 3990);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  // The case with the blank past the window shows both rules. "a", a line feed and 3997 letters
  // put the full stop at byte 3999 and its blank at 4000, just outside, so the line feed decides
  // and "a" goes alone. In the rest the full stop is at 3997 with its blank inside, so that chunk
  // ends there and "tail" follows. A cut never splits a character: é starting at 3999 moves whole
  // into the next chunk.
  const std::vector<Case> cases = {
      {"4000 bytes: one untrimmed chunk", " " + repeat('a', 3998) + " ", {" " + repeat('a', 3998) + " "}},
      {"empty text: one empty chunk", "", {""}},
      {"4001 bytes without separators: cut at the window", repeat('a', 4001), {repeat('a', 4000), "a"}},
      {"after the last full stop", "One. Two. " + repeat('b', 3000) + ". " + repeat('c', 1990),
       {"One. Two. " + repeat('b', 3000) + ".", repeat('c', 1990)}},
      {"question mark before a later line feed", a3990 + "? x\nyyyyyyyyyyy", {a3990 + "?", "x\nyyyyyyyyyyy"}},
      {"exclamation mark", a3990 + "! zzzzzzzzzzzz", {a3990 + "!", "zzzzzzzzzzzz"}},
      {"only line feeds: after the last one", "a\n" + a3990 + "\nqqqqqqqqqq", {"a\n" + a3990, "qqqqqqqqqq"}},
      {"a full stop whose blank is past the window does not count", "a\n" + repeat('a', 3997) + ". tail",
       {"a", repeat('a', 3997) + ".", "tail"}},
      {"a window ending inside a character", repeat('a', 3999) + e + "tail", {repeat('a', 3999), e + "tail"}},
      {"the rest is left-trimmed, the chunk trimmed", "  " + repeat('a', 3990) + ".   \n  rest rest ",
       {repeat('a', 3990) + ".", "rest rest "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of all cases, so the earlier ones are counted here and removed
    // below.
    const std::size_t before = spoken_chunks().size();
    // Starts the numbering again, so the audio of each case begins with "1;".
    tts_calls_ = 0;
    auto r = call("synthesize_speech", {{"text", c.text}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto chunks = spoken_chunks();
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    for (const auto& p : c.chunks) expected.push_back(p);
    EXPECT_EQ(chunks, expected);
    // The answer is every chunk's audio, joined in order.
    std::string joined;
    // Three chunks give "1;2;3;". The bytes are joined first and encoded once; separately encoded
    // pieces put end to end would carry padding in the middle.
    for (std::size_t i = 1; i <= expected.size(); ++i) joined += std::to_string(i) + ";";
    EXPECT_EQ(r.value, velmor::core::base64_encode(joined));
  }
}

TEST_F(SpeechCommandsTest, SynthesisDocumentAndHeaders) {
  change([](config::AppConfig& c) {
    c.voice.tts_speed = 1.25f;
    c.voice.tts_voice = "es-MX-DaliaNeural";
  });
  // Holds the four characters that have to be escaped here: ampersand, apostrophe and both angle
  // brackets. A speed of 1.25 becomes a rate of +25%.
  ASSERT_TRUE(call("synthesize_speech", {{"text", "Tom & Jerry's <show>"}}).ok);
  const auto req = speech_.requests().back();
  EXPECT_EQ(req.body,
            "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='es-MX'>\n"
            "  <voice name='es-MX-DaliaNeural'>\n"
            "    <prosody rate='+25%'>Tom &amp; Jerry&apos;s &lt;show&gt;</prosody>\n"
            "  </voice>\n"
            "</speak>");
  // The fake server keeps headers by name; a raw listener shows their order.
  {
    RawHttpListener raw;
    // Takes the place of the fixture's address until the end of the block. That is enough because
    // the commands, registered long before, look the address up when called.
    velmor::testing::ScopedEnv raw_env("VELMOR_SPEECH_TTS_HOST", raw.url());
    ASSERT_TRUE(call("synthesize_speech", {{"text", "x"}}).ok);
    std::vector<std::string> ours;
    // Walks the lines as sent and only picks out the wanted names, so the result keeps the order
    // of sending. Other headers, such as Host, do not matter.
    for (const std::string& line : raw.header_lines()) {
      for (const char* want : {"Ocp-Apim-Subscription-Key:", "Content-Type:", "X-Microsoft-OutputFormat:", "User-Agent:"})
        if (velmor::core::starts_with_ignore_ascii_case(line, want)) ours.push_back(line);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Ocp-Apim-Subscription-Key: voice-key", "Content-Type: application/ssml+xml",
                                              "X-Microsoft-OutputFormat: audio-16khz-128kbitrate-mono-mp3",
                                              "User-Agent: Velmor"}));
  }

  // The rate of other speeds; a voice or language that would leave its quotes stays inside them.
  const std::pair<float, const char*> rates[] = {{1.0f, "+0%"}, {1.5f, "+50%"}, {0.5f, "-50%"}, {0.8f, "-20%"},
                                                 {0.996f, "-0%"}};
  // The rate is the distance from normal speed in whole percent, rounded: 0.8 gives -20%. At 0.996
  // the distance is -0.4, which rounds to zero but keeps its minus sign, hence -0%.
  for (const auto& [speed, rate] : rates) {
    SCOPED_TRACE(rate);
    change([speed = speed](config::AppConfig& c) { c.voice.tts_speed = speed; });
    ASSERT_TRUE(call("synthesize_speech", {{"text", "x"}}).ok);
    EXPECT_NE(speech_.requests().back().body.find(std::string("rate='") + rate + "'>x<"), std::string::npos);
  }
  change([](config::AppConfig& c) { c.voice.tts_voice = "v' onload='x"; });
  ASSERT_TRUE(call("synthesize_speech", {{"text", "x"}}).ok);
  // The apostrophes arrive escaped, so the text stays one attribute value and does not add a
  // second attribute to the element.
  EXPECT_NE(speech_.requests().back().body.find("<voice name='v&apos; onload=&apos;x'>"), std::string::npos);
}

TEST_F(SpeechCommandsTest, FailingChunkEndsTheSynthesis) {
  speech_.on("POST", kTtsPath, [this](const FakeHttpRequest&) {
    return ++tts_calls_ == 1 ? FakeHttpResponse::text(200, "a") : FakeHttpResponse::text(401, "bad key");
  });
  // 9000 bytes without a separator make chunks of 4000, 4000 and 1000. The second is refused, and
  // the audio already received for the first is dropped: the answer is the error alone.
  auto r = call("synthesize_speech", {{"text", repeat('a', 9000)}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Azure TTS error 401 Unauthorized: bad key");
  EXPECT_EQ(tts_calls_, 2);  // the third chunk is never sent

  // A status without a standard name gets a fixed placeholder, so the message keeps its shape.
  speech_.on("POST", kTtsPath, [](const FakeHttpRequest&) { return FakeHttpResponse::text(499, "odd"); });
  r = call("synthesize_speech", {{"text", "x"}});
  EXPECT_EQ(r.value, "Azure TTS error 499 <unknown status code>: odd");
}

TEST_F(SpeechCommandsTest, RecognitionAnswers) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    bool ok;
    std::string answer;
  };
  // Keys are accepted in both spellings, but the status has to match exactly: "success" in lower
  // case is a failure. No match is a good answer with empty text, whereas a success without text
  // is an error, so silence and a broken reply stay apart.
  const std::vector<Case> cases = {
      {"success", FakeHttpResponse::json(200, R"({"RecognitionStatus":"Success","DisplayText":"Hola.","Offset":1})"),
       true, "Hola."},
      {"snake-case keys", FakeHttpResponse::json(200, R"({"recognition_status":"Success","display_text":"hola"})"),
       true, "hola"},
      {"no match", FakeHttpResponse::json(200, R"({"RecognitionStatus":"NoMatch"})"), true, ""},
      {"success without text", FakeHttpResponse::json(200, R"({"RecognitionStatus":"Success"})"), false,
       "No text in STT response"},
      {"other status", FakeHttpResponse::json(200, R"({"RecognitionStatus":"InitialSilenceTimeout"})"), false,
       "STT recognition failed: InitialSilenceTimeout"},
      {"status in other case", FakeHttpResponse::json(200, R"({"RecognitionStatus":"success"})"), false,
       "STT recognition failed: success"},
      {"no status", FakeHttpResponse::json(200, R"({"DisplayText":"x"})"), false,
       "Missing RecognitionStatus in STT response"},
      {"service error", FakeHttpResponse::text(403, "quota"), false, "Azure STT error 403 Forbidden: quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech_.on("POST", kSttPath, [res = c.response](const FakeHttpRequest&) { return res; });
    // The audio travels to the command as base64, while the service must receive the decoded
    // bytes, as the body check below shows.
    auto r = call("transcribe_audio", {{"audioData", velmor::core::base64_encode("RIFF-wav")},
                                       {"contentType", "audio/wav; codecs=audio/pcm; samplerate=16000"}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.answer);
  }
  // Every case sends the same request, so looking at the last one is enough.
  const auto req = speech_.requests().back();
  EXPECT_EQ(req.body, "RIFF-wav");
  EXPECT_EQ(req.query, "language=es-MX");
  EXPECT_EQ(req.header("Content-Type"), "audio/wav; codecs=audio/pcm; samplerate=16000");
  EXPECT_EQ(req.header("Ocp-Apim-Subscription-Key"), "voice-key");

  // The language is one query value, whatever it holds.
  change([](config::AppConfig& c) { c.voice.stt_language = "es&key=x"; });
  speech_.on("POST", kSttPath, [](const FakeHttpRequest&) {
    return FakeHttpResponse::json(200, R"({"RecognitionStatus":"NoMatch"})");
  });
  ASSERT_TRUE(call("transcribe_audio", {{"audioData", "AA=="}, {"contentType", "audio/wav"}}).ok);
  // Escaping & as %26 and = as %3D keeps the setting from adding a parameter named key to the
  // query.
  EXPECT_EQ(speech_.requests().back().query, "language=es%26key%3Dx");
}

TEST_F(SpeechCommandsTest, BadBase64SendsNothing) {
  // Three ways to be wrong: characters outside the alphabet, missing padding, and in "QR=="
  // leftover bits that are not zero. Two letters carry 12 bits and one byte uses 8; R ends in 0001
  // where the strict form needs 0000, as in "QQ==".
  for (const char* bad : {"not base64!", "QQ", "QR=="}) {
    SCOPED_TRACE(bad);
    auto r = call("transcribe_audio", {{"audioData", bad}, {"contentType", "audio/wav"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to decode audio base64: ")) << r.value;
  }
  // Decoding comes before any request, so bad input costs no call to the service.
  EXPECT_EQ(speech_.request_count(), 0u);
}

TEST_F(SpeechCommandsTest, RemoteCredentialsReplaceKeyAndRegionTogether) {
  // The fixture's own key and region stay set, so this shows which pair wins. Mixing them would
  // send a key to a region it does not belong to.
  change([](config::AppConfig& c) {
    c.advanced.api_endpoints.azure_speech_key = "remote-key";
    c.advanced.api_endpoints.azure_speech_region = "westus";
  });
  // Only the westus path is answered this way, so a command still using eastus would get the
  // fixture's answer and fail at the key check below.
  speech_.on("POST", "/westus/cognitiveservices/v1", [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "w"); });
  auto r = call("synthesize_speech", {{"text", "x"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(speech_.requests().back().header("Ocp-Apim-Subscription-Key"), "remote-key");
  // A key found in the configuration makes asking the back end needless.
  EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(SpeechCommandsTest, MissingKeyAsksTheBackEndOnce) {
  change([](config::AppConfig& c) { c.voice.speech_key.clear(); });
  // A valid configuration without any speech credentials: the request succeeds, and still there is
  // no key to use.
  backend_.on("GET", "/v1/config", [](const FakeHttpRequest&) {
    return FakeHttpResponse::json(200, R"({"models":[],"feature_flags":{},"rate_limits":{"daily_token_budget":1},)"
                                       R"("min_app_version":"1.0.0"})");
  });
  for (const char* command : {"synthesize_speech", "transcribe_audio"}) {
    SCOPED_TRACE(command);
    const std::size_t before = backend_.request_count();
    // One payload serves both commands; each takes the arguments it knows and is not disturbed by
    // the others.
    auto r = call(command, {{"text", "x"}, {"audioData", "AA=="}, {"contentType", "audio/wav"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "No se pudieron obtener las credenciales de voz del servidor");
    // One request for each call: no repeated tries within a call, and the earlier failure is not
    // remembered, so the next command asks again.
    EXPECT_EQ(backend_.request_count(), before + 1);
  }
  EXPECT_EQ(speech_.request_count(), 0u);

  // A back end that supplies the key: the next call speaks with it.
  backend_.on("GET", "/v1/config", [](const FakeHttpRequest& r) {
    EXPECT_EQ(r.header("Authorization"), "Bearer backend-token");
    return FakeHttpResponse::json(200, R"({"models":[],"feature_flags":{},"rate_limits":{"daily_token_budget":1},)"
                                       R"("min_app_version":"1.0.0","api_keys":{"azure_speech_key":"fetched",)"
                                       R"("azure_speech_region":"eastus"}})");
  });
  // The fetched key is used within this same call; the user does not have to try a second time.
  ASSERT_TRUE(call("synthesize_speech", {{"text", "x"}}).ok);
  EXPECT_EQ(speech_.requests().back().header("Ocp-Apim-Subscription-Key"), "fetched");
}

// A redirect would carry the key to a host nobody configured: it is not followed.
TEST_F(SpeechCommandsTest, RedirectsAreNotFollowed) {
  velmor::testing::FakeHttpServer elsewhere;
  speech_.on("POST", kTtsPath, [&](const FakeHttpRequest&) {
    // Under 307 a client that follows repeats the POST with its body, so following would reach the
    // other server with the full request.
    FakeHttpResponse res = FakeHttpResponse::text(307, "moved");
    res.headers.emplace_back("Location", elsewhere.url("/steal"));
    return res;
  });
  auto r = call("synthesize_speech", {{"text", "x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Azure TTS error 307 Temporary Redirect: moved");
  // The error text alone would not prove it; the untouched second server shows that nothing was
  // sent there.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(SpeechCommandsTest, RegionMustBeAHostLabel) {
  // The region becomes part of the service's address, so it has to be a single label: not empty,
  // no dots or slashes, no capitals.
  for (const char* region : {"", "evil.example.com/x", "East"}) {
    SCOPED_TRACE(region);
    change([region](config::AppConfig& c) { c.voice.speech_region = region; });
    auto r = call("synthesize_speech", {{"text", "x"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Invalid speech region: ")) << r.value;
  }
  // Refused before sending, so the key does not leave the program for an address built from a bad
  // region.
  EXPECT_EQ(speech_.request_count(), 0u);
}

}  // namespace
