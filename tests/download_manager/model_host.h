/*
 * Keeps path and body pairs in memory and answers each request from them, whole or from a byte
 * offset, unless a fault changes the answer. put and set_fault write the state that the request
 * handler reads, and one mutex guards it, so both can be called between requests.
 */
#pragma once
// A loopback "model host": serves files by path with byte ranges, and can be
// switched to answer a fault instead.

#include "support/fake_http_server.h"

#include <map>
#include <mutex>
#include <string>

namespace velmor::testing {

class ModelHost {
 public:
  enum class Fault { None, NotFound, RangeNotSatisfiable, IgnoreRange, Stall };

  ModelHost() {
    // The handler captures this, so the host must stay at one address.
    server_.on_any([this](const FakeHttpRequest& r) { return answer(r); });
  }

  void put(const std::string& path, std::string body) {
    std::lock_guard g(mu_);
    files_[path] = std::move(body);
  }
  void set_fault(Fault f) {
    std::lock_guard g(mu_);
    fault_ = f;
  }
  std::string url(const std::string& path = "") const { return server_.url(path); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpResponse answer(const FakeHttpRequest& r) {
    std::lock_guard g(mu_);
    auto it = files_.find(r.path);
    // The lookup comes first, so an unknown path gives 404 under any fault.
    if (it == files_.end() || fault_ == Fault::NotFound) return FakeHttpResponse::text(404, "not here");
    const std::string& body = it->second;
    auto range = r.header("Range");
    if (fault_ == Fault::RangeNotSatisfiable && range) return FakeHttpResponse::text(416, "");
    if (fault_ == Fault::Stall) {
      FakeHttpResponse s;
      // A 5-byte body sends 2 bytes here, and Range is ignored.
      s.chunks = {body.substr(0, body.size() / 2)};
      s.hold_open = true;
      return s;
    }
    // Bodies go out streamed, so the server never applies a range on its own.
    FakeHttpResponse resp;
    resp.content_type = "application/octet-stream";
    if (range && fault_ != Fault::IgnoreRange) {
      // stoull stops at the dash, so an end offset has no effect.
      std::size_t from = std::stoull(range->substr(6));  // "bytes=N-"
      if (from >= body.size()) return FakeHttpResponse::text(416, "");
      resp.status = 206;
      resp.chunks = {body.substr(from)};
      // Ten bytes asked from 4 give "bytes 4-9/10".
      resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
    } else {
      resp.chunks = {body};
    }
    return resp;
  }

  FakeHttpServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  Fault fault_ = Fault::None;
};

}  // namespace velmor::testing
