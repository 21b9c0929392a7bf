/*
 * Runs HTTP exchanges on libcurl and turns the ways they can end into results, typed errors or
 * rethrown handler exceptions. An exchange takes an easy/multi handle pair from a shared pool, is
 * configured, then is stepped until curl reports it done; the callbacks fill an Exchange record
 * from inside those steps. The blocking sends and the caller-driven stream use the same start,
 * step, finish and outcome functions, in that order. Finishing reads what it needs from the
 * handles, detaches them and gives them back, so the outcome is worked out from the records alone.
 * curl holds raw pointers into the request and both records, which must therefore stay at fixed
 * addresses until the finish.
 */
#include "core/http_client.h"
#include "core/mutex.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace velmor::core {
namespace {

// Folds only ASCII A-Z, so the result does not depend on the process locale. "Content-Type" equals
// "content-type", while bytes outside that range must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line endings are stripped only at the back, blanks and tabs at both ends. The result points into
// the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // The static's initializer runs once even when several threads create clients at the same time,
  // so curl's global setup has finished before any of them goes on.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Loopback services (local sign-in callback, test servers) are never reached
// through a proxy, whatever the environment says.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // curl treats "*" as a wildcard only when it is the whole value, so appending the loopback names
  // would change its meaning.
  if (trim(list) == "*") return "*";
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

}  // namespace

// ---------------------------------------------------------------- headers

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string name, std::string value) {
  // This must come before the moves below, since it still reads the name. The replacement goes to
  // the end of the list, not to the place of the old entry.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const HttpHeader& h) { return iequals(h.name, name); });
}

// The returned view points into the stored value; changing the headers can leave it dangling.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

std::optional<HttpRequest> HttpRequest::try_clone() const {
  // A body source can be read only once and is held by a unique_ptr, so there is nothing to copy.
  // The other fields are copied one by one below: a field added to HttpRequest has to be added
  // here too, or clones silently get its default.
  if (body_source) return std::nullopt;
  HttpRequest copy(method, url);
  copy.headers = headers;
  copy.body = body;
  copy.connect_timeout = connect_timeout;
  copy.timeout = timeout;
  copy.stall_timeout = stall_timeout;
  copy.follow_redirects = follow_redirects;
  copy.resolve = resolve;
  copy.allow_connect = allow_connect;
  return copy;
}

std::string url_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    // The search for '@' stops where the authority ends, so one in the path is not taken for the
    // end of a user part. Taking the last '@' drops the whole of a password that itself contains
    // one.
    const auto authority_end = rest.find_first_of("/?#");
    const auto at = rest.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// ---------------------------------------------------------------- client

namespace detail {

// One easy handle with its own multi handle. The multi handle keeps the
// connection cache, so a pooled pair reuses connections of earlier sends.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  // Either init may return null; acquire() checks both before the pair is used.
  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    // The easy handle goes first, while the multi handle with its connection cache still exists.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Limits only the pairs kept for reuse. Any number may be in use at once, since acquire() makes a
// new pair when the pool is empty.
constexpr std::size_t kMaxIdleTransfers = 8;

// What a client and its copies have in common: options, curl's share handle and the pool of idle
// pairs. curl keeps the address of this object as callback data, so it must not move.
struct HttpShared {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum, so a DNS lookup in one
  // thread does not wait for TLS session access in another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Mutex pool_mu;
  std::vector<std::unique_ptr<Transfer>> idle VELMOR_GUARDED_BY(pool_mu);

