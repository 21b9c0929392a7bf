#pragma once
// A fake OpenAI-compatible media endpoint on 127.0.0.1 under "/v1": image
// generations and edits, and video jobs (create, poll, content). Requests
// are recorded by its FakeHttpServer.

#include "support/fake_http_server.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::testing {

class FakeMedia {
 public:
  FakeMedia();

  // The base the tools are given: "http://127.0.0.1:<port>/v1".
  std::string base() const { return server_.url("/v1"); }
  FakeHttpServer& server() { return server_; }

  // Both image operations answer this.
  void images_answer(int status, std::string body);
  // {"data":[{"b64_json": ...}, ...]} of the given base64 texts.
  static std::string images_body(const std::vector<std::string>& b64);

  // The create answer (default: job "job-1", status "queued").
  void video_create_answer(int status, std::string body);
  // Poll answers, one per poll in order; the last one repeats.
  void video_polls(std::vector<FakeHttpResponse> answers);
  static FakeHttpResponse video_status(const std::string& status, const std::string& extra = "");
  void video_content(int status, std::string bytes);
  std::size_t polls() const;

 private:
  FakeHttpServer server_;
  mutable std::mutex mu_;
  int images_status_ = 200;
  std::string images_body_ = R"({"data":[]})";
  int create_status_ = 200;
  std::string create_body_ = R"({"id":"job-1","status":"queued"})";
  std::vector<FakeHttpResponse> polls_;
  std::size_t poll_count_ = 0;
  int content_status_ = 200;
  std::string content_ = "MP4DATA";
};

}  // namespace velmor::testing
