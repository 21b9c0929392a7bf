/*
 * Runs JSON-RPC over a Transport. A request registers a Pending entry under a fresh id, sends its
 * message and sleeps on cv_; the transport's callbacks complete that entry with an answer or with
 * a closed-connection error and wake the sleeper. mu_ guards the id counter, the ended flag and
 * the table, and is never held during a send. The initialize, listing and call methods are built
 * on request(), and initialize must come first in a session.
 */
#include "mcp_servers/external/connection.h"

#include "core/task_pool.h"

#include <fmt/format.h>


namespace velmor::mcp_servers::external {

// The connection must already be owned by a shared_ptr when the transport starts, because the
// callbacks hold weak pointers to it. Strong ones would form a cycle through transport_, and the
// destructor would never run. The constructor is private, so make_shared cannot be used.
std::shared_ptr<McpConnection> McpConnection::open(std::shared_ptr<Transport> transport) {
  std::shared_ptr<McpConnection> c(new McpConnection(std::move(transport)));
  std::weak_ptr<McpConnection> weak = c;
  c->transport_->start(
      [weak](nlohmann::json m) {
        if (auto self = weak.lock()) self->on_message(m);
      },
      [weak] {
        if (auto self = weak.lock()) self->on_closed();
      });
  return c;
}

McpConnection::~McpConnection() { transport_->close(); }

// Calls on_closed itself, so waiting requests end without depending on the transport's callback.
// Running it twice does no harm, since finished entries are skipped.
void McpConnection::close() {
  transport_->close();
  on_closed();
}

// ended_ is set under the same lock that request() holds to check it and register. A request is
// therefore either failed by this sweep or refused at the start, and none is left waiting.
void McpConnection::on_closed() {
  std::lock_guard lock(mu_);
  ended_ = true;
  for (auto& [id, p] : pending_) {
    if (p->done) continue;
    p->done = true;
    p->outcome = core::Error("connection closed", core::ErrorKind::Io);
  }
  cv_.notify_all();
}

// A message with a method comes from the server; anything else is treated as an answer and matched
// by id.
void McpConnection::on_message(const nlohmann::json& m) {
  const auto id = m.find("id");
  const auto method = m.find("method");
  if (method != m.end()) {
    if (id == m.end()) return;  // a notification
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (method->is_string() && *method == "ping") reply["result"] = nlohmann::json::object();
    else reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    // Off the reading thread: over HTTP a send may not start from inside another.
    // A closed transport ends the send, so the pool's end never waits on it.
    core::default_task_pool()
        .spawn_blocking([t = transport_, reply = std::move(reply)] { (void)t->send(reply, core::CancellationToken::none()); })
        .detach();
    return;
  }
  // Ids sent from here are integers, so an answer with another kind of id cannot match.
  if (id == m.end() || !id->is_number_integer()) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(id->get<std::int64_t>());
  // Drops an answer to a request that has stopped waiting, and a second answer to the same id.
  if (it == pending_.end() || it->second->done) return;
  auto& p = *it->second;
  p.done = true;
  // An error of {"code": -32602, "message": "bad"} becomes "MCP error -32602: bad". An error that
  // is not an object is reported as code 0 followed by its JSON text. An answer with neither error
  // nor result counts as an empty object.
  if (auto err = m.find("error"); err != m.end()) {
    const auto code = err->is_object() ? err->value("code", 0) : 0;
    const std::string text = err->is_object() ? err->value("message", std::string()) : err->dump();
    p.outcome = core::Error(fmt::format("MCP error {}: {}", code, text));
  } else {
    p.outcome = m.value("result", nlohmann::json::object());
  }
  cv_.notify_all();
}

core::Result<nlohmann::json> McpConnection::request(const std::string& method, std::optional<nlohmann::json> params,
                                                    const core::CancellationToken& cancel, Deadline deadline) {
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return core::Error("connection closed", core::ErrorKind::Io);
    id = next_id_++;
    // Registered before the send, because the answer may arrive before send() returns.
    pending_[id] = pending;
  }
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) message["params"] = std::move(*params);

  bool woken = false;
  // The flag is set under mu_, so a cancel cannot slip between the waiter's check and its sleep
  // and be missed.
  auto wake = cancel.on_cancel([this, &woken] {
    std::lock_guard lock(mu_);
    woken = true;
    cv_.notify_all();
  });
  auto sent = transport_->send(message, cancel);
  std::unique_lock lock(mu_);
  auto forget = [&]() VELMOR_REQUIRES(mu_) { pending_.erase(id); };
  // A failed send matters only while no outcome exists. If one was recorded meanwhile, the code
  // below returns it.
  if (!sent.ok() && !pending->done) {
    forget();
    if (cancel.is_cancelled()) return core::cancelled_error();
    return sent.error();
  }
  auto ready = [&] { return pending->done || woken; };
  bool expired = false;
  // wait_until returns the predicate's value, so `expired` is true only if the deadline passed
  // with neither an outcome nor a cancel.
  if (deadline) expired = !cv_.wait_until(lock, *deadline, ready);
  else cv_.wait(lock, ready);
  // Checked before cancel and expiry, so an answer that arrives at the same moment as either still
  // wins.
  if (pending->done) {
    auto outcome = std::move(pending->outcome);
    forget();
    return outcome;
  }
  // The entry goes first, so a late answer is ignored, and the lock is released before the
  // notification is sent.
  forget();
  lock.unlock();
  // An initialize request is never cancelled; its connection is dropped instead.
  if (method != "initialize")
    (void)notify("notifications/cancelled",
               nlohmann::json{{"requestId", id}, {"reason", expired ? "time limit reached" : "cancelled"}});
  if (expired) return core::Error("no answer within the time limit", core::ErrorKind::Timeout);
  return core::cancelled_error();
}