  explicit HttpShared(HttpClientOptions opts) : options(std::move(opts)) {
    global_init();
    share = curl_share_init();
    // Without a share handle the client still works: start_exchange() leaves the option out and
    // each transfer uses caches of its own.
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpShared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpShared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      // Connections are not shared across threads (not safe in libcurl);
      // each pooled transfer keeps its own.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~HttpShared() {
    idle.clear();  // easy handles must go before the share
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpShared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpShared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the pair returned last, whose connections are the likeliest to be still open. A new pair
  // is made outside the lock, so others need not wait for it. Null means curl could not supply a
  // handle; the half-made pair is freed on return.
  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard g(pool_mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    if (!t->multi || !t->easy) return nullptr;
    return t;
  }

  // The easy handle must already be detached from its multi handle.
  void release(std::unique_ptr<Transfer> t) {
    // Drops the options that point into the exchange just ended, such as its error buffer and
    // callback data, before another exchange can get the handle. Open connections are not affected
    // by the reset.
    curl_easy_reset(t->easy);
    std::lock_guard g(pool_mu);
    // With eight already idle, the pair is destroyed on return and its connections close.
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }
};

}  // namespace detail

using detail::HttpShared;
using detail::Transfer;

namespace {

// Other 3xx statuses, such as 304, are final answers here even when redirects are followed.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  // Borrowed pointers: the request, the token and the handler have to outlive the exchange.
  HttpRequest* request = nullptr;
  const CancellationToken* token = nullptr;
  HttpStreamHandler* stream = nullptr;  // null: collect the body

  HttpResponseHead head;
  bool head_complete = false;  // the final response's header block ended
  bool head_delivered = false;
  std::string body;

  // Lets exchange_outcome() tell a deliberate stop from a real failure, since curl reports a write
  // error for both.
  bool stopped_by_caller = false;
  std::uint64_t pieces = 0;  // body pieces handed to the stream handler
  // Exceptions must not pass through curl's C frames. The callbacks park them here, and
  // exchange_outcome() throws them again once curl has returned.
  std::exception_ptr callback_exception;
  std::optional<Error> source_error;
  char errbuf[CURL_ERROR_SIZE] = {};
  long os_errno = 0;

  // Hands the head to the stream handler once. False stops the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the call, so a handler that throws or refuses is not asked a second time.
    head_delivered = true;
    if (!stream || !stream->on_head) return true;
    try {
      if (!stream->on_head(head)) {
        stopped_by_caller = true;
        return false;
      }
    } catch (...) {
      callback_exception = std::current_exception();
      return false;
    }
    return true;
  }
};

}  // namespace detail

using detail::Exchange;

namespace {

void parse_status_line(std::string_view line, HttpResponseHead& head) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  head = HttpResponseHead{};
  // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and an empty
  // reason. The reset above has already dropped the previous response's headers, and without a
  // space the status stays 0.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int status = 0;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    status = status * 10 + (rest[i] - '0');
    ++i;
  }
  head.status = status;
  head.reason = std::string(trim(rest.substr(i)));
}

