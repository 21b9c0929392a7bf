#pragma once
// The message channels of the protocol client: a child process speaking one
// compact JSON message per line on its standard input and output, and the
// streamable HTTP transport (POST per message, answers as JSON or as an
// event stream, the session id kept from the first answer).

#include "core/cancellation.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/process.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmor::mcp_servers::external {

class Transport {
 public:
  using OnMessage = std::function<void(nlohmann::json)>;
  using OnClosed = std::function<void()>;
  virtual ~Transport() = default;

  // Starts delivering incoming messages. `on_closed` runs once when the
  // transport ends by itself (the child's output ended).
  virtual void start(OnMessage on_message, OnClosed on_closed) = 0;
  // Sends one message. Over HTTP the answers to it are delivered before
  // this returns.
  virtual core::Status send(const nlohmann::json& message, const core::CancellationToken& cancel) = 0;
  virtual bool closed() const = 0;
  // Ends the transport and waits for it; a child process ends with it.
  virtual void close() = 0;
};

class StdioTransport final : public Transport {
 public:
  // Fails with the system's text when the program cannot be started.
  static core::Result<std::shared_ptr<StdioTransport>> spawn(const core::ChildOptions& options);
  ~StdioTransport() override;

  void start(OnMessage on_message, OnClosed on_closed) override;
  core::Status send(const nlohmann::json& message, const core::CancellationToken& cancel) override;
  bool closed() const override { return closed_.load(); }
  void close() override;

 private:
  explicit StdioTransport(std::unique_ptr<core::ChildProcess> child) : child_(std::move(child)) {}
  void read_loop(OnMessage on_message, OnClosed on_closed);

  std::unique_ptr<core::ChildProcess> child_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  core::Mutex close_mu_;
};

class HttpTransport final : public Transport {
 public:
  // A bearer token goes only to https addresses or to plain http on the
  // loopback address; any other address with a token is refused.
  static core::Result<std::shared_ptr<HttpTransport>> create(std::string url, std::optional<std::string> bearer,
                                                             core::HttpClient client = core::HttpClient());
  ~HttpTransport() override;

  void start(OnMessage on_message, OnClosed on_closed) override;
  core::Status send(const nlohmann::json& message, const core::CancellationToken& cancel) override;
  bool closed() const override { return closed_.load(); }
  // Ends the session with a DELETE carrying its id, when there is one.
  void close() override;

  std::optional<std::string> session_id() const;

 private:
  HttpTransport(std::string url, std::optional<std::string> bearer, core::HttpClient client)
      : url_(std::move(url)), bearer_(std::move(bearer)), client_(std::move(client)) {}
  void add_headers(core::HttpRequest& request) const;

  std::string url_;
  std::optional<std::string> bearer_;
  core::HttpClient client_;
  OnMessage on_message_;
  std::atomic<bool> closed_{false};
  core::CancellationToken stop_;
  mutable core::Mutex mu_;
  std::optional<std::string> session_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::mcp_servers::external
