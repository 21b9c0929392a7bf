#pragma once
// A streamed HTTP exchange shared by the model clients: the transfer runs on
// a thread of its own (never one of the capped blocking pool) and hands its
// body over piece by piece.
//
// Time limits: the whole-request limit bounds the wait for the answer's head
// (and the whole body of a failed answer). Once a successful answer streams,
// that limit no longer applies; instead the stream stops when no byte has
// arrived for the idle limit. A long answer that keeps delivering goes on.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velmor::llm_client {

struct StreamLimits {
  std::chrono::milliseconds request_timeout{120000};  // until the head arrives
  std::chrono::milliseconds idle_timeout{120000};     // longest silence while streaming
};

namespace detail {
struct TransferState;
}

// The body of a successful streamed answer. Dropping it aborts the transfer.
class BodyReader {
 public:
  enum class Kind { Piece, End, Failure };
  struct Item {
    Kind kind = Kind::End;
    std::string piece;
    core::Error error;
  };

  explicit BodyReader(std::shared_ptr<detail::TransferState> state);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next piece; End once the body is complete. A Failure (transport
  // error, idle limit, cancellation) is the last item. Cancelling `token`
  // aborts the transfer.
  Item next(const core::CancellationToken& token = core::CancellationToken::none());
  // Whether next() would answer without waiting: a piece is queued or the
  // body is over.
  bool ready() const;
  // Whether the exchange was cancelled, by either token.
  bool cancelled() const;
  // Gives a piece that next() handed out back, once read, for the transfer
  // to fill again: the same buffers go back and forth instead of each batch
  // being allocated on the transfer's thread and freed on the reader's.
  void recycle(std::string piece);

 private:
  Item take_one();

  std::shared_ptr<detail::TransferState> state_;
  std::deque<std::string> taken_;  // batches taken from the transfer, not yet handed out
  std::vector<std::string> returned_;  // read, to go back at the next take
  bool ended_ = false;
};

struct StreamStart {
  core::HttpResponseHead head;
  std::unique_ptr<BodyReader> body;  // for a success status
  std::string failure_body;          // the whole body of any other status
};

// An exchange whose request is on its way. The caller may do other work
// (write its log lines) while the request is sent, then waits for the head.
// Dropping it without waiting aborts the exchange.
class PendingStream {
 public:
  PendingStream(std::shared_ptr<detail::TransferState> state, core::Clock::time_point deadline);
  ~PendingStream();
  PendingStream(PendingStream&&) noexcept;
  PendingStream& operator=(PendingStream&&) = delete;

  // What start_streaming() gives. Once only.
  core::Result<StreamStart> wait_for_head();

 private:
  std::shared_ptr<detail::TransferState> state_;
  core::Clock::time_point deadline_;
};

// Starts sending `request` on a thread of its own; the request limit counts
// from here.
PendingStream begin_streaming(const core::HttpClient& http, core::HttpRequest request, const StreamLimits& limits,
                              core::Clock& clock, const core::CancellationToken& token);

// Sends `request` and waits for the answer's head. A transport failure (or
// the request limit passing first) is an Error in the client's usual form:
// "error sending request for url (...): ...".
core::Result<StreamStart> start_streaming(const core::HttpClient& http, core::HttpRequest request,
                                          const StreamLimits& limits, core::Clock& clock,
                                          const core::CancellationToken& token);

// Rejects header names and values that could split a request (line breaks,
// other control characters) before anything is sent.
core::Status check_headers(const core::HttpHeaders& headers);

}  // namespace velmor::llm_client
