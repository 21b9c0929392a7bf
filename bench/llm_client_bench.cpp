// Benchmarks of the model clients against a local fake server that answers
// at once: the latency the client adds before the first token, and how fast
// streamed answers are parsed (MB of SSE per second). Prints one line each.

#include "core/http_client.h"
#include "llm_client/azure_client.h"
#include "llm_client/stream_decoders.h"
#include "support/fake_llm_servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace llm = velmor::llm_client;
using Clock = std::chrono::steady_clock;
using velmor::testing::FakeOpenAiServer;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A realistic answer: many small content deltas, then usage and [DONE].
std::vector<nlohmann::json> answer_chunks(std::size_t count) {
  std::vector<nlohmann::json> chunks;
  chunks.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    chunks.push_back(FakeOpenAiServer::delta_chunk({{"content", fmt::format("palabra{} ñ ", i % 97)}}));
  }
  nlohmann::json last = FakeOpenAiServer::delta_chunk(nlohmann::json::object(), "stop");
  last["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", count}, {"total_tokens", count + 10}};
  chunks.push_back(last);
  return chunks;
}

std::string sse_body(const std::vector<nlohmann::json>& chunks) {
  std::string body;
  for (const auto& c : chunks) body += velmor::testing::sse_data(c);
  body += velmor::testing::sse_done();
  return body;
}

llm::AzureLlmClient client_for(const FakeOpenAiServer& server) {
  llm::ApiClientSettings s;
  s.base_url = server.base_url();
  return llm::AzureLlmClient("bench-model", std::make_shared<llm::ApiClient>(std::move(s)));
}

llm::LlmRequest hello() {
  llm::LlmRequest r;
  r.messages.push_back({"user", "hola", {}, {}, {}, {}});
  return r;
}

void first_token_latency() {
  FakeOpenAiServer server;
  server.respond(FakeOpenAiServer::stream(answer_chunks(4)));
  auto client = client_for(server);
  velmor::core::HttpClient raw;
  constexpr int kRounds = 200;

  std::vector<double> with_client, plain_http;
  for (int i = 0; i < kRounds + 10; ++i) {
    const auto start = Clock::now();
    auto stream = client.chat_stream(hello(), {});
    if (!stream.ok()) {
      std::fprintf(stderr, "stream failed: %s\n", stream.error().full_message().c_str());
      return;
    }
    while (auto item = (*stream)->next()) {
      if (item->ok() && std::holds_alternative<llm::stream_event::Content>(item->value())) break;
    }
    if (i >= 10) with_client.push_back(ms_since(start));  // the first rounds warm up
  }
  for (int i = 0; i < kRounds + 10; ++i) {
    velmor::core::HttpRequest request("POST", server.url("/v1/chat/completions"));
    request.body = "{}";
    const auto start = Clock::now();
    double first = -1;
    velmor::core::HttpStreamHandler handler;
    handler.on_chunk = [&](std::string_view) {
      first = ms_since(start);
      return false;
    };
    (void)raw.send_streaming(std::move(request), std::move(handler));
    if (i >= 10 && first >= 0) plain_http.push_back(first);
  }
  const double client_ms = median(with_client), http_ms = median(plain_http);
  std::printf("first token: client %.3f ms, plain HTTP %.3f ms, added by the client %.3f ms (median of %d)\n",
              client_ms, http_ms, client_ms - http_ms, kRounds);
}

void parse_throughput_decoder() {
  const std::string body = sse_body(answer_chunks(200000));
  constexpr std::size_t kPiece = 16 * 1024;
  const auto start = Clock::now();
  llm::ChatChunkDecoder decoder;
  std::deque<llm::LlmStreamEvent> events;
  std::size_t count = 0;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    decoder.feed(std::string_view(body).substr(at, kPiece), events);
    count += events.size();
    events.clear();
  }
  decoder.finish(events);
  count += events.size();
  const double seconds = ms_since(start) / 1000.0;
  std::printf("parse (decoder only): %.1f MB/s, %zu events from %.1f MB\n", body.size() / 1e6 / seconds, count,
              body.size() / 1e6);
}

void parse_throughput_stream() {
  const auto chunks = answer_chunks(100000);
  const std::string body = sse_body(chunks);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += 16 * 1024) pieces.push_back(body.substr(at, 16 * 1024));
  FakeOpenAiServer server;
  server.respond(velmor::testing::FakeHttpResponse::event_stream(std::move(pieces)));
  auto client = client_for(server);

  const auto start = Clock::now();
  auto stream = client.chat_stream(hello(), {});
  std::size_t count = 0;
  if (stream.ok()) {
    while (auto item = (*stream)->next()) count += item->ok() ? 1 : 0;
  }
  const double seconds = ms_since(start) / 1000.0;
  std::printf("parse (through the fake server): %.1f MB/s, %zu events from %.1f MB\n", body.size() / 1e6 / seconds,
              count, body.size() / 1e6);
}

}  // namespace

int main() {
  // The clients log; keep their files out of the user's data folder.
  std::string temp = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
  if (::mkdtemp(temp.data()) != nullptr) {
    ::setenv("HOME", temp.c_str(), 1);
    ::setenv("XDG_DATA_HOME", temp.c_str(), 1);
  }
  first_token_latency();
  parse_throughput_decoder();
  parse_throughput_stream();
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
  return 0;
}
