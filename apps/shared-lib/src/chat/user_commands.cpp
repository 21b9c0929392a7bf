/*
 * Turns a typed slash command into a result the conversation view can show. Text is parsed into a
 * kind, plus an on/off flag for trace, and one switch over that kind does the work against the
 * store and fills in Markdown and optional JSON data. A store failure leaves that switch early as
 * an error, which the text entry point logs and prefixes before handing it on. One fixed table
 * drives both the list of commands on offer and the help text. The thread's rag_context column is
 * shared state: the trace command writes it and the clear command empties it.
 */
#include "chat/user_commands.h"

#include "chat/threads.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "store/rows/chat_rows.h"

#include <fmt/format.h>

#include <array>

namespace velmor::chat {
namespace {

// Two log modules: the text entry point logs under "chat", while the steps of a single command log
// under "user_commands".
constexpr std::string_view kChatModule = "chat";
constexpr std::string_view kCommandsModule = "user_commands";
constexpr std::string_view kTracePrefix = "/trace ";

// The listing order of every table of commands.
constexpr std::array<UserCommand, 8> kAllCommands = {{
    {UserCommandKind::Context},
    {UserCommandKind::Mcp},
    {UserCommandKind::Trace, true},
    {UserCommandKind::Trace, false},
    {UserCommandKind::Compact},
    {UserCommandKind::Export},
    {UserCommandKind::Clear},
    {UserCommandKind::Help},
}};

// Copies the words into owned strings. The parser passes in a temporary lower-cased string, so
// views into it would dangle once that statement ends.
std::vector<std::string> split_whitespace(std::string_view text) {
  const std::vector<std::string_view> words = core::split_whitespace(text);
  return {words.begin(), words.end()};
}

// Unicode lower case is not needed: every command word is ASCII, and a word
// with other letters is unknown whatever its case.
std::string lower(std::string_view text) { return core::to_ascii_lower(text); }

// Builds the Markdown for /context: a heading, the message count, then each message as a numbered
// entry with its text indented by two spaces. An empty thread gets the heading and a single line
// saying there are no messages.
std::string context_message(const std::vector<store::ChatMessage>& messages) {
  std::string out = "## Contexto de la Conversacion\n### Historial de Mensajes\n";
  if (messages.empty()) return out + "No hay mensajes en esta conversacion.\n";
  out += fmt::format("Total de mensajes: {}\n\n", messages.size());
  std::size_t i = 0;
  for (const store::ChatMessage& message : messages) {
    // Anything other than "user" is labelled as the assistant, whatever role the row holds.
    const bool user = message.role == "user";
    out += fmt::format("**Mensaje {}** - {} {}\n", ++i, user ? "👤" : "🤖", user ? "Usuario" : "Asistente");
    std::string content = message.content;
    // size() counts bytes, so accented text or emoji reach the limit before 200 visible
    // characters. A content of exactly 200 bytes is kept whole and gets no "...".
    if (content.size() > 200) content = std::string(core::safe_truncate(content, 200)) + "...";
    std::string lines;
    std::size_t start = 0;
    bool first = true;
    // Walks the content line by line to indent each one. Empty content skips the loop and would
    // leave just the blank lines that end the entry.
    while (!content.empty()) {
      const std::size_t end = content.find('\n', start);
      std::string_view line = std::string_view(content).substr(start, end == std::string::npos ? std::string::npos
                                                                                              : end - start);
      // Text with CRLF line ends is split at the '\n', which leaves the '\r' on the line; it is
      // dropped so that it doesn't land in the Markdown.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!first) lines += "\n";
      first = false;
      lines += "  ";
      lines += line;
      // A final newline doesn't open another line. For "a\nb\n" (4 bytes) the second newline is at
      // 3, and 3 + 1 equals the size, so the loop ends with two lines; without this test a third
      // line holding only the indent would follow.
      if (end == std::string::npos || end + 1 == content.size()) break;
      start = end + 1;
    }
    out += lines + "\n\n";
  }
  return out;
}

}  // namespace

// Gives the canonical spelling, which is what results and listings carry instead of the typed
// text. The flag matters for Trace alone.
std::string_view command_text(const UserCommand& command) {
  switch (command.kind) {
    case UserCommandKind::Context: return "/context";
    case UserCommandKind::Mcp: return "/mcp";
    case UserCommandKind::Trace: return command.trace_on ? "/trace on" : "/trace off";
    case UserCommandKind::Compact: return "/compact";
    case UserCommandKind::Export: return "/export";
    case UserCommandKind::Clear: return "/clear";
    case UserCommandKind::Help: return "/help";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a newly added kind that lacks a case.
  return "";
}

// Takes the kind without the flag, so "/trace on" and "/trace off" share one description.
std::string_view command_description(UserCommandKind kind) {
  switch (kind) {
    case UserCommandKind::Context: return "Muestra el contexto RAG actual tal como se enviará al LLM";
    case UserCommandKind::Mcp: return "Muestra los servidores MCP activos y herramientas disponibles";
    case UserCommandKind::Trace: return "Activa/desactiva el trazado de llamadas a funciones (trace on/off)";
    case UserCommandKind::Compact: return "Compacta/resume la conversación usando gestión de contexto";
    case UserCommandKind::Export: return "Exporta la conversación a un archivo";
    case UserCommandKind::Clear: return "Elimina toda la conversación y comienza un nuevo chat";
    case UserCommandKind::Help: return "Muestra todos los comandos disponibles";
  }
  return "";
}

std::optional<UserCommand> parse_user_command(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (!trimmed.starts_with('/')) return std::nullopt;
  // Only the slash is cut before splitting, so white space after it does no harm: "/ Context"
  // yields the single word "context" and is accepted. "/" alone yields no words and is rejected
  // below.
  const std::vector<std::string> words = split_whitespace(lower(trimmed.substr(1)));
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  if (first == "context") return UserCommand{UserCommandKind::Context};
  if (first == "mcp") return UserCommand{UserCommandKind::Mcp};
  if (first == "compact") return UserCommand{UserCommandKind::Compact};
  if (first == "export") return UserCommand{UserCommandKind::Export};
  if (first == "clear") return UserCommand{UserCommandKind::Clear};
  if (first == "help") return UserCommand{UserCommandKind::Help};
  // The size test must come before words[1] is read. "/trace" alone or "/trace maybe" falls
  // through to nullopt, while "/TRACE On now" gives Trace with the flag set.
  if (first == "trace" && words.size() >= 2) {
    if (words[1] == "on") return UserCommand{UserCommandKind::Trace, true};
    if (words[1] == "off") return UserCommand{UserCommandKind::Trace, false};
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const CommandResult& result) {
  nlohmann::ordered_json out;
  out["command"] = result.command;
  out["success"] = result.success;
  out["message"] = result.message;
  // nlohmann::json keeps its keys sorted, so data is written in byte order.
  out["data"] = nlohmann::ordered_json(result.data);
  return out;
}

std::vector<UserCommandEntry> get_available_user_commands(const store::Executor& db,
                                                          std::optional<std::int64_t> thread_id) {
  // Without a thread the store isn't asked and tracing counts as off, so "/trace on" is the entry
  // offered.
  const bool tracing = thread_id && get_thread_trace_status(db, *thread_id);
  std::vector<UserCommandEntry> out;
  for (const UserCommand& command : kAllCommands) {
    // Skips the trace entry that would change nothing. With tracing on, the entry whose flag is
    // true is dropped and "/trace off" remains, so 7 of the 8 table rows are listed.
    if (command.kind == UserCommandKind::Trace && command.trace_on == tracing) continue;
    out.push_back({std::string(command_text(command)), std::string(command_description(command.kind))});
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<UserCommandEntry>& entries) {
  // Created as an array explicitly, so an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const UserCommandEntry& e : entries) out.push_back({{"command", e.command}, {"description", e.description}});
  return out;
}

core::Result<CommandResult> execute_prompt_command(const UserCommand& command, std::int64_t thread_id,
                                                   const store::Store& store) {
  logger::info(kCommandsModule, fmt::format("Executing command: {}", command_text(command)));
  CommandResult result;
  result.command = std::string(command_text(command));
  // Tells whether the command did its job, not whether the store worked: a failed store call
  // returns an error from inside the switch, and this result is then discarded.
  result.success = true;
  switch (command.kind) {
    case UserCommandKind::Context: {
      logger::debug(kCommandsModule, fmt::format("Getting full conversation context for thread {}", thread_id));
      VELMOR_ASSIGN_OR_RETURN(std::vector<store::ChatMessage> messages, get_thread_messages(store, thread_id));
      result.message = context_message(messages);
      // Counts the messages of the thread, including those whose text was shortened in the
      // Markdown.
      result.data = {{"message_count", messages.size()}};
      break;
    }
    case UserCommandKind::Mcp:
      logger::debug(kCommandsModule, "Getting MCP servers info");
      result.message =
          "## Servidores MCP\n\nUsa el chat principal para interactuar con las herramientas MCP. Las herramientas "
          "disponibles dependen de las integraciones habilitadas (archivos, calendario, email, Teams, OneNote, web).";
      break;
    case UserCommandKind::Trace: {
      logger::debug(kCommandsModule, fmt::format("Setting trace to {} for thread {}", command.trace_on, thread_id));
      const nlohmann::json context = {{"tracing_enabled", command.trace_on}};
      // Replaces the whole column, so after "/trace on" rag_context holds exactly
      // {"tracing_enabled":true} and whatever was there before is gone.
      VELMOR_TRY(store.execute("UPDATE chat_threads SET rag_context = ? WHERE id = ?", {context.dump(), thread_id}));
      result.message = command.trace_on
                           ? "**Trazado de llamadas activado** — Ahora verás las llamadas MCP con parámetros y "
                             "respuestas JSON completas."
                           : "**Trazado de llamadas desactivado** — Las llamadas a funciones ya no se mostrarán.";
      result.data = {{"thread_id", thread_id}, {"tracing_enabled", command.trace_on}};
      break;
    }
    case UserCommandKind::Compact:
      logger::debug(kCommandsModule, fmt::format("Compacting conversation for thread {}", thread_id));
      result.success = false;
      result.message =
          "El comando /compact aún no está implementado. Próximamente podrás compactar y resumir conversaciones "
          "largas.";
      break;
    case UserCommandKind::Export: {
      logger::debug(kCommandsModule, fmt::format("Exporting conversation for thread {}", thread_id));
      // The thread is read before its messages because the title heads the document; an error in
      // either read ends the command with no partial export.
      VELMOR_ASSIGN_OR_RETURN(store::ChatThread thread, store.fetch_one<store::ChatThread>(
                                                            "SELECT * FROM chat_threads WHERE id = ?", {thread_id}));
      VELMOR_ASSIGN_OR_RETURN(std::vector<store::ChatMessage> messages, get_thread_messages(store, thread_id));
      std::string doc = fmt::format("# {}\n\n", thread.title);
      // The time comes from the clock set in the store's pool options, so a replaced clock also
      // governs the export, and it is written in UTC.
      doc += fmt::format("Exportado el: {}\n\n",
                         core::format_utc(core::Instant(store.pool().options().clock->system_now()),
                                          "%Y-%m-%d %H:%M:%S"));
      doc += "---\n\n";
      // Unlike /context, the export writes each message in full and leaves its line breaks as they
      // are.
      for (const store::ChatMessage& message : messages)
        doc += fmt::format("## {}\n\n{}\n\n", message.role == "user" ? "Usuario" : "Asistente", message.content);
      result.message = std::move(doc);
      result.data = {{"message_count", messages.size()}, {"thread_id", thread_id}, {"title", thread.title}};
      break;
    }
    case UserCommandKind::Clear: {
      logger::debug(kCommandsModule, fmt::format("Clearing conversation for thread {}", thread_id));
      // The number of rows removed is kept because both the message and the data report it.
      VELMOR_ASSIGN_OR_RETURN(store::ExecResult deleted,
                              store.execute("DELETE FROM chat_messages WHERE thread_id = ?", {thread_id}));
      // The thread row itself stays. Setting the column to NULL also removes the tracing_enabled
      // value that the trace command stored there.
      VELMOR_TRY(store.execute("UPDATE chat_threads SET rag_context = NULL WHERE id = ?", {thread_id}));
      result.message =
          fmt::format("Conversación limpiada exitosamente. Se eliminaron {} mensajes.", deleted.rows_affected);
      result.data = {{"deleted_messages", deleted.rows_affected}, {"thread_id", thread_id}};
      break;
    }
    case UserCommandKind::Help: {
      logger::debug(kCommandsModule, "Showing command help");
      std::string text =
          "## Comandos Disponibles\n\nEscribe estos comandos en el campo de entrada para ejecutar acciones "
          "especiales:\n\n";
      for (const UserCommand& listed : kAllCommands) {
        // Lists trace once: the "/trace on" row stands for both, since the shared description
        // already mentions on and off.
        if (listed.kind == UserCommandKind::Trace && !listed.trace_on) continue;
        text += fmt::format("- **{}**: {}\n", command_text(listed), command_description(listed.kind));
      }
      text += "\n**Nota**: Los comandos no se guardan en el historial de la base de datos, solo aparecen en la "
              "interfaz.";
      result.message = std::move(text);
      break;
    }
  }
  return result;
}

core::Result<CommandResult> execute_user_command(const store::Store& store, std::int64_t thread_id,
                                                 std::string_view text) {
  logger::info(kChatModule, fmt::format("Executing user command: {}", text));
  const std::optional<UserCommand> command = parse_user_command(text);
  // Unknown text is marked InvalidInput, which lets a caller tell a typing mistake from a command
  // that failed while running. Nothing in the store has been touched at this point.
  if (!command) return core::Error(fmt::format("Comando no reconocido: {}", text), core::ErrorKind::InvalidInput);
  auto result = execute_prompt_command(*command, thread_id, store);
  if (!result.ok()) {
    // The log gets the full error message, while the caller gets the same error with a Spanish
    // prefix added.
    const std::string cause = result.error().full_message();
    logger::error(kChatModule, fmt::format("Command execution failed: {}", cause));
    return result.error().prefixed("Error al ejecutar comando");
  }
  // Logs the canonical command, so " /TRACE on x" typed by the user appears here as "/trace on".
  logger::info(kChatModule, fmt::format("Command '{}' executed successfully", result->command));
  return result;
}

}  // namespace velmor::chat
