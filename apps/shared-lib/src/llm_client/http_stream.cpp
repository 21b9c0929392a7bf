#include "llm_client/http_stream.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::llm_client {

namespace detail {

// The exchange and what its handler took from it; moved by whoever holds it.
struct StreamState {
  StreamState(core::Clock& c, StreamLimits l, core::CancellationToken t, std::string url)
      : clock(c), limits(l), transfer(std::move(t)), display_url(std::move(url)) {}
  ~StreamState() { stop_pump(); }

  // Received bytes handed out at once. Beyond this much in one step the
  // exchange holds the rest back, so that a fast answer is decoded in pieces
  // that are still in cache.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  core::Clock& clock;
  const StreamLimits limits;
  const core::CancellationToken transfer;  // cancelling it aborts the exchange
  const std::string display_url;

  bool head_received = false;
  bool success = false;
  core::HttpResponseHead head;
  std::string failure_body;
  std::string received;  // body bytes of a success, not yet handed out
  // While set, a success's body bytes go straight there instead: the
  // reader decodes them from the transfer's own buffer.
  const BodyReader::PieceSink* sink = nullptr;
  std::size_t sunk = 0;  // bytes given to `sink` in this step
  std::exception_ptr sink_failure;
  bool ended = false;    // the exchange is over, `outcome` tells how
  core::Result<core::HttpResponseHead> outcome{core::HttpResponseHead{}};

  // Once one step fills a whole piece the transfer outruns the reader: from
  // then on it moves on a thread of its own, which receives the next pieces
  // while the reader decodes this one. A slow answer never starts it.
  static constexpr std::size_t kPiecesQueued = 2;
  bool pumping = false;  // set before the thread starts; from then on only it steps
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> full;     // received pieces, in order (mu)
  std::vector<std::string> spare;   // their emptied rooms (mu)
  bool pump_ended = false;          // `outcome` tells how (mu)
  bool stop = false;                // (mu)
  std::string filling;              // the pump's piece in the making
  std::string out;                  // the reader's piece
  bool out_taken = false;           // `out` came from `full`
  std::thread pump;

  // Last, so that it goes first: its handler writes into the members above.
  std::optional<core::HttpStreamExchange> exchange;

