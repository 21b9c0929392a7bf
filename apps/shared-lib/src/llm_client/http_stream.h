#pragma once
// A streamed HTTP exchange shared by the model clients. The transfer moves
// on the reader's own thread, inside its calls: the bytes are decoded where
// they were received, while still in cache, and no thread of the capped
// blocking pool is needed. An answer that arrives faster than it is read (a
// whole piece in one step) moves on to a thread of its own, so that the next
// piece arrives while the reader decodes this one. Between the reader's calls the connection's
// buffers hold what the server sends, and a full one holds the server back.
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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmor::llm_client {

struct StreamLimits {
  std::chrono::milliseconds request_timeout{120000};  // until the head arrives
  std::chrono::milliseconds idle_timeout{120000};     // longest silence while streaming
};

// Carried by the failure of an answer that went silent for the idle limit,
// so the words the user reads can name the limit.
struct StreamWentSilent {
  std::chrono::milliseconds limit;
};

namespace detail {
struct StreamState;
}

// The body of a successful streamed answer. Dropping it aborts the transfer.
class BodyReader {
 public:
  enum class Kind { Piece, End, Failure };
  struct Item {
    Kind kind = Kind::End;
    std::string_view piece;  // valid until the next call to next() or ready()
    core::Error error;
  };

  explicit BodyReader(std::unique_ptr<detail::StreamState> state);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next piece: what has arrived since the last one, waiting for it if
  // nothing has; End once the body is complete. A Failure (transport error,
  // idle limit, cancellation) is the last item. Cancelling `token` aborts
  // the transfer.
  Item next(const core::CancellationToken& token = core::CancellationToken::none());
  // What a reader does with each piece as the transfer delivers it.
  using PieceSink = std::function<void(std::string_view piece)>;
  // The same, except that the pieces go to `sink` (during this call) as
  // they arrive, without being kept: a Piece item, with an empty view, then
  // says that some went there. End and Failure as for next(). An exception
  // from `sink` aborts the transfer and comes out of this call.
  Item next(const core::CancellationToken& token, const PieceSink& sink);
  // Whether next() would answer without waiting: something has arrived or
  // the body is over. Takes what the connection holds, without waiting.
  bool ready();
  // Whether the exchange was cancelled, by either token.
  bool cancelled() const;

 private:
  // The piece handed out last is no longer the caller's: its room is
  // emptied for what arrives next.
  void drop_handed();
  Item wait_for_piece(const core::CancellationToken& token, const PieceSink* sink);
  // The same once the transfer moves on a thread of its own.
  Item take_pumped(const core::CancellationToken& token, const PieceSink* sink,
                   core::Clock::time_point idle_deadline);

  std::unique_ptr<detail::StreamState> state_;
  bool handed_ = false;  // the received bytes went out as a piece
  bool ended_ = false;
};

struct StreamStart {
  core::HttpResponseHead head;
  std::unique_ptr<BodyReader> body;  // for a success status
  std::string failure_body;          // the whole body of any other status
};

// An exchange whose request is on its way. The caller may do other work
// (write its log lines) before it waits for the head, which moves the
// exchange on. Dropping it without waiting aborts the exchange.
class PendingStream {
 public:
  PendingStream(std::unique_ptr<detail::StreamState> state, core::Clock::time_point deadline);
  ~PendingStream();
  PendingStream(PendingStream&&) noexcept;
  PendingStream& operator=(PendingStream&&) = delete;

  // What start_streaming() gives. Once only.
  core::Result<StreamStart> wait_for_head();

 private:
  std::unique_ptr<detail::StreamState> state_;
  core::Clock::time_point deadline_;
};

// Starts sending `request`; the request limit counts from here.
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
