/*
 * Serves canned HTTP replies to tests. The search fakes register one handler at construction,
 * which reads the current status and body on each request, so answer() changes later replies
 * without registering again. FakePages instead keeps each reply inside the handler for its path.
 */
#include "support/fake_web.h"

namespace velmor::testing {

FakeBrave::FakeBrave() {
  server_.on("GET", "/res/v1/web/search", [this](const FakeHttpRequest&) {
    // Shared with answer(), so a reply never pairs one call's status with another call's body.
    std::lock_guard lock(mu_);
    return FakeHttpResponse::json(status_, body_);
  });
}

void FakeBrave::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

FakeDuckDuckGo::FakeDuckDuckGo() {
  server_.on("POST", "/html/", [this](const FakeHttpRequest&) {
    std::lock_guard lock(mu_);
    FakeHttpResponse r = FakeHttpResponse::text(status_, html_);
    r.content_type = "text/html; charset=utf-8";
    return r;
  });
}

void FakeDuckDuckGo::answer(int status, std::string html) {
  std::lock_guard lock(mu_);
  status_ = status;
  html_ = std::move(html);
}

void FakePages::page(const std::string& path, std::string content_type, std::string body) {
  // The handler owns both strings and copies them into each reply, so a page can be fetched
  // repeatedly.
  server_.on("GET", path, [content_type = std::move(content_type), body = std::move(body)](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::text(200, body);
    r.content_type = content_type;
    return r;
  });
}

void FakePages::redirect(const std::string& path, std::string location) {
  server_.on("GET", path, [location = std::move(location)](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::text(302, "");
    r.headers.emplace_back("Location", location);
    return r;
  });
}

}  // namespace velmor::testing