// curl passes one complete header line per call. Returning anything other than the given length
// makes it end the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view raw(data, len);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx or a followed redirect) replaces the last.
    parse_status_line(line, ex.head);
    ex.head_complete = false;
    return len;
  }
  if (ex.head_complete) return len;  // trailers
  if (line.empty()) {
    const int status = ex.head.status;
    // An interim response is not the answer, so the head stays incomplete and the next status line
    // starts afresh.
    if (status >= 100 && status < 200) return len;
    // While a redirect is being followed the head stays incomplete, so the handler never sees it,
    // and a failure at the next location still counts as one of sending.
    if (ex.request->follow_redirects && is_followed_redirect(status) &&
        ex.head.headers.contains("location")) {
      return len;  // curl goes on to the next location
    }
    ex.head_complete = true;
    if (ex.stream && !ex.deliver_head()) return 0;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.head.headers.empty()) {
    // Folded continuation of the previous header.
    auto& last = const_cast<HttpHeader&>(ex.head.headers.entries().back());
    // The fold collapses to one space: "a" followed by a line "\tb" gives "a b".
    last.value += ' ';
    last.value += trim(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex.head.headers.add(std::string(trim(line.substr(0, colon))),
                      std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (!ex.stream) {
    ex.body.append(data, len);
    return len;
  }
  if (!ex.deliver_head()) return 0;
  // Without a chunk callback the body is read and dropped, and the transfer runs on to its end.
  if (len == 0 || !ex.stream->on_chunk) return len;
  // Counted before the call, so a piece that the handler refuses or throws on counts as handed
  // over too.
  ++ex.pieces;
  try {
    if (!ex.stream->on_chunk(std::string_view(data, len))) {
      ex.stopped_by_caller = true;
      return 0;
    }
  } catch (...) {
    ex.callback_exception = std::current_exception();
    return 0;
  }
  return len;
}

// Returning 0 ends the body. An abort reaches exchange_outcome() as CURLE_ABORTED_BY_CALLBACK, the
// same code a cancellation gives, so the stored error or exception is what tells them apart.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  try {
    auto n = ex.request->body_source->read(std::span<char>(buffer, size * count));
    if (!n.ok()) {
      ex.source_error = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  } catch (...) {
    ex.callback_exception = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return makes curl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  return ex.token->is_cancelled() ? 1 : 0;
}

Error classify(CURLcode code, const Exchange& ex) {
  // The connect limit, the total limit and the stall limit all arrive as this one code, so they
  // share the Timeout kind whether or not a head came first.
  if (code == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out", ErrorKind::Timeout);
  // curl does not fill the buffer for every failure; the generic text for the code stands in when
  // it is empty.
  const std::string detail = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // curl's own text carries the elapsed time; the system's reason is stable.
      if (ex.os_errno != 0)
        return Error("could not connect: " + std::generic_category().message(static_cast<int>(ex.os_errno)),
                     ErrorKind::Connect);
      return Error(detail, ErrorKind::Connect);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(detail, ErrorKind::Connect);
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
      // Before a head arrived the request did not get through; afterwards
      // the body broke off.
      return Error(detail, ex.head_complete ? ErrorKind::Other : ErrorKind::Send);
    default:
      return Error(detail, ErrorKind::Other);
  }
}

// Chooses among curl's own request modes, because the method name alone does not tell curl whether
// to send or expect a body. The request and the exchange must outlive the transfer.
void set_method_and_body(CURL* easy, HttpRequest& request, Exchange& ex) {
  const std::string& m = request.method;
  const bool has_body = request.body_source != nullptr || !request.body.empty();
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD" && !has_body) {
    // Tells curl not to wait for a body. Setting just the word HEAD would leave it expecting the
    // bytes that Content-Length announces.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (!has_body && !body_method) {
    if (m == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    return;
  }
  // POST, PUT and PATCH come here even with an empty body, so they go out with a length of zero.
  // Any other method gets here only if it has a body.
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (request.body_source) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
    const auto size = request.body_source->size();
    // A size of -1 means unknown, which makes curl send chunks over HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl keeps this pointer without copying, so the body must not change during the transfer.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  // Replaces only the word in the request line; the upload still works as a POST.
  if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
}

}  // namespace

namespace detail {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace detail

using Slist = std::unique_ptr<curl_slist, detail::SlistDeleter>;

namespace {

Slist build_header_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    // On failure curl returns null and leaves the old list intact, so the head pointer is replaced
    // only on success and can still be freed.
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& h : request.headers) {
    // curl drops "Name:" (empty value); "Name;" sends it empty.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl would add these on its own; only what the caller set goes out.
  if (!request.headers.contains("Expect")) append("Expect:");
  // Without this a POST would be labelled application/x-www-form-urlencoded, curl's default.
  if (!request.headers.contains("Content-Type")) append("Content-Type:");
  return Slist(list);
}

// Stands in for curl's own socket creation, so it must open the socket itself when the address is
// accepted. If every address is refused, curl reports a failed connection, hence the kind Connect.
curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose == CURLSOCKTYPE_IPCXN && ex->request->allow_connect &&
      !ex->request->allow_connect(&address->addr, static_cast<std::size_t>(address->addrlen)))
    return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

Slist build_resolve_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& entry : request.resolve)
    if (curl_slist* next = curl_slist_append(list, entry.c_str())) list = next;
  return Slist(list);
}

constexpr long kStreamBufferSize = 64 * 1024;

// curl reads 0 as "use the default" or "no limit", so zero and negative durations become 1 ms, the
// shortest real limit.
long to_ms(std::chrono::milliseconds d) { return d.count() <= 0 ? 1L : static_cast<long>(d.count()); }

}  // namespace

