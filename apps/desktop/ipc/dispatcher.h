#pragma once
// The IPC command dispatcher: one CommandCall per call of the page, a
// registry of commands declared with their parameters, and invoke_handler,
// which reads the arguments in declared order, runs the body inline or as a
// task and answers exactly once.
//
//   registry.add("read_recent_logs", CommandMode::Inline,
//                [](std::optional<std::uint64_t> lines) -> CommandResult { ... },
//                Arg<std::optional<std::uint64_t>>{"lines"});
//
// Parameters: Arg<T>{"key"} reads a JSON argument (T: std::string, bool,
// std::int64_t "int", std::int32_t "i32", std::uint32_t "u32", std::uint64_t
// "uint", std::vector<std::string>, std::vector<std::uint8_t>, nlohmann::json
// or a record with a json_table, each optionally std::optional); State<T>{"key"}
// hands the managed state of type T as std::shared_ptr<T> (T names itself
// with `static constexpr std::string_view kStateName`); AppParam{} hands the
// application as AppHandle&.

#include "core/json_record.h"
#include "core/result.h"
#include "ipc/app_handle.h"
#include "ipc/command_table.h"
#include "ipc/managed_states.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::core {
class TaskPool;
}

namespace velmor::ipc {

using Bytes = std::vector<std::uint8_t>;
// A JSON value (normally an object of arguments) or a raw byte body.
using Payload = std::variant<nlohmann::json, Bytes>;

// A command's outcome: the answer's value, or the failure text.
using CommandResult = core::Result<nlohmann::ordered_json>;

// The outcome of a command that answers nothing: null, or the failure.
inline CommandResult null_or_error(const core::Status& status) {
  if (!status.ok()) return status.error();
  return nlohmann::ordered_json(nullptr);
}

// The way back to the caller. Carries the two reply ids of the call and
// settles it exactly once: later answers are ignored, and a reply dropped
// without an answer fails the call, so no caller waits forever.
class Reply {
 public:
  // `send` receives the id to settle (success or failure id) and the value.
  using Send = std::function<void(std::uint32_t id, nlohmann::ordered_json value)>;

  Reply() = default;
  Reply(std::string command, std::uint32_t success_id, std::uint32_t failure_id, Send send);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void succeed(nlohmann::ordered_json value);
  void fail(std::string text);
  bool answered() const { return !send_; }

  std::uint32_t success_id() const { return success_id_; }
  std::uint32_t failure_id() const { return failure_id_; }

 private:
  void finish(std::uint32_t id, nlohmann::ordered_json value);

