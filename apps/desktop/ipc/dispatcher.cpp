/*
 * Takes a named call, finds its registry entry and runs the body either in place or on the task
 * pool. Arguments are looked up in the JSON payload, and lookup or conversion errors are worded
 * with the key and command. The outcome travels back through Reply, a move-only holder of the send
 * callback that fires at most once. A reply dropped while still holding its callback sends a
 * failure, so a body that forgets to answer does not leave the caller waiting.
 */
#include "ipc/dispatcher.h"

#include "core/log_hook.h"
#include "core/task_pool.h"
#include "core/text.h"

#include <fmt/format.h>

#include <exception>

namespace velmor::ipc {

// ---- Reply -----------------------------------------------------------------

Reply::Reply(std::string command, std::uint32_t success_id, std::uint32_t failure_id, Send send)
    : command_(std::move(command)), success_id_(success_id), failure_id_(failure_id), send_(std::move(send)) {}

// The source's callback is nulled explicitly, since its destructor would otherwise report a
// failure for a call that now belongs to the new object.
Reply::Reply(Reply&& other) noexcept
    : command_(std::move(other.command_)),
      success_id_(other.success_id_),
      failure_id_(other.failure_id_),
      send_(std::exchange(other.send_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held so far must be answered before its callback and ids are overwritten;
    // afterwards nothing could reach it.
    if (send_) fail(fmt::format("command {} ended without an answer", command_));
    command_ = std::move(other.command_);
    success_id_ = other.success_id_;
    failure_id_ = other.failure_id_;
    send_ = std::exchange(other.send_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (send_) fail(fmt::format("command {} ended without an answer", command_));
}

void Reply::succeed(nlohmann::ordered_json value) { finish(success_id_, std::move(value)); }

void Reply::fail(std::string text) { finish(failure_id_, nlohmann::ordered_json(std::move(text))); }

void Reply::finish(std::uint32_t id, nlohmann::ordered_json value) {
  // Emptying send_ before sending makes the first answer final: a later succeed, fail or
  // destructor finds nothing to call, even when the send throws.
  Send send = std::exchange(send_, nullptr);
  if (!send) return;
  try {
    send(id, std::move(value));
  } catch (...) {
    // The way back is gone (the page closed); nothing is left to tell.
  }
}

// ---- texts -------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string unnamed_argument_text(std::string_view command) {
  return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  // The developer's text goes to the log; the window gets a reason a user can act on.
  core::log_error("ipc", fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                                     "before using this command",
                                     key, command));
  return fmt::format("Velmor no terminó de iniciarse y no puede atender esta petición ({}). Cierra y vuelve a abrir "
                     "la aplicación; si se repite, revisa el registro.",
                     command);
}

std::string not_found_text(std::string_view command) {
  // The name comes from the page unchecked; the answer echoes only its start.
  const std::string_view shown = core::safe_truncate(command, kMaxEchoedNameBytes);
  return fmt::format("Command {}{} not found", shown, shown.size() < command.size() ? "…" : "");
}

// ---- argument lookup ---------------------------------------------------------

namespace detail {

// Yields an error, a null pointer for an optional argument that is absent or JSON null, or a
// pointer into cx.payload, valid only as long as that payload. A required argument that is null
// comes back as a pointer to the null value, leaving the verdict to the conversion. A bytes
// payload is an error even for optional arguments.
core::Result<const nlohmann::json*> find_argument(const ReadContext& cx, std::string_view key, bool optional) {
  if (key.empty()) return core::Error(invalid_args_text(key, cx.command, unnamed_argument_text(cx.command)));
  const auto* json = std::get_if<nlohmann::json>(&cx.payload);
  if (json == nullptr) return core::Error(invalid_args_text(key, cx.command, bytes_payload_text(cx.command, key)));
  const nlohmann::json* value = nullptr;
  // Any other JSON value, such as an array, counts as having no keys, so optional arguments are
  // simply absent.
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) value = &*it;
  }
  if (value == nullptr) {
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    return core::Error(invalid_args_text(key, cx.command, missing_key_text(cx.command, key)));
  }
  if (optional && value->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return value;
}

core::Error argument_error(const ReadContext& cx, std::string_view key, const core::Error& conversion) {
  return conversion.reworded(invalid_args_text(key, cx.command, conversion.full_message()))
      .with_kind(core::ErrorKind::InvalidInput);
}

}  // namespace detail

// ---- dispatch ------------------------------------------------------------------

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  for (const CommandEntry& entry : commands_)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

void CommandRegistry::run_on_own_thread(std::string_view name) {
  // Inline entries and unknown names are passed over silently.
  for (CommandEntry& entry : commands_)
    if (entry.name == name && entry.mode == CommandMode::Task) entry.own_thread = true;
}

namespace {

// The boundary of every body: whatever escapes it becomes the call's answer.
void run_guarded(const CommandEntry& entry, CommandCall& call, ManagedStates& states) {
  try {
    entry.run(call, states);
  } catch (const std::exception& e) {
    // If the body had already answered before throwing, this failure is dropped by Reply::finish.
    call.reply.fail(fmt::format("command {} failed unexpectedly: {}", entry.name, e.what()));
  } catch (...) {
    call.reply.fail(fmt::format("command {} failed unexpectedly", entry.name));
  }
}

}  // namespace

// Returns false only for an unknown name, and then leaves call unmoved so the caller can still
// answer it.
bool Dispatcher::invoke_handler(CommandCall&& call) {
  const CommandEntry* entry = registry_.find(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Inline) {
    // Owning the call locally destroys its reply before this returns, so an unanswered one fails
    // here unless the body moved it elsewhere.
    CommandCall owned = std::move(call);
    run_guarded(*entry, owned, states_);
    return true;
  }
  // Detached: nothing waits for the task or cancels it from here. Blocking
  // pool, because bodies wait on the network, the database or child processes.
  auto task = [entry, &states = states_, owned = std::move(call)]() mutable { run_guarded(*entry, owned, states); };
  if (entry->own_thread)
    pool_.spawn_dedicated(std::move(task)).detach();
  else
    pool_.spawn_blocking(std::move(task)).detach();
  return true;
}

void Dispatcher::deliver(CommandCall call) {
  if (invoke_handler(std::move(call))) return;
  // Using call after std::move is sound here: the cast moves nothing itself, and a false result
  // means the handler took nothing.
  call.reply.fail(not_found_text(call.name));
}

}  // namespace velmor::ipc