namespace detail {

// An exchange under way: its handles and what curl points into.
struct Running {
  // Declared first and so destroyed last: the wake-up registration, whose callback uses the multi
  // handle, is gone before the handles are.
  std::unique_ptr<Transfer> transfer;
  Slist header_list;
  Slist resolve_list;
  CancellationRegistration wake;
  // Tells finish_exchange() whether the easy handle was attached and has to be taken out again.
  bool added = false;
  bool ended = false;
  bool cancelled = false;
  bool multi_failed = false;
  CURLcode code = CURLE_OK;
};

}  // namespace detail

using detail::Running;

namespace {

Error sending_error(const HttpRequest& request, Error e) {
  return std::move(e).context("error sending request for url (" + url_for_display(request.url) + ")");
}

// Sets the exchange up and hands it to curl; nothing is sent before the
// first step.
Result<void> start_exchange(HttpShared& shared, HttpRequest& request, Exchange& ex, Running& run) {
  // A token cancelled beforehand ends the call before a handle is taken from the pool.
  if (ex.token->is_cancelled()) return sending_error(request, cancelled_error());

  run.transfer = shared.acquire();
  if (!run.transfer) return sending_error(request, Error("could not create a transfer handle"));
  CURL* easy = run.transfer->easy;
  CURLM* multi = run.transfer->multi;

  const auto& opts = shared.options;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which would disturb other threads of the process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (shared.share) curl_easy_setopt(easy, CURLOPT_SHARE, shared.share);
  // curl writes into this buffer during the transfer, so the exchange must stay where it is until
  // the handle has been reset.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, opts.max_redirects);
  const std::string no_proxy = no_proxy_list();
  // curl copies string options, so the local list may go out of scope. Header lists, the body and
  // the error buffer are not copied.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // Otherwise on_header would see a proxy's "200 Connection established" and take it for the head
  // of the final response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The request's own limit wins over the client's. With neither set the option is left alone and
  // curl's default applies.
  if (auto d = request.connect_timeout ? request.connect_timeout : opts.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*d));
  if (auto d = request.timeout ? request.timeout : opts.timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(*d));
  if (request.stall_timeout) {
    // Below one byte a second for the whole period ends the transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Zero would switch the stall check off, so a stall limit of 0 s becomes 1 s.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(request.stall_timeout->count())));
  }

  // A streamed body is handed over per receive: a larger buffer means fewer
  // hand-overs for a fast answer (a slow one still arrives as it comes).
  if (ex.stream) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamBufferSize);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // The progress callback is called only with this switched off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);

  set_method_and_body(easy, request, ex);
  run.header_list = build_header_list(request);
  // curl uses the list in place; `run` owns it and keeps it until the handle has been detached.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, run.header_list.get());
  run.resolve_list = build_resolve_list(request);
  if (run.resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, run.resolve_list.get());
  if (request.allow_connect) {
    // A pooled connection was never vetted: this exchange opens its own and
    // leaves none behind. (Pinned names stay in the client's name cache, so
    // callers pin with a client of their own.)
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    shared.release(std::move(run.transfer));
    return sending_error(request, Error("could not start the transfer"));
  }
  // From here on the handle is attached, and only finish_exchange() may give it back.
  run.added = true;
  // Wakes a waiting step at once; the progress callback alone would notice
  // cancellation only on curl's next tick.
  run.wake = ex.token->on_cancel([multi] { curl_multi_wakeup(multi); });
  return {};
}

// Gives the handles back; what the exchange ended with stays in `run`.
void finish_exchange(HttpShared& shared, Exchange& ex, Running& run) {
  run.ended = true;
  if (!run.transfer) return;
  CURL* easy = run.transfer->easy;
  CURLM* multi = run.transfer->multi;
  if (run.added) {
    // After a cancel or a failed multi call there is no result to fetch; the flags in `run` tell
    // the outcome instead.
    if (!run.cancelled && !run.multi_failed) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) run.code = msg->data.result;
      }
    }
    // Has to be read before release(), which resets the handle; classify() uses it later for the
    // connect message.
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &ex.os_errno);
    curl_multi_remove_handle(multi, easy);
  }
  // The wake-up goes before the handles can go back to the pool.
  run.wake.reset();
  shared.release(std::move(run.transfer));
}

