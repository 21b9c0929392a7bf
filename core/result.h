#pragma once
// Result<T>: a value or an Error. Errors carry a chain of context messages,
// outermost first, and an optional kind that callers can branch on.

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::core {

enum class ErrorKind {
  Other,
  Timeout,
  Connect,
  Send,        // failure while transmitting a request
  Cancelled,
  NotFound,
  Io,
  Parse,
  InvalidInput,
  Unsupported,
  NoSpace,  // a write failed for lack of space (a full disk or quota)
  // The service asked us to wait; the seconds, when it said, are in
  // retry_after_seconds().
  RateLimited,
  // The service refused the credentials (a rejected or revoked token, a
  // session that has to sign in again).
  Unauthenticated,
  // Signed in, but not allowed to do this (a missing consent or scope).
  PermissionDenied,
  // A token of the service's own that no longer holds (an expired delta
  // link): start again from the beginning.
  Expired,
  // A file held by another process or connection (a locked database).
  Busy,
  // Somewhere that cannot be written: a read-only file or folder, or one
  // this user may not create or open for writing.
  ReadOnly,
  // A database whose tables are not the ones a statement expects.
  Schema,
};

const char* error_kind_name(ErrorKind kind);

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : chain_{std::move(message)}, kind_(kind) {}

  // Wraps this error in an outer context message; the kind is kept.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // Replaces the messages with one text; kind, HTTP data and payload stay.
  // For the place that turns an error into the words a user reads.
  Error reworded(std::string text) && {
    chain_.assign(1, std::move(text));
    return std::move(*this);
  }
  Error reworded(std::string text) const& { return Error(*this).reworded(std::move(text)); }
  // Drops the inner messages, for a text that shows the outermost one alone
  // ("Database error: {}" of the outer message); kind and data stay.
  Error outermost() && {
    chain_.resize(1);
    return std::move(*this);
  }
  Error outermost() const& { return Error(*this).outermost(); }

  // One message "outer: <all messages>"; kind, HTTP data and payload stay.
  // For a layer whose callers read message() as the whole text, where a
  // context() would leave them the outer words alone.
  Error prefixed(std::string_view outer) const {
    std::string text(outer);
    text += ": ";
    text += full_message();
    return Error(*this).reworded(std::move(text));
  }
  // One message holding the whole text ("outer: ...: root"), data kept.
  Error flattened() const { return Error(*this).reworded(full_message()); }
  // Sets the kind, for a layer that classifies the failure itself (an
  // argument its reader refused is invalid input, whatever the reader said);
  // messages, HTTP data and payload stay.
  Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // The outermost message only.
  const std::string& message() const { return chain_.front(); }
  // The innermost message: the root cause.
  const std::string& root_message() const { return chain_.back(); }
  // All messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: middle: root".
  std::string full_message() const;

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // The HTTP answer that caused the error, kept as data (never in the text):
  // its status and the seconds of its Retry-After header.
  Error with_http_status(int status, std::optional<std::int64_t> retry_after_seconds = std::nullopt) && {
    http_status_ = status;
    retry_after_seconds_ = retry_after_seconds;
    return std::move(*this);
  }
  std::optional<int> http_status() const { return http_status_; }
  std::optional<std::int64_t> retry_after_seconds() const { return retry_after_seconds_; }

  // Set on failures of the HTTP transport itself (no answer, a broken
  // transfer), as opposed to an answer the server gave; kept by context().
  Error from_http_client(bool yes = true) && {
    http_client_ = yes;
    return std::move(*this);
  }
  bool is_http_client_error() const { return http_client_; }

  // A typed detail of the area that made the error (one per error), kept
  // by context() and reworded(), so every layer passes it on unchanged.
  template <class P>
  Error with_payload(P payload) && {
    payload_ = std::make_shared<const PayloadOf<P>>(std::move(payload));
    return std::move(*this);
  }
  template <class P>
  const P* payload() const {
    const auto* held = dynamic_cast<const PayloadOf<P>*>(payload_.get());
    return held ? &held->value : nullptr;
  }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
  };
  template <class P>
  struct PayloadOf final : PayloadBase {
    explicit PayloadOf(P v) : value(std::move(v)) {}
    P value;
  };

  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::optional<int> http_status_;
  std::optional<std::int64_t> retry_after_seconds_;
  bool http_client_ = false;
  std::shared_ptr<const PayloadBase> payload_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // The value made in place, for values handed out many times a second.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds a context message to an error; a value passes unchanged.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

  Result context(std::string outer) && {
    if (ok_) return {};
    return std::move(error_).context(std::move(outer));
  }

 private:
  Error error_{std::string()};
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace velmor::core

// Propagates an error from an expression that yields a Result:
// VELMOR_TRY(expr), or VELMOR_TRY(expr, "context") to wrap it in an outer
// message on the way (kind and data kept).
#define VELMOR_CONCAT_INNER(a, b) a##b
#define VELMOR_CONCAT(a, b) VELMOR_CONCAT_INNER(a, b)
#define VELMOR_PICK_3(_1, _2, _3, NAME, ...) NAME

#define VELMOR_TRY_PLAIN(expr)                             \
  do {                                                     \
    auto&& velmor_try_r_ = (expr);                         \
    if (!velmor_try_r_.ok())                               \
      return std::move(velmor_try_r_).error();             \
  } while (0)

#define VELMOR_TRY_CONTEXT(expr, outer)                    \
  do {                                                     \
    auto&& velmor_try_r_ = (expr);                         \
    if (!velmor_try_r_.ok())                               \
      return std::move(velmor_try_r_).error().context(outer); \
  } while (0)

#define VELMOR_TRY(...) VELMOR_PICK_3(__VA_ARGS__, , VELMOR_TRY_CONTEXT, VELMOR_TRY_PLAIN, )(__VA_ARGS__)

#define VELMOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).error();            \
  lhs = std::move(tmp).value()

#define VELMOR_ASSIGN_OR_RETURN_CONTEXT_IMPL(tmp, lhs, expr, outer) \
  auto tmp = (expr);                                                \
  if (!tmp.ok()) return std::move(tmp).error().context(outer);      \
  lhs = std::move(tmp).value()

#define VELMOR_ASSIGN_OR_RETURN_PLAIN(lhs, expr) \
  VELMOR_ASSIGN_OR_RETURN_IMPL(VELMOR_CONCAT(velmor_r_, __LINE__), lhs, expr)
#define VELMOR_ASSIGN_OR_RETURN_CONTEXT(lhs, expr, outer) \
  VELMOR_ASSIGN_OR_RETURN_CONTEXT_IMPL(VELMOR_CONCAT(velmor_r_, __LINE__), lhs, expr, outer)

// VELMOR_ASSIGN_OR_RETURN(lhs, expr) or (lhs, expr, "context").
#define VELMOR_ASSIGN_OR_RETURN(...) \
  VELMOR_PICK_3(__VA_ARGS__, VELMOR_ASSIGN_OR_RETURN_CONTEXT, VELMOR_ASSIGN_OR_RETURN_PLAIN, , )(__VA_ARGS__)
