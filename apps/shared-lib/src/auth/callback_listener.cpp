/*
 * Serves the two loopback addresses until the sign-in has its result. start() binds both endpoints
 * on the caller's thread and gives each bound one a serving thread; GET requests go through
 * answer_callback_request, which decides the reply without touching the sockets. The first
 * completing answer sets the shared handled flag and emits the event. A watchdog thread waits for
 * that flag, for stop() or for the deadline, and it alone closes the endpoints; stop() asks for
 * this and joins the watchdog.
 */
#include "auth/callback_listener.h"

#include "auth/callback_pages.h"
#include "auth/secure_endpoint.h"
#include "core/encoding.h"
#include "core/mutex.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <thread>

namespace velmor::auth {

namespace {

using nlohmann::json;

constexpr std::string_view kCallbackPath = "/auth/callback";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

void log_listener(std::string_view level, std::string_view message) {
  logger::write_log_entry(level, kOAuthServerLogModule, message);
}

// The defaults of CallbackAnswer are the 404 reply, with no event and completes false, so the
// listener goes on waiting.
CallbackAnswer not_found() { return CallbackAnswer{}; }

CallbackAnswer page(int status, std::string body, std::optional<json> event = std::nullopt,
                    bool completes = false) {
  CallbackAnswer a;
  a.status = status;
  a.content_type = std::string(kHtml);
  a.body = std::move(body);
  a.event = std::move(event);
  a.completes = completes;
  return a;
}

// A parameter that is absent becomes JSON null, while one present with no text becomes an empty
// string, so the event's receiver can tell them apart.
json optional_value(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? json(nullptr) : json(it->second);
}

}  // namespace

// For "a=1&b=2=3&c" the result is a → "1" and b → "2": the second "=" ends b's value, and c is
// skipped because it has no "=". Only values are decoded; names are compared as they were sent. An
// empty query gives an empty map.
std::map<std::string, std::string> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      value = value.substr(0, value.find('='));
      out[std::string(piece.substr(0, eq))] = core::form_urldecode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

CallbackAnswer answer_callback_request(std::string_view method, std::string_view target,
                                       std::string_view pending_state) {
  // Without a "?" the position is npos and substr takes the whole target as the path. Only the
  // path is logged below, since the query carries the code and the state.
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  log_listener(logger::kDebug, fmt::format("Received callback request: {}", path));
  // The method is checked here as well because httplib also passes HEAD requests to handlers
  // registered with Get.
  if (path != kCallbackPath || method != "GET") {
    log_listener(logger::kWarn, fmt::format("Request to wrong path: {}", path));
    return not_found();
  }
  if (question == std::string_view::npos) {
    log_listener(logger::kWarn, "Callback received without query parameters");
    return not_found();
  }
  const auto params = parse_callback_query(target.substr(question + 1));
  log_listener(logger::kDebug, fmt::format("Parsed {} query parameters", params.size()));

  // Only the browser of this sign-in knows the state; any other caller of
  // the loopback port is turned away without using up the listener.
  const auto state = params.find("state");
  // An empty pending state is refused outright; otherwise a request with "state=" would compare
  // equal to it.
  if (state == params.end() || pending_state.empty() || !constant_time_equals(state->second, pending_state)) {
    log_listener(logger::kWarn, "Callback without the pending sign-in state");
    return not_found();
  }

  // The error is looked at before the code, so a callback carrying both counts as failed. It still
  // completes the sign-in: the event reports the error and the listener closes. A missing
  // description is null in the event, while the page shows a fallback sentence.
  if (auto error = params.find("error"); error != params.end()) {
    log_listener(logger::kError, fmt::format("OAuth error received: {}", error->second));
    json event = {{"error", error->second}, {"error_description", optional_value(params, "error_description")}};
    auto description = params.find("error_description");
    std::string shown = description != params.end() ? description->second
                                                    : "No se proporcionó descripción del error.";
    return page(400, error_page(error->second, shown), std::move(event), true);
  }
  if (auto code = params.find("code"); code != params.end()) {
    log_listener(logger::kInfo, "OAuth callback received successfully");
    log_listener(logger::kDebug, fmt::format("Code length: {}, Has state: true", code->second.size()));
    json event = {{"code", code->second}, {"state", state->second}};
    return page(200, success_page(), std::move(event), true);
  }
  log_listener(logger::kWarn, "Callback received without code or error");
  // The state matched but there is no result, so no event is set and completes stays false: the
  // browser gets a page and the listener waits for another callback.
  return page(200, unexpected_callback_page());
}

// Everything the serving threads and the watchdog share. Those threads hold plain references into
// it, so it must stay in place until stop() has joined them.
struct CallbackListener::Impl {
  struct Endpoint {
    std::string label;    // "IPv4", "IPv6"
    std::string host;     // as bound
    std::string display;  // "127.0.0.1:9898"
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> done{false};
    bool bound = false;
  };

  Impl(std::string state, core::EventSink& sink, CallbackListenerOptions opts)
      : pending_state(std::move(state)), events(sink), options(opts),
        clock(opts.clock ? *opts.clock : core::system_clock()) {}