// Carries no id, so no answer is expected and nothing is registered. The status covers only the
// send.
core::Status McpConnection::notify(const std::string& method, std::optional<nlohmann::json> params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) message["params"] = std::move(*params);
  return transport_->send(message, core::CancellationToken::none());
}

core::Result<InitializeAnswer> McpConnection::initialize(std::string_view client_version,
                                                         const core::CancellationToken& cancel, Deadline deadline) {
  nlohmann::json params = {{"protocolVersion", kProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", kClientName}, {"version", client_version}}}};
  // The follow-up notification is sent only after an object answer, and its failure fails the
  // whole exchange. A missing protocolVersion leaves an empty string; the version is not compared
  // with kProtocolVersion here.
  VELMOR_ASSIGN_OR_RETURN(auto result, request("initialize", std::move(params), cancel, deadline));
  if (!result.is_object()) return core::Error("the initialize answer is not an object", core::ErrorKind::Parse);
  InitializeAnswer answer;
  if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) answer.protocol_version = *v;
  if (auto v = result.find("instructions"); v != result.end() && v->is_string()) answer.instructions = v->get<std::string>();
  answer.server_info = result.value("serverInfo", nlohmann::json());
  VELMOR_TRY(notify("notifications/initialized"));
  return answer;
}

// The deadline is a point in time, so it covers all pages together, not each one. If a page fails,
// the tools gathered so far are discarded. Records without a string name are skipped.
core::Result<std::vector<nlohmann::json>> McpConnection::list_tools(const core::CancellationToken& cancel,
                                                                    Deadline deadline) {
  std::vector<nlohmann::json> tools;
  std::optional<std::string> cursor;
  for (;;) {
    std::optional<nlohmann::json> params;
    if (cursor) params = nlohmann::json{{"cursor", *cursor}};
    VELMOR_ASSIGN_OR_RETURN(auto page, request("tools/list", std::move(params), cancel, deadline));
    if (page.is_object()) {
      if (auto list = page.find("tools"); list != page.end() && list->is_array())
        for (auto& t : *list)
          if (t.is_object() && t.contains("name") && t["name"].is_string()) tools.push_back(t);
    }
    // A page that is not an object yields end() here, which stops the loop just as a missing
    // cursor does.
    auto next = page.is_object() ? page.find("nextCursor") : page.end();
    if (next == page.end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  return tools;
}

// Passes no deadline, so the wait itself ends only with an answer, a cancel or the connection
// closing.
core::Result<nlohmann::json> McpConnection::call_tool(const std::string& name,
                                                      const std::optional<nlohmann::json>& arguments,
                                                      const core::CancellationToken& cancel) {
  nlohmann::json params = {{"name", name}};
  if (arguments) params["arguments"] = *arguments;
  return request("tools/call", std::move(params), cancel);
}

}  // namespace velmor::mcp_servers::external
