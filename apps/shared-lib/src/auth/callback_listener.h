#pragma once
// The loopback listener that receives the browser's redirect at the end of a
// sign-in (127.0.0.1 and [::1], one thread each). It answers only a GET of
// /auth/callback that carries the pending sign-in's state; anything else gets
// 404 and leaves the listener waiting. It closes after the first valid
// callback, when its lifetime passes, or when it is stopped.

#include "core/clock.h"
#include "core/event_sink.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::auth {

inline constexpr std::string_view kOAuthServerLogModule = "oauth_server";
inline constexpr std::string_view kOAuthCallbackEvent = "microsoft-oauth-callback";

// The query's parameters: pieces split at "&", name before the first "=",
// value up to a further "=", form-decoded; a later name replaces an earlier.
std::map<std::string, std::string> parse_callback_query(std::string_view query);

struct CallbackAnswer {
  int status = 404;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body = "Not Found";
  // The payload of "microsoft-oauth-callback", for a valid callback.
  std::optional<nlohmann::json> event;
  // A valid callback: the sign-in has its result and the listener closes.
  bool completes = false;
};

// What the listener answers one request. Logs under "oauth_server".
CallbackAnswer answer_callback_request(std::string_view method, std::string_view target,
                                       std::string_view pending_state);

struct CallbackListenerOptions {
  std::uint16_t port = 9898;
  std::chrono::seconds lifetime{300};
  core::Clock* clock = nullptr;  // null: the system clock
};

class CallbackListener {
 public:
  // Binds both addresses and serves on their threads; returns at once. A
  // failed bind is logged and leaves the other address serving.
  static std::unique_ptr<CallbackListener> start(std::string pending_state, core::EventSink& events,
                                                 CallbackListenerOptions options = {});
  ~CallbackListener();  // stop()
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Closes both addresses and joins the threads. Idempotent.
  void stop();
  // How many of the two addresses were bound.
  int bound_count() const;
  // Blocks (in real time, up to `limit`) until the listener has closed.
  bool wait_closed(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::auth
