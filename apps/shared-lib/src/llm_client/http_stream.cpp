#include "llm_client/http_stream.h"

#include "core/mutex.h"
#include "core/task_pool.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace velmor::llm_client {

namespace detail {

// Shared by the transfer task and the reader; whichever ends last frees it.
struct TransferState {
  TransferState(core::Clock& c, StreamLimits l, core::CancellationToken t, std::string url)
      : clock(c), limits(l), transfer(std::move(t)), display_url(std::move(url)) {
    touch();
  }

  // Bytes queued ahead of a slow reader before the transfer waits for it
  // (the reader may hold as many again, taken but not yet handed out). A
  // transfer that stops reading stops the server too, and a fast answer then
  // comes in bursts: 4 MiB held a local 28 MB answer back less than 2 did.
  static constexpr std::size_t kQueuedBytes = 4 * 1024 * 1024;
  // Pieces are joined up to this size: few hand-overs, and a batch the
  // reader's decoder goes through while it is still in cache.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  core::Clock& clock;
  const StreamLimits limits;
  const core::CancellationToken transfer;  // cancelling it aborts the exchange
  const std::string display_url;

  core::Mutex mu;
  core::Condition cond;
  bool head_received VELMOR_GUARDED_BY(mu) = false;
  bool success VELMOR_GUARDED_BY(mu) = false;
  bool done VELMOR_GUARDED_BY(mu) = false;
  core::HttpResponseHead head VELMOR_GUARDED_BY(mu);
  std::string failure_body VELMOR_GUARDED_BY(mu);
  std::optional<core::Error> error VELMOR_GUARDED_BY(mu);

  // The body between the transfer and the reader, in batches of joined
  // pieces. Each side sleeps on a condition of its own and is woken only
  // when it sleeps: the reader takes every queued batch at once, so a fast
  // answer costs few locks and wake-ups, not some per receive.
  core::Mutex body_mu;
  core::Condition data_cond;  // the reader waits for a batch or the end
  core::Condition room_cond;  // the transfer waits for room
  std::deque<std::string> queued VELMOR_GUARDED_BY(body_mu);
  std::vector<std::string> spare VELMOR_GUARDED_BY(body_mu);  // read batches, their room kept for new ones
  std::size_t queued_bytes VELMOR_GUARDED_BY(body_mu) = 0;
  bool reader_waiting VELMOR_GUARDED_BY(body_mu) = false;
  bool transfer_waiting VELMOR_GUARDED_BY(body_mu) = false;
  // Set with queued, body_ended or body_closed: read without the lock by a
  // reader that waits a moment before it sleeps.
  std::atomic<bool> body_pending{false};
  bool body_ended VELMOR_GUARDED_BY(body_mu) = false;   // the transfer is over (with body_failure if it failed)
  bool body_closed VELMOR_GUARDED_BY(body_mu) = false;  // the reader is gone
  std::optional<core::Error> body_failure VELMOR_GUARDED_BY(body_mu);
  std::atomic<core::Clock::duration::rep> last_activity{0};

  void touch() { last_activity.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed); }

  core::Clock::time_point idle_deadline() const {
    const core::Clock::time_point last{core::Clock::duration(last_activity.load(std::memory_order_relaxed))};
    return last + limits.idle_timeout;
  }

  // False when the reader is gone or the exchange was cancelled.
  bool queue(std::string_view piece) {
    if (transfer.is_cancelled()) return false;
    std::unique_lock lock(body_mu);
    if (!body_closed && queued_bytes >= kQueuedBytes) {
      transfer_waiting = true;
      const core::WaitStatus status =
          clock.wait_until(room_cond, lock, core::Clock::never(), transfer,
                           [&]() VELMOR_REQUIRES(body_mu) { return body_closed || queued_bytes < kQueuedBytes; });
      transfer_waiting = false;
      if (status != core::WaitStatus::Ready) return false;
    }
    if (body_closed) return false;
    if (queued.empty() || queued.back().size() >= kBatchBytes) {
      if (!spare.empty()) {
        queued.push_back(std::move(spare.back()));
        spare.pop_back();
        queued.back().clear();
      } else {
        queued.emplace_back();
      }
      queued.back().reserve(std::max(kBatchBytes, piece.size()));
    }
    queued.back().append(piece);
    queued_bytes += piece.size();
    body_pending.store(true, std::memory_order_release);
    const bool wake = reader_waiting;
    lock.unlock();
    if (wake) data_cond.notify_all();
    return true;
  }

