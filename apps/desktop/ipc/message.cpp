/*
 * Turns the text of one page message into a CommandCall for the dispatcher, or refuses it on its
 * failure id. handle_message parses the text and checks the ids before the name, so that a refusal
 * has an id to go to as early as possible. Where the parser gives no value, find_failure_id scans
 * the raw text with the skip helpers, which share one index and move it forward only. From the
 * moment a Reply owns the send function, every answer goes through it.
 */
#include "ipc/message.h"

#include "core/encoding.h"
#include "core/json.h"

#include <fmt/format.h>

namespace velmor::ipc {
namespace {

using nlohmann::json;

void skip_space(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Past the string that starts at t[i] (a quote); false when it never ends.
bool skip_string(std::string_view t, std::size_t& i) {
  // Starts behind the opening quote. A backslash also steps over the character after it, so an
  // escaped quote does not end the string.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Up to the ',' or '}' that ends the member whose value starts at t[i],
// counting brackets instead of recursing; false when the text ends first.
bool skip_value(std::string_view t, std::size_t& i) {
  // Both bracket kinds share one counter and are not matched against each other. Strings are
  // skipped whole, so a bracket or comma inside one does not count.
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      if (!skip_string(t, i)) return false;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 this bracket closes the enclosing object. The index stays on it, and the
      // caller, which expects a comma, then gives up.
      if (depth == 0) return true;
      --depth;
    } else if (c == ',' && depth == 0) {
      return true;
    }
    ++i;
  }
  return false;
}

std::optional<std::uint32_t> id_of(const json& message, const char* key) {
  auto it = message.find(key);
  // Negative, fractional and non-numeric ids count as absent. The range is checked in 64 bits,
  // before the value is narrowed.
  if (it == message.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<std::uint32_t>();
}

}  // namespace

std::optional<std::uint32_t> find_failure_id(std::string_view t) {
  std::size_t i = 0;
  skip_space(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    skip_space(t, i);
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_start = i + 1;
    if (!skip_string(t, i)) return std::nullopt;
    // skip_string leaves i one past the closing quote. In {"failure":7} key_start is 2 and i is
    // 10, which gives a length of 7. Escapes in the key are not decoded.
    const std::string_view key = t.substr(key_start, i - 1 - key_start);
    skip_space(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip_space(t, i);
    if (key == "failure") {
      std::uint64_t id = 0;
      std::size_t digits = 0;
      // The largest id, 4294967295, has 10 digits. Stopping at 11 keeps the sum far inside 64 bits
      // and still lets the range check see a number that is too long.
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 11; ++i, ++digits) id = id * 10 + (t[i] - '0');
      // A lone 0 is an id, but 07 is refused, as JSON allows no leading zero.
      if (digits == 0 || id > UINT32_MAX || (digits > 1 && t[i - digits] == '0')) return std::nullopt;
      if (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E' || (t[i] >= '0' && t[i] <= '9')))
        return std::nullopt;
      return static_cast<std::uint32_t>(id);
    }
    if (!skip_value(t, i)) return std::nullopt;
    skip_space(t, i);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

std::optional<std::string> find_command_name(std::string_view text) {
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  auto parsed = core::json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

MessageOutcome handle_message(Dispatcher& dispatcher, std::string_view text, AppHandle* app, Reply::Send send) {
  // A message that is no call: answered on the failure id when there is one.
  auto refuse = [&](std::optional<std::uint32_t> failure, std::string problem) {
    // send is moved into the Reply here, so refuse can run once at most; each use returns at once.
    MessageOutcome outcome{std::move(problem), false};
    if (failure) {
      Reply reply("", 0, *failure, std::move(send));
      reply.fail("malformed IPC message: " + outcome.problem);
      outcome.answered = true;
    }
    return outcome;
  };
  if (text.size() > kMaxMessageBytes)
    return refuse(find_failure_id(text),
                  fmt::format("{} bytes, more than the {} a message may have", text.size(), kMaxMessageBytes));
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return refuse(find_failure_id(text), "not JSON: " + parsed.error().message());
  const json& message = *parsed;
  if (!message.is_object()) return refuse(std::nullopt, "not an object");
  const auto failure = id_of(message, "failure");
  if (!failure) return refuse(std::nullopt, "no failure id");
  const auto success = id_of(message, "success");
  if (!success) return refuse(failure, "no success id");
  auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return refuse(failure, "no command name");

  CommandCall call;
  call.name = name->get<std::string>();
  call.app = app;
  call.reply = Reply(call.name, *success, *failure, std::move(send));
  // When both keys are present, bytes wins. With neither, the payload stays the empty object that
  // CommandCall starts with.
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    auto decoded = bytes->is_string() ? core::base64_decode(bytes->get<std::string>())
                                      : core::Result<std::string>(core::Error("not a string"));
    if (!decoded.ok()) {
      // The call itself was readable, so the failure goes through its own reply and the outcome
      // reports no problem.
      call.reply.fail("invalid bytes payload: " + decoded.error().full_message());
      return {};
    }
    call.payload = Bytes(decoded->begin(), decoded->end());
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    call.payload = *payload;
  }
  dispatcher.deliver(std::move(call));
  return {};
}

}  // namespace velmor::ipc
