/*
 * Answers image and video requests from values a test sets beforehand. The setters and the route
 * callbacks share those fields under mu_, so an answer can be changed while the server runs. Only
 * the job id "job-1" has poll and content routes, so a custom create answer should keep that id.
 */
#include "support/fake_media.h"

namespace velmor::testing {

FakeMedia::FakeMedia() {
  auto images = [this](const FakeHttpRequest&) {
    std::lock_guard lock(mu_);
    return FakeHttpResponse::json(images_status_, images_body_);
  };
  server_.on("POST", "/v1/images/generations", images);
  server_.on("POST", "/v1/images/edits", images);
  server_.on("POST", "/v1/videos", [this](const FakeHttpRequest&) {
    std::lock_guard lock(mu_);
    return FakeHttpResponse::json(create_status_, create_body_);
  });
  server_.on("GET", "/v1/videos/job-1", [this](const FakeHttpRequest&) {
    std::lock_guard lock(mu_);
    // Unscripted polls return before the counter moves, so polls() stays at 0 for them.
    if (polls_.empty()) return video_status("in_progress");
    // With two answers, successive polls take index 0, 1, 1 while the count goes on to 3. The
    // empty check above keeps size() - 1 from wrapping.
    const std::size_t i = std::min(poll_count_, polls_.size() - 1);
    ++poll_count_;
    return polls_[i];
  });
  server_.on("GET", "/v1/videos/job-1/content", [this](const FakeHttpRequest&) {
    std::lock_guard lock(mu_);
    FakeHttpResponse r = FakeHttpResponse::text(content_status_, content_);
    r.content_type = "video/mp4";
    return r;
  });
}

void FakeMedia::images_answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  images_status_ = status;
  images_body_ = std::move(body);
}

std::string FakeMedia::images_body(const std::vector<std::string>& b64) {
  std::string out = R"({"created":1,"data":[)";
  for (std::size_t i = 0; i < b64.size(); ++i) out += (i ? "," : "") + std::string(R"({"b64_json":")") + b64[i] + "\"}";
  return out + "]}";
}

void FakeMedia::video_create_answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  create_status_ = status;
  create_body_ = std::move(body);
}

void FakeMedia::video_polls(std::vector<FakeHttpResponse> answers) {
  std::lock_guard lock(mu_);
  polls_ = std::move(answers);
  // Starts the new script at its first answer and also resets what polls() reports.
  poll_count_ = 0;
}

// The extra text is pasted in as raw JSON after the status, so it must begin with a comma, as in
// ,"progress":50.
FakeHttpResponse FakeMedia::video_status(const std::string& status, const std::string& extra) {
  return FakeHttpResponse::json(200, R"({"id":"job-1","object":"video","status":")" + status + "\"" + extra + "}");
}

void FakeMedia::video_content(int status, std::string bytes) {
  std::lock_guard lock(mu_);
  content_status_ = status;
  content_ = std::move(bytes);
}

std::size_t FakeMedia::polls() const {
  std::lock_guard lock(mu_);
  return poll_count_;
}

}  // namespace velmor::testing