// Waits up to `wait` for the socket (not at all for zero), then moves the
// exchange on; curl calls the callbacks from in here. False once it ended.
bool step_exchange(HttpShared& shared, Exchange& ex, Running& run, std::chrono::milliseconds wait) {
  if (run.ended) return false;
  CURLM* multi = run.transfer->multi;
  // A cancellation wakes this poll early. Running out of time is not an error, and the transfer is
  // moved on either way.
  if (wait.count() > 0 && curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
    run.multi_failed = true;
  } else {
    int running = 1;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // Completion is tested before cancellation, so an exchange that finishes in the same step as
      // a cancel keeps its real result.
      run.multi_failed = true;
    } else if (running == 0) {
      finish_exchange(shared, ex, run);
      return false;
    } else if (ex.token->is_cancelled()) {
      run.cancelled = true;
    }
  }
  if (!run.multi_failed && !run.cancelled) return true;
  finish_exchange(shared, ex, run);
  return false;
}

// What an ended exchange comes to.
Result<void> exchange_outcome(const HttpRequest& request, Exchange& ex, const Running& run) {
  // Comes first because curl knows such an ending only as a write error or an abort. The exchange
  // empties the slot, so the exception is thrown once.
  if (ex.callback_exception) std::rethrow_exception(std::exchange(ex.callback_exception, nullptr));

  // A complete head means the request got through, so the failure is marked as a broken-off body;
  // before that it is one of sending.
  auto failure = [&](Error e) -> Result<void> {
    if (ex.head_complete)
      return std::move(e)
          .with_payload(HttpBodyBrokeOff{})
          .context("error reading response body for url (" + url_for_display(request.url) + ")");
    return sending_error(request, std::move(e));
  };
  if (run.cancelled || (run.code == CURLE_ABORTED_BY_CALLBACK && ex.token->is_cancelled()))
    return failure(cancelled_error());
  if (run.multi_failed) return failure(Error("transfer failed inside curl"));
  if (run.code == CURLE_OK) return {};
  // The handler asked for the end, so curl's write error counts as success with the head received
  // so far.
  if (ex.stopped_by_caller && run.code == CURLE_WRITE_ERROR) return {};
  // Reported as a sending failure even if the server had already answered, since it was the
  // request body that failed.
  if (ex.source_error)
    return sending_error(request,
                         Error("reading the request body: " + ex.source_error->full_message(), ErrorKind::Send));
  return failure(classify(run.code, ex));
}

// What a streamed exchange answers once it has ended.
Result<HttpResponseHead> streamed_answer(Result<void> ran, Exchange& ex) {
  if (!ran.ok()) return std::move(ran).error().from_http_client();
  // A response without a body still shows its head.
  if (!ex.stopped_by_caller) (void)ex.deliver_head();
  return std::move(ex.head);
}

// Runs one exchange to its end. `ex` holds the outcome's details.
Result<void> run_exchange(HttpShared& shared, HttpRequest& request, Exchange& ex) {
  Running run;
  VELMOR_TRY(start_exchange(shared, request, ex, run));
  // The first step does not wait: there is no socket to poll until curl has started connecting.
  // Later steps wait up to a second but return as soon as there is activity.
  if (step_exchange(shared, ex, run, std::chrono::milliseconds(0))) {
    while (step_exchange(shared, ex, run, std::chrono::milliseconds(1000))) {
    }
  }
  return exchange_outcome(request, ex, run);
}

}  // namespace

namespace detail {

// Lives on the heap because `ex` points at its sibling members and curl points at `ex`. Moving an
// HttpStreamExchange moves only the pointer to this, so those addresses stay valid.
struct DrivenExchange {
  std::shared_ptr<HttpShared> shared;
  HttpRequest request;
  HttpStreamHandler handler;
  CancellationToken token;
  Exchange ex;
  Running run;
  bool held = false;
};

}  // namespace detail

HttpStreamExchange::HttpStreamExchange(std::unique_ptr<detail::DrivenExchange> state) : state_(std::move(state)) {}
HttpStreamExchange::HttpStreamExchange(HttpStreamExchange&&) noexcept = default;
HttpStreamExchange& HttpStreamExchange::operator=(HttpStreamExchange&&) noexcept = default;

