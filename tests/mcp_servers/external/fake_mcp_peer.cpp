// A protocol peer for the client's tests, over standard input and output.
// Modes (first argument): "normal" serves the tools below over three
// tools/list pages; "silent" never answers; "exit_after_init" ends once the
// client says it is initialized; "flood" offers 10,000 tools, one with a
// 1 MB description and one with a 1 MB input schema.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

// dump() without indentation escapes newlines inside strings, so a message stays on one line. The
// flush matters because output to a pipe is buffered and the client is waiting for the answer.
void send(const json& m) { std::cout << m.dump() << "\n" << std::flush; }

// A failed tool is still an ordinary result, marked with isError, and not a protocol error. The
// flag is left out on success.
json text_result(const std::string& text, bool is_error = false) {
  json r = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

json tool(const std::string& name) {
  return {{"name", name},
          {"description", "the " + name + " tool"},
          {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

// No cursor gives the first page and "p2" the second; any other cursor gives the last, which has
// no nextCursor and so ends the paging. That makes 3 + 4 + 8 = 15 tools.
json page(const std::optional<std::string>& cursor) {
  json tools = json::array();
  json out;
  if (!cursor) {
    for (const char* n : {"a", "b", "c"}) tools.push_back(tool(n));
    // Tool "a" alone carries the optional fields, so the client meets tools with and without them.
    tools[0]["title"] = "Tool A";
    tools[0]["annotations"] = {{"readOnlyHint", true}};
    tools[0]["outputSchema"] = {{"type", "object"}};
    out["nextCursor"] = "p2";
  } else if (*cursor == "p2") {
    for (const char* n : {"echo", "args", "mixed", "env"}) tools.push_back(tool(n));
    out["nextCursor"] = "p3";
  } else {
    for (const char* n : {"empty", "fail", "ask_ping", "ask_unknown", "slow", "cancelled_seen", "exit_now"})
      tools.push_back(tool(n));
    // Has no description, unlike what tool() builds, so the client has to accept its absence.
    tools.push_back({{"name", "bare"}, {"inputSchema", {{"type", "object"}}}});
  }
  out["tools"] = tools;
  return out;
}

// One page without nextCursor: the two huge tools first, then 10,000 small ones, 10,002 in all.
json flood_page() {
  json tools = json::array();
  json huge_description = tool("long");
  huge_description["description"] = std::string(1 << 20, 'd');
  tools.push_back(huge_description);
  json huge_schema = tool("wide");
  huge_schema["inputSchema"]["properties"]["x"] = {{"description", std::string(1 << 20, 's')}};
  tools.push_back(huge_schema);
  for (int i = 0; i < 10000; ++i) tools.push_back(tool("t" + std::to_string(i)));
  return {{"tools", tools}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "normal";
  bool cancelled_seen = false;
  json waiting_call;  // the tools/call whose answer waits for our own request
  // Ends when the client closes our standard input, and the peer then exits with 0.
  for (std::string line; std::getline(std::cin, line);) {
    // Lines are still read, so the client's writes do not block on a full pipe.
    if (mode == "silent") continue;
    // With exceptions turned off, bad JSON yields a discarded value, which the object check below
    // skips.
    json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string method = m.value("method", "");
    // A message without a method is a response, not a request.
    if (method.empty()) {
      // An answer to one of our requests.
      if (!waiting_call.is_null() && m.value("id", "") == "srv-1") {
        // Passes on what the client answered: an error code as text, such as "-32601", or the
        // result as JSON, such as "{}".
        const std::string text = m.contains("error") ? std::to_string(m["error"].value("code", 0)) : m["result"].dump();
        send({{"jsonrpc", "2.0"}, {"id", waiting_call}, {"result", text_result(text)}});
        waiting_call = nullptr;
      }
      continue;
    }
    if (method == "notifications/initialized") {
      if (mode == "exit_after_init") return 0;
      // Sent right after the handshake, so the client has to cope with a list change that early.
      send({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
      continue;
    }
    if (method == "notifications/cancelled") {
      cancelled_seen = true;
      continue;
    }
    // Other notifications carry no id and must not be answered.
    if (!m.contains("id")) continue;
    const json id = m["id"];
    const json params = m.value("params", json::object());
    if (method == "initialize") {
      // Returns the client's own protocol version, so the negotiation succeeds whichever one it
      // offers.
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"result",
             {{"protocolVersion", params.value("protocolVersion", "")},
              {"capabilities", {{"tools", {{"listChanged", true}}}}},
              {"serverInfo", {{"name", "fake-peer"}, {"version", "1.0"}}},
              {"instructions", "Use the peer kindly."}}}});
    } else if (method == "tools/list") {
      std::optional<std::string> cursor;
      if (params.contains("cursor")) cursor = params["cursor"].get<std::string>();
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", mode == "flood" ? flood_page() : page(cursor)}});
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      json result;
      if (name == "echo") {
        result = text_result("Echo: " + params["arguments"].value("message", ""));
      } else if (name == "args") {
        // Tells an omitted "arguments" apart from an empty object, which would come back as "{}".
        result = text_result(params.contains("arguments") ? params["arguments"].dump() : "none");
      } else if (name == "mixed") {
        result = {{"content", json::array({{{"type", "text"}, {"text", "a"}},
                                           {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                           {{"type", "text"}, {"text", "b"}}})}};
      } else if (name == "empty") {
        result = {{"content", json::array({{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}})}};
      } else if (name == "env") {
        const char* v = std::getenv("PEER_VAR");
        result = text_result(v ? v : "unset");
      } else if (name == "fail") {
        result = text_result("bad input", true);
      } else if (name == "ask_ping" || name == "ask_unknown") {
        // The call's id is kept and its answer held back until the client replies to "srv-1"; the
        // loop goes on reading meanwhile.
        waiting_call = id;
        send({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", name == "ask_ping" ? "ping" : "sampling/createMessage"}});
        continue;
      } else if (name == "slow") {
        continue;  // never answered
      } else if (name == "cancelled_seen") {
        result = text_result(cancelled_seen ? "true" : "false");
      } else if (name == "exit_now") {
        // Exits with the call unanswered, so the client sees the stream close in the middle of a
        // call.
        return 0;
      } else {
        // Listed tools without a branch above, such as "a" and "bare", end here as well.
        send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}});
        continue;
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    } else {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