  void end_body(std::optional<core::Error> failure) {
    {
      std::lock_guard guard(body_mu);
      body_ended = true;
      // A cancelled exchange reports its cancellation, not the transfer's end.
      if (!transfer.is_cancelled()) body_failure = std::move(failure);
      body_pending.store(true, std::memory_order_release);
    }
    data_cond.notify_all();
  }

  void close_body() {
    {
      std::lock_guard guard(body_mu);
      body_closed = true;
      body_pending.store(true, std::memory_order_release);
    }
    data_cond.notify_all();
    room_cond.notify_all();
  }
};

}  // namespace detail

using detail::TransferState;

namespace {

// How long a reader that has taken everything stays awake for the next
// piece before it sleeps.
constexpr std::chrono::microseconds kAwakeWait{50};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Curl's own limit for a streamed exchange: effectively none, so that an
// answer that keeps delivering is never cut; the limits above apply instead.
constexpr std::chrono::milliseconds kNoOverallLimit = std::chrono::hours(24 * 30);

std::string duration_label(std::chrono::milliseconds d) {
  return core::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void run_transfer(const std::shared_ptr<TransferState>& state, const core::HttpClient& http,
                  core::HttpRequest request) {
  core::HttpStreamHandler handler;
  handler.on_head = [state](const core::HttpResponseHead& head) {
    {
      std::lock_guard guard(state->mu);
      state->head = head;
      state->head_received = true;
      state->success = head.is_success();
    }
    state->touch();
    state->cond.notify_all();
    return true;
  };
  // `success` is written by on_head on this same transfer thread: read here
  // without the lock, which other threads take to read it.
  handler.on_chunk = [state](std::string_view piece) VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    state->touch();
    if (!state->success) {
      std::lock_guard guard(state->mu);
      state->failure_body.append(piece);
      return true;
    }
    const bool sent = state->queue(piece);
    // Time spent waiting for a slow reader is not silence of the server.
    state->touch();
    return sent;
  };

  auto result = http.send_streaming(std::move(request), std::move(handler), state->transfer);

  bool streaming = false;
  {
    std::lock_guard guard(state->mu);
    streaming = state->head_received && state->success;
    if (!streaming && !result.ok()) state->error = result.error();
    if (!streaming) state->done = true;
  }
  if (!streaming) {
    state->cond.notify_all();
    return;
  }
  state->end_body(result.ok() ? std::nullopt : std::optional<core::Error>(result.error()));
}

}  // namespace

BodyReader::BodyReader(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}

BodyReader::~BodyReader() {
  state_->transfer.cancel();
  state_->close_body();
}