HttpStreamExchange::~HttpStreamExchange() {
  // A moved-from object has no state, and an ended exchange has already given its handles back.
  if (!state_ || state_->run.ended) return;
  // Makes finish_exchange() skip the search for a result that nobody will ask for.
  state_->run.cancelled = true;
  finish_exchange(*state_->shared, state_->ex, state_->run);
}

bool HttpStreamExchange::step(std::chrono::milliseconds wait) {
  detail::DrivenExchange& d = *state_;
  if (d.run.ended) return false;
  const std::uint64_t before = d.ex.pieces;
  if (d.held) {
    // Cleared before curl resumes, because the handler may run inside that call and ask to hold
    // again; hold() does nothing while the flag is set.
    d.held = false;
    // What curl kept back may reach the handler from in here; a handler
    // that stops the exchange then shows as this call's failure.
    if (const CURLcode code = curl_easy_pause(d.run.transfer->easy, CURLPAUSE_CONT); code != CURLE_OK) {
      d.run.code = code;
      finish_exchange(*d.shared, d.ex, d.run);
      return false;
    }
    // Resuming has already handed over data, so the step must not sleep on the socket as well. If
    // `pieces` was 3 before and is 4 now, a wait of 500 ms becomes 0.
    if (d.ex.pieces != before) wait = std::chrono::milliseconds(0);
  }
  return step_exchange(*d.shared, d.ex, d.run, wait);
}

void HttpStreamExchange::hold() {
  detail::DrivenExchange& d = *state_;
  // Once the exchange has ended the handles are back in the pool and `transfer` is null, so this
  // check must precede the next line.
  if (d.held || d.run.ended) return;
  // Pauses receiving only; a request body still being sent goes on.
  if (curl_easy_pause(d.run.transfer->easy, CURLPAUSE_RECV) == CURLE_OK) d.held = true;
}

Result<HttpResponseHead> HttpStreamExchange::result() {
  detail::DrivenExchange& d = *state_;
  if (!d.run.ended) return Error("the exchange is still running");
  // Moves the head out and clears a stored exception, which is why the result can be asked for
  // only once.
  return streamed_answer(exchange_outcome(d.request, d.ex, d.run), d.ex);
}

HttpClient::HttpClient(HttpClientOptions options)
    : shared_(std::make_shared<detail::HttpShared>(std::move(options))) {}
HttpClient::~HttpClient() = default;
// Copies point to the same HttpShared. It lives until the last client and the last streamed
// exchange holding it are gone.
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

Result<HttpResponse> HttpClient::send(HttpRequest request, const CancellationToken& token) const {
  Exchange ex;
  // Pointers to locals are enough here, since run_exchange() has detached the handles by the time
  // it returns.
  ex.request = &request;
  ex.token = &token;
  if (auto ran = run_exchange(*shared_, request, ex); !ran.ok()) return std::move(ran).error().from_http_client();
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = std::move(ex.head);
  response.body = std::move(ex.body);
  return response;
}

Result<HttpResponseHead> HttpClient::send_streaming(HttpRequest request, HttpStreamHandler handler,
                                                    const CancellationToken& token) const {
  Exchange ex;
  ex.request = &request;
  ex.token = &token;
  ex.stream = &handler;
  return streamed_answer(run_exchange(*shared_, request, ex), ex);
}

Result<HttpStreamExchange> HttpClient::open_streaming(HttpRequest request, HttpStreamHandler handler,
                                                      CancellationToken token) const {
  auto d = std::make_unique<detail::DrivenExchange>();
  // Lets the exchange outlive the client that opened it, since finishing needs the pool.
  d->shared = shared_;
  d->request = std::move(request);
  d->handler = std::move(handler);
  d->token = std::move(token);
  // Set only after the moves above, so they point at the members in their final place and not at
  // the parameters.
  d->ex.request = &d->request;
  d->ex.token = &d->token;
  d->ex.stream = &d->handler;
  if (auto started = start_exchange(*d->shared, d->request, d->ex, d->run); !started.ok())
    return std::move(started).error().from_http_client();
  return HttpStreamExchange(std::move(d));
}

}  // namespace velmor::core