  std::string command_;
  std::uint32_t success_id_ = 0;
  std::uint32_t failure_id_ = 0;
  Send send_;
};

struct CommandCall {
  std::string name;  // matched exactly, byte for byte
  Payload payload = nlohmann::json::object();
  AppHandle* app = nullptr;  // the application, reached through the calling web view
  Reply reply;
};

// ---- parameters ------------------------------------------------------------

template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
struct State {
  std::string_view key;
};
struct AppParam {};

struct ParamInfo {
  std::string key;   // empty for AppParam
  std::string type;  // the table's notation: "str?", "AppState"; "" for AppParam
};

// What a parameter read needs of the call.
struct ReadContext {
  std::string_view command;
  const Payload& payload;
  ManagedStates& states;
  AppHandle* app;
};

// The texts of argument failures, exactly as the caller sees them.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string unnamed_argument_text(std::string_view command);
std::string state_not_managed_text(std::string_view key, std::string_view command);
// Echoes at most kMaxEchoedNameBytes of the name (then "…").
inline constexpr std::size_t kMaxEchoedNameBytes = 128;
std::string not_found_text(std::string_view command);

namespace detail {

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

template <class X>
std::string value_type_text() {
  if constexpr (is_optional<X>::value) return value_type_text<typename X::value_type>() + "?";
  else if constexpr (std::is_same_v<X, std::string>) return "str";
  else if constexpr (std::is_same_v<X, bool>) return "bool";
  else if constexpr (std::is_same_v<X, std::int64_t>) return "int";
  else if constexpr (std::is_same_v<X, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<X, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<X, std::uint64_t>) return "uint";
  else if constexpr (std::is_same_v<X, std::vector<std::string>>) return "[str]";
  else if constexpr (std::is_same_v<X, Bytes>) return "[byte]";
  else return "obj";
}

// The JSON value under `key`, or null for an absent optional (absent or
// JSON null). Failures come back as the complete text for the caller.
core::Result<const nlohmann::json*> find_argument(const ReadContext& cx, std::string_view key, bool optional);
core::Error argument_error(const ReadContext& cx, std::string_view key, const core::Error& conversion);

template <class P>
struct Param;

template <class T>
struct Param<Arg<T>> {
  using Value = T;
  static ParamInfo info(const Arg<T>& p) { return {std::string(p.key), value_type_text<T>()}; }
  static core::Result<T> read(const Arg<T>& p, const ReadContext& cx) {
    constexpr bool optional = is_optional<T>::value;
    auto found = find_argument(cx, p.key, optional);
    if (!found.ok()) return std::move(found).error();
    if (*found == nullptr) return T{};
    if constexpr (optional) {
      auto value = core::json::from_value<typename T::value_type>(**found);
      if (!value.ok()) return argument_error(cx, p.key, value.error());
      return T(std::move(value).value());
    } else {
      auto value = core::json::from_value<T>(**found);
      if (!value.ok()) return argument_error(cx, p.key, value.error());
      return std::move(value).value();
    }
  }
};

template <class T>
struct Param<State<T>> {
  using Value = std::shared_ptr<T>;
  static ParamInfo info(const State<T>& p) { return {std::string(p.key), std::string(T::kStateName)}; }
  static core::Result<Value> read(const State<T>& p, const ReadContext& cx) {
    if (auto state = cx.states.get<T>()) return state;
    return core::Error(state_not_managed_text(p.key, cx.command));
  }
};

template <>
struct Param<AppParam> {
  using Value = AppHandle*;
  static ParamInfo info(const AppParam&) { return {}; }
  // A call that reached no application (no web view behind it) is refused
  // rather than handing the body a null reference.
  static core::Result<Value> read(const AppParam&, const ReadContext& cx) {
    if (cx.app == nullptr) return core::Error("command " + std::string(cx.command) + " needs the application");
    return cx.app;
  }
};

// Hands a value to the body: states and the application by reference-like
// handles, everything else by value.
template <class V>
decltype(auto) pass(V& v) {
  if constexpr (std::is_same_v<V, AppHandle*>) return *v;
  else return std::move(v);
}

}  // namespace detail

// ---- registry and dispatcher ----------------------------------------------

struct CommandEntry {
  std::string name;
  CommandMode mode;
  // A task that lasts as long as a conversation (a streamed answer): it runs
  // on a thread of its own rather than holding one of the capped blocking
  // pool, so it never starves the other commands, nor they it.
  bool own_thread = false;
  std::vector<ParamInfo> params;
  // Reads the parameters, runs the body and answers through call.reply.
  std::function<void(CommandCall&, ManagedStates&)> run;
};

class CommandRegistry {
 public:
  // Adds a command; commands are compared in the order they are added.
  template <class F, class... P>
  void add(std::string name, CommandMode mode, F body, P... params) {
    CommandEntry entry;
    entry.name = std::move(name);
    entry.mode = mode;
    entry.params = {detail::Param<P>::info(params)...};
    std::erase_if(entry.params, [](const ParamInfo& i) { return i.key.empty() && i.type.empty(); });
    entry.run = [body = std::move(body), params = std::make_tuple(params...)](CommandCall& call,
                                                                              ManagedStates& states) {
      ReadContext cx{call.name, call.payload, states, call.app};
      std::tuple<std::optional<typename detail::Param<P>::Value>...> values;
      std::string failure;
      const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
          using Desc = std::tuple_element_t<I, std::tuple<P...>>;
          auto r = detail::Param<Desc>::read(std::get<I>(params), cx);
          if (!r.ok()) {
            failure = r.error().message();
            return false;
          }
          std::get<I>(values).emplace(std::move(r).value());
          return true;
        }() && ...);
      }(std::index_sequence_for<P...>{});
      if (!ok) {
        call.reply.fail(std::move(failure));
        return;
      }
      CommandResult result = std::apply(
          [&](auto&... v) -> CommandResult { return body(detail::pass(*v)...); }, values);
      if (result.ok()) call.reply.succeed(std::move(result).value());
      else call.reply.fail(result.error().full_message());
    };
    commands_.push_back(std::move(entry));
  }

  // Runs the task command `name` (already added) on a thread of its own.
  void run_on_own_thread(std::string_view name);

  const std::deque<CommandEntry>& commands() const { return commands_; }
  // Length first, then bytes; null when no command has the name.
  const CommandEntry* find(std::string_view name) const;

 private:
  std::deque<CommandEntry> commands_;  // stable addresses: tasks keep pointers
};

class Dispatcher {
 public:
  // The registry, the states and the pool must outlive the dispatcher and
  // every task it starts.
  Dispatcher(const CommandRegistry& registry, ManagedStates& states, core::TaskPool& pool)
      : registry_(registry), states_(states), pool_(pool) {}

  // True when the name matched: the call is then answered, before returning
  // for an inline command, later for a task. False when no command has the
  // name: the call is left untouched for the shell to reject.
  bool invoke_handler(CommandCall&& call);

  // invoke_handler, and "Command {} not found" for an unknown name.
  void deliver(CommandCall call);

 private:
  const CommandRegistry& registry_;
  ManagedStates& states_;
  core::TaskPool& pool_;
};

}  // namespace velmor::ipc