  void start_pump() {
    if (pumping || ended) return;
    pumping = true;
    try {
      pump = std::thread([this] { pump_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the transfer stays on the reader's.
      pumping = false;
    }
  }

  void pump_loop() {
    for (;;) {
      // Cancellation wakes the wait inside the step.
      const bool going = exchange->step(std::chrono::milliseconds(1000));
      std::unique_lock lock(mu);
      if (!filling.empty()) {
        full.push_back(std::move(filling));
        if (!spare.empty()) {
          filling = std::move(spare.back());
          spare.pop_back();
        } else {
          filling = std::string();
        }
        filling.clear();
        cv.notify_all();
      }
      if (!going) {
        outcome = exchange->result();
        pump_ended = true;
        cv.notify_all();
        return;
      }
      // A full queue holds the transfer back, as a reader away would.
      cv.wait(lock, [&] { return stop || full.size() < kPiecesQueued; });
      if (stop) return;
    }
  }

  void stop_pump() {
    if (!pump.joinable()) return;
    {
      std::lock_guard g(mu);
      stop = true;
    }
    transfer.cancel();
    cv.notify_all();
    pump.join();
  }

  // Gives the reader's piece's room back to the pump.
  void recycle_out() {
    if (!out_taken) return;
    out_taken = false;
    out.clear();
    std::lock_guard g(mu);
    spare.push_back(std::move(out));
    out = std::string();
  }

  core::HttpStreamHandler handler() {
    core::HttpStreamHandler h;
    h.on_head = [this](const core::HttpResponseHead& got) {
      head = got;
      head_received = true;
      success = got.is_success();
      return true;
    };
    h.on_chunk = [this](std::string_view piece) {
      if (!success) {
        failure_body.append(piece);
        return true;
      }
      if (pumping) {
        filling.append(piece);
        if (filling.size() >= kPieceBytes) exchange->hold();
        return true;
      }
      if (sink != nullptr) {
        try {
          (*sink)(piece);
        } catch (...) {
          // Not through the transfer's C code: the step ends, the caller rethrows.
          sink_failure = std::current_exception();
          return false;
        }
        sunk += piece.size();
        if (sunk >= kPieceBytes) exchange->hold();
        return true;
      }
      received.append(piece);
      if (received.size() >= kPieceBytes) exchange->hold();
      return true;
    };
    return h;
  }

  // Moves the exchange on, waiting up to `wait`; records its end.
  void step(std::chrono::milliseconds wait) {
    if (ended) return;
    if (exchange->step(wait)) return;
    ended = true;
    outcome = exchange->result();
  }
};

}  // namespace detail

using detail::StreamState;

namespace {

// The longest single wait for the connection; the limits are checked
// between waits.
constexpr std::chrono::milliseconds kLongestWait{1000};

// Curl's own limit for a streamed exchange: effectively none, so that an
// answer that keeps delivering is never cut; the limits above apply instead.
constexpr std::chrono::milliseconds kNoOverallLimit = std::chrono::hours(24 * 30);

std::string duration_label(std::chrono::milliseconds d) {
  return core::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// How long the next wait may be: up to the deadline, in bounded steps.
std::chrono::milliseconds next_wait(core::Clock& clock, core::Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
  return std::clamp(left, std::chrono::milliseconds(1), kLongestWait);
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

BodyReader::BodyReader(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}

BodyReader::~BodyReader() = default;

void BodyReader::drop_handed() {
  if (!handed_) return;
  // The last piece read before the pump started came from `received`.
  state_->received.clear();
  state_->recycle_out();
  handed_ = false;
}

namespace {

BodyReader::Item went_silent(StreamState& s) {
  s.transfer.cancel();
  core::Error idle(fmt::format("no data received for {}", duration_label(s.limits.idle_timeout)),
                   core::ErrorKind::Timeout);
  return {BodyReader::Kind::Failure, {},
          std::move(idle)
              .with_payload(StreamWentSilent{s.limits.idle_timeout})
              .from_http_client()
              .context(fmt::format("error reading response body for url ({})", s.display_url))};
}

}  // namespace

BodyReader::Item BodyReader::take_pumped(const core::CancellationToken& token, const PieceSink* sink,
                                         core::Clock::time_point idle_deadline) {
  StreamState& s = *state_;
  core::CancellationRegistration forward;
  bool forwarding = false;
  for (std::chrono::milliseconds wait{0};;) {
    if (token.is_cancelled() || s.transfer.is_cancelled()) {
      s.transfer.cancel();
      ended_ = true;
      return {Kind::Failure, {}, core::cancelled_error()};
    }
    std::unique_lock lock(s.mu);
    if (!s.full.empty()) {
      s.out = std::move(s.full.front());
      s.out_taken = true;
      s.full.pop_front();
      lock.unlock();
      s.cv.notify_all();
      if (sink == nullptr) {
        handed_ = true;
        return {Kind::Piece, s.out, core::Error(std::string())};
      }
      try {
        (*sink)(s.out);
      } catch (...) {
        s.transfer.cancel();
        ended_ = true;
        throw;
      }
      s.recycle_out();
      return {Kind::Piece, {}, core::Error(std::string())};
    }
    if (s.pump_ended) {
      ended_ = true;
      if (!s.outcome.ok()) return {Kind::Failure, {}, s.outcome.error()};
      return {};
    }
    if (wait.count() > 0) {
      if (s.clock.now() >= idle_deadline) {
        lock.unlock();
        ended_ = true;
        return went_silent(s);
      }
      if (!forwarding) {
        lock.unlock();
        // The caller's token ends the pump's step, which wakes the wait below.
        forward = token.on_cancel([transfer = s.transfer] { transfer.cancel(); });
        forwarding = true;
        continue;
      }
    }
    s.cv.wait_for(lock, wait);
    lock.unlock();
    wait = next_wait(s.clock, idle_deadline);
  }
}

BodyReader::Item BodyReader::next(const core::CancellationToken& token) { return wait_for_piece(token, nullptr); }

BodyReader::Item BodyReader::next(const core::CancellationToken& token, const PieceSink& sink) {
  return wait_for_piece(token, &sink);
}

BodyReader::Item BodyReader::wait_for_piece(const core::CancellationToken& token, const PieceSink* sink) {
  if (ended_) return {};
  StreamState& s = *state_;
  drop_handed();
  core::CancellationRegistration forward;
  bool forwarding = false;
  // Silence counts from here: time the reader spent away is not the server's.
  const core::Clock::time_point idle_deadline = s.clock.now() + s.limits.idle_timeout;
  if (s.pumping) return take_pumped(token, sink, idle_deadline);
  for (std::chrono::milliseconds wait{0};;) {
    if (token.is_cancelled() || s.transfer.is_cancelled()) {
      // Cancelled with bytes still in hand: as if none were left.
      s.transfer.cancel();
      ended_ = true;
      return {Kind::Failure, {}, core::cancelled_error()};
    }
    if (!s.received.empty()) {
      if (sink == nullptr) {
        handed_ = true;
        return {Kind::Piece, s.received, core::Error(std::string())};
      }
      // What came while nobody was reading (with the head, or in ready()).
      (*sink)(s.received);
      s.received.clear();
      return {Kind::Piece, {}, core::Error(std::string())};
    }
    if (s.ended) {
      ended_ = true;
      if (!s.outcome.ok()) return {Kind::Failure, {}, s.outcome.error()};
      return {};
    }
    if (wait.count() > 0) {
      if (s.clock.now() >= idle_deadline) {
        ended_ = true;
        return went_silent(s);
      }
      if (!forwarding) {
        // The caller's token wakes the wait below.
        forward = token.on_cancel([transfer = s.transfer] { transfer.cancel(); });
        forwarding = true;
      }
    }
    s.sink = sink;
    s.sunk = 0;
    s.step(wait);
    s.sink = nullptr;
    if (s.sink_failure) {
      s.transfer.cancel();
      ended_ = true;
      std::rethrow_exception(std::exchange(s.sink_failure, nullptr));
    }
    // A whole piece in one step: the next ones arrive while this is read.
    if (s.sunk >= StreamState::kPieceBytes || s.received.size() >= StreamState::kPieceBytes) s.start_pump();
    if (s.sunk > 0) return {Kind::Piece, {}, core::Error(std::string())};
    wait = next_wait(s.clock, idle_deadline);
  }
}

bool BodyReader::ready() {
  if (ended_) return true;
  StreamState& s = *state_;
  drop_handed();
  if (s.pumping) {
    std::lock_guard g(s.mu);
    return !s.full.empty() || s.pump_ended || s.transfer.is_cancelled();
  }
  if (s.received.empty() && !s.ended && !s.transfer.is_cancelled()) s.step(std::chrono::milliseconds(0));
  return !s.received.empty() || s.ended || s.transfer.is_cancelled();
}

bool BodyReader::cancelled() const { return state_->transfer.is_cancelled(); }

PendingStream begin_streaming(const core::HttpClient& http, core::HttpRequest request, const StreamLimits& limits,
                              core::Clock& clock, const core::CancellationToken& token) {
  auto state = std::make_unique<StreamState>(clock, limits, token.child(), core::url_for_display(request.url));
  request.timeout = kNoOverallLimit;
  const auto deadline = clock.deadline_after(limits.request_timeout);
  auto opened = http.open_streaming(std::move(request), state->handler(), state->transfer);
  if (!opened.ok()) {
    state->ended = true;
    state->outcome = std::move(opened).error();
  } else {
    state->exchange.emplace(std::move(opened).value());
    // Under way at once: connecting, and often the request sent too.
    state->step(std::chrono::milliseconds(0));
  }
  return PendingStream(std::move(state), deadline);
}

PendingStream::PendingStream(std::unique_ptr<StreamState> state, core::Clock::time_point deadline)
    : state_(std::move(state)), deadline_(deadline) {}

PendingStream::PendingStream(PendingStream&& other) noexcept
    : state_(std::move(other.state_)), deadline_(other.deadline_) {}

PendingStream::~PendingStream() = default;

core::Result<StreamStart> PendingStream::wait_for_head() {
  std::unique_ptr<StreamState> state = std::move(state_);
  if (!state) return core::Error("the stream was already started");
  StreamState& s = *state;
  for (std::chrono::milliseconds wait{0}; !(s.head_received && s.success) && !s.ended;
       wait = next_wait(s.clock, deadline_)) {
    const bool cancelled = s.transfer.is_cancelled();
    if (cancelled || (wait.count() > 0 && s.clock.now() >= deadline_)) {
      s.transfer.cancel();
      core::Error cause = (cancelled ? core::cancelled_error()
                                     : core::Error("operation timed out", core::ErrorKind::Timeout))
                              .from_http_client();
      return std::move(cause).context(
          fmt::format("{} for url ({})", s.head_received ? "error reading response body" : "error sending request",
                      s.display_url));
    }
    s.step(wait);
  }
  if (!(s.head_received && s.success)) {
    if (!s.outcome.ok()) return s.outcome.error();
    StreamStart start;
    start.head = s.head;
    start.failure_body = std::move(s.failure_body);
    return start;
  }
  StreamStart start;
  start.head = s.head;
  start.body = std::make_unique<BodyReader>(std::move(state));
  return start;
}

core::Result<StreamStart> start_streaming(const core::HttpClient& http, core::HttpRequest request,
                                          const StreamLimits& limits, core::Clock& clock,
                                          const core::CancellationToken& token) {
  return begin_streaming(http, std::move(request), limits, clock, token).wait_for_head();
}

core::Status check_headers(const core::HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_tchar)) {
      return core::Error(fmt::format("invalid HTTP header name {}", core::debug_quoted(h.name)),
                         core::ErrorKind::InvalidInput);
    }
    for (unsigned char c : h.value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        // The value itself may be a secret; only the name is shown.
        return core::Error(fmt::format("invalid HTTP header value for `{}`", h.name), core::ErrorKind::InvalidInput);
      }
    }
  }
  return {};
}

}  // namespace velmor::llm_client
