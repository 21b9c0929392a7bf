#pragma once
// Fake web services on 127.0.0.1: Brave's web-search API, DuckDuckGo's HTML
// results page, and plain pages (with redirects). Each records its requests
// through its FakeHttpServer.

#include "support/fake_http_server.h"

#include <mutex>
#include <string>

namespace velmor::testing {

// GET /res/v1/web/search answers `status` with `body` (JSON).
class FakeBrave {
 public:
  FakeBrave();
  void answer(int status, std::string body);
  FakeHttpServer& server() { return server_; }
  std::string base() const { return server_.url(); }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"web":{"results":[]}})";
};

// POST /html/ answers `status` with `html`.
class FakeDuckDuckGo {
 public:
  FakeDuckDuckGo();
  void answer(int status, std::string html);
  FakeHttpServer& server() { return server_; }
  std::string base() const { return server_.url(); }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string html_ = "<html><body></body></html>";
};

// Pages by path; anything else is 404.
class FakePages {
 public:
  void page(const std::string& path, std::string content_type, std::string body);
  // 302 to `location`, as given.
  void redirect(const std::string& path, std::string location);
  FakeHttpServer& server() { return server_; }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  FakeHttpServer server_;
};

}  // namespace velmor::testing