BodyReader::Item BodyReader::next(const core::CancellationToken& token) {
  if (ended_) return {};
  if (!taken_.empty() && !state_->transfer.is_cancelled() && !token.is_cancelled()) return take_one();
  core::CancellationRegistration forward =
      token.on_cancel([state = state_]() VELMOR_REQUIRES(state_->body_mu) { state->transfer.cancel(); });
  if (!taken_.empty()) {
    // Cancelled with batches still in hand: as if none were left.
    taken_.clear();
  }
  // A fast answer's next piece is usually a few microseconds away: waiting
  // that long awake spares both sides a sleep and a wake-up.
  if (!state_->body_pending.load(std::memory_order_acquire)) {
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    for (int round = 0; !state_->body_pending.load(std::memory_order_acquire); ++round) {
      if ((round & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      pause_briefly();
    }
  }
  for (;;) {
    std::unique_lock lock(state_->body_mu);
    state_->reader_waiting = true;
    const core::WaitStatus status =
        state_->clock.wait_until(state_->data_cond, lock, state_->idle_deadline(), state_->transfer,
                                 [&]() VELMOR_REQUIRES(state_->body_mu) {
          return !state_->queued.empty() || state_->body_ended || state_->body_closed;
        });
    state_->reader_waiting = false;
    switch (status) {
      case core::WaitStatus::Ready: {
        if (!state_->queued.empty()) {
          for (std::string& piece : returned_) state_->spare.push_back(std::move(piece));
          returned_.clear();
          taken_.swap(state_->queued);
          state_->queued_bytes = 0;
          if (!state_->body_ended && !state_->body_closed) state_->body_pending.store(false, std::memory_order_relaxed);
          const bool wake = state_->transfer_waiting;
          lock.unlock();
          if (wake) state_->room_cond.notify_all();
          return take_one();
        }
        ended_ = true;
        if (state_->body_ended && state_->body_failure) return {Kind::Failure, {}, *state_->body_failure};
        return {};
      }
      case core::WaitStatus::Cancelled:
        ended_ = true;
        return {Kind::Failure, {}, core::cancelled_error()};
      case core::WaitStatus::TimedOut: {
        lock.unlock();
        // The transfer may have touched the clock while we woke up.
        if (state_->clock.now() < state_->idle_deadline()) continue;
        state_->transfer.cancel();
        ended_ = true;
        core::Error idle(fmt::format("no data received for {}", duration_label(state_->limits.idle_timeout)),
                         core::ErrorKind::Timeout);
        return {Kind::Failure, {},
                std::move(idle).from_http_client().context(
                    fmt::format("error reading response body for url ({})", state_->display_url))};
      }
    }
    ended_ = true;
    return {};
  }
}

BodyReader::Item BodyReader::take_one() {
  Item item{Kind::Piece, std::move(taken_.front()), core::Error(std::string())};
  taken_.pop_front();
  return item;
}

bool BodyReader::cancelled() const { return state_->transfer.is_cancelled(); }

void BodyReader::recycle(std::string piece) {
  // As many as the queue may hold: more would only sit unused.
  if (piece.capacity() >= TransferState::kBatchBytes &&
      returned_.size() < TransferState::kQueuedBytes / TransferState::kBatchBytes + 1)
    returned_.push_back(std::move(piece));
}

bool BodyReader::ready() const {
  if (ended_ || !taken_.empty()) return true;
  std::lock_guard guard(state_->body_mu);
  return !state_->queued.empty() || state_->body_ended || state_->body_closed || state_->transfer.is_cancelled();
}

PendingStream begin_streaming(const core::HttpClient& http, core::HttpRequest request, const StreamLimits& limits,
                              core::Clock& clock, const core::CancellationToken& token) {
  auto state = std::make_shared<TransferState>(clock, limits, token.child(), core::url_for_display(request.url));
  request.timeout = kNoOverallLimit;

  const auto deadline = clock.deadline_after(limits.request_timeout);
  // A thread of its own: the stream lasts as long as the answer, and the
  // caller may itself be a task of the blocking pool, waiting for the head.
  core::default_task_pool()
      .spawn_dedicated([state, http, request = std::move(request)]() mutable {
        run_transfer(state, http, std::move(request));
      })
      .detach();
  return PendingStream(std::move(state), deadline);
}

PendingStream::PendingStream(std::shared_ptr<TransferState> state, core::Clock::time_point deadline)
    : state_(std::move(state)), deadline_(deadline) {}

PendingStream::PendingStream(PendingStream&& other) noexcept
    : state_(std::move(other.state_)), deadline_(other.deadline_) {}

PendingStream::~PendingStream() {
  if (!state_) return;
  state_->transfer.cancel();
  state_->close_body();
}

core::Result<StreamStart> PendingStream::wait_for_head() {
  const std::shared_ptr<TransferState> state = std::move(state_);
  if (!state) return core::Error("the stream was already started");
  std::unique_lock lock(state->mu);
  const core::WaitStatus status =
      state->clock.wait_until(state->cond, lock, deadline_, state->transfer, [&]() VELMOR_REQUIRES(state->mu) {
    return (state->head_received && state->success) || state->done;
  });
  if (status != core::WaitStatus::Ready) {
    const bool head = state->head_received;
    lock.unlock();
    state->transfer.cancel();
    state->close_body();
    core::Error cause = (status == core::WaitStatus::Cancelled
                             ? core::cancelled_error()
                             : core::Error("operation timed out", core::ErrorKind::Timeout))
                            .from_http_client();
    return std::move(cause).context(
        fmt::format("{} for url ({})", head ? "error reading response body" : "error sending request",
                    state->display_url));
  }
  if (state->done) {
    if (state->error) return *state->error;
    StreamStart start;
    start.head = state->head;
    start.failure_body = std::move(state->failure_body);
    return start;
  }
  StreamStart start;
  start.head = state->head;
  lock.unlock();
  start.body = std::make_unique<BodyReader>(state);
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