  std::string pending_state;
  core::EventSink& events;
  CallbackListenerOptions options;
  core::Clock& clock;
  // Atomic and outside mu, because both serving sides set and test it without taking the lock.
  std::atomic<bool> handled{false};

  Endpoint endpoints[2];
  // Counted once in start(). Closing an endpoint clears its bound flag, so bound_count() reads
  // this total and gives the same answer after the listener has closed.
  int bound_total = 0;
  std::thread watchdog;

  core::Mutex mu;
  core::Condition cond;
  bool stop_requested VELMOR_GUARDED_BY(mu) = false;
  bool closed VELMOR_GUARDED_BY(mu) = false;
  std::condition_variable closed_cv;  // with mu, in real time

  void serve(Endpoint& ep) {
    // One request per connection, so a browser that keeps its connection open does not hold on to
    // the server while it is being closed.
    ep.server.set_keep_alive_max_count(1);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
    // would let a second listener share the port and take callbacks.
    ep.server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    ep.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Once the result is in, later requests get a bare 500 until the sockets close. Two requests
      // may both pass this test; the exchange below lets just one of them emit.
      if (handled.load()) {
        res.status = 500;
        return;
      }
      CallbackAnswer answer = answer_callback_request(req.method, req.target, pending_state);
      if (answer.completes) {
        // Both addresses share one result: only the first valid callback counts.
        if (handled.exchange(true)) {
          res.status = 500;
          return;
        }
        // Runs on the request's thread before the reply is filled in, so a slow sink delays the
        // page in the browser.
        if (answer.event) events.emit(kOAuthCallbackEvent, *answer.event);
        cond.notify_all();
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type);
    });
    if (!ep.server.bind_to_port(ep.host, options.port)) {
      log_listener(logger::kWarn, fmt::format("Failed to start {} server: {}", ep.label, std::strerror(errno)));
      ep.done = true;
      return;
    }
    ep.bound = true;
    log_listener(logger::kInfo, fmt::format("{} callback server started ({})", ep.label, ep.display));
    // A thread of its own: it blocks in accept() while the sign-in lasts.
    ep.thread = std::thread([&ep] {
      ep.server.listen_after_bind();
      ep.done = true;
    });
  }

  void close_endpoint(Endpoint& ep) {
    // An endpoint whose bind failed has no thread to join.
    if (!ep.bound) return;
    // stop() does nothing until the server is running, so repeat it until
    // the serving thread has left.
    while (!ep.done) {
      ep.server.stop();
      if (!ep.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ep.thread.join();
    ep.bound = false;
    log_listener(logger::kInfo, fmt::format("{} callback server stopped", ep.label));
  }

  // The wait ends on a stop request, a completed callback or the deadline, whichever comes first;
  // with the default lifetime that is at most 300 seconds on the chosen clock.
  void run_watchdog() {
    const auto deadline = clock.deadline_after(options.lifetime);
    {
      std::unique_lock lock(mu);
      clock.wait_until(cond, lock, deadline, core::CancellationToken::none(),
                       [this]() VELMOR_REQUIRES(mu) { return stop_requested || handled.load(); });
    }
    // Done without holding mu, because joining the serving threads can take a while and stop() and
    // wait_closed() need the lock meanwhile. closed is set only after both endpoints are down.
    for (auto& ep : endpoints) close_endpoint(ep);
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    closed_cv.notify_all();
  }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<CallbackListener> CallbackListener::start(std::string pending_state, core::EventSink& events,
                                                          CallbackListenerOptions options) {
  log_listener(logger::kInfo, fmt::format("Starting OAuth callback server on port {} (IPv4 + IPv6)", options.port));
  auto impl = std::make_unique<Impl>(std::move(pending_state), events, options);
  // The object stays at the same heap address when the unique_ptr is moved below, so the
  // references held by the threads remain valid.
  Impl& i = *impl;
  i.endpoints[0].label = "IPv4";
  i.endpoints[0].host = "127.0.0.1";
  i.endpoints[0].display = fmt::format("127.0.0.1:{}", options.port);
  i.endpoints[1].label = "IPv6";
  i.endpoints[1].host = "::1";
  i.endpoints[1].display = fmt::format("[::1]:{}", options.port);
  for (auto& ep : i.endpoints) {
    i.serve(ep);
    i.bound_total += ep.bound ? 1 : 0;
  }
  // Closes the accepting sockets (which a token cannot wake) at the end of
  // the listener's lifetime; joined by stop().
  i.watchdog = std::thread([&i] { i.run_watchdog(); });
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

CallbackListener::~CallbackListener() { stop(); }

// Must not be called from the event sink during a callback: it would wait for the watchdog, which
// waits for the serving thread, which waits for that very request. A second call finds the
// watchdog no longer joinable and returns.
void CallbackListener::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop_requested = true;
  }
  impl_->cond.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
}

int CallbackListener::bound_count() const { return impl_->bound_total; }

// Gives false when the limit passes first. A clock given in the options governs the listener's
// lifetime but not this limit.
bool CallbackListener::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->closed_cv.wait_for(lock, limit, [this]() VELMOR_REQUIRES(impl_->mu) { return impl_->closed; });
}

}  // namespace velmor::auth
