// Slash commands: parsing, the listing with the trace switch, and what each
// command does to the thread.

#include "chat/threads.h"
#include "chat/user_commands.h"
#include "chat_store_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::chat {
namespace {

using K = UserCommandKind;

// The parser strips Unicode spaces as well as ASCII ones, ignores letter case and words after the
// command, and accepts a gap after the slash. /trace is stricter: its first argument picks the
// switch state, so without on or off the text is no command at all.
TEST(ParseUserCommand, ReadsKindsCaseAndSpacingAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<UserCommand> expected;
  };
  const Case cases[] = {
      {"  /HELP  ", UserCommand{K::Help}},
      {"/ help", UserCommand{K::Help}},
      {"/context extra words", UserCommand{K::Context}},
      {"/mcp", UserCommand{K::Mcp}},
      {"/Compact", UserCommand{K::Compact}},
      {"/export", UserCommand{K::Export}},
      {"\u00a0/clear\u3000", UserCommand{K::Clear}},
      {"/trace on verbose", UserCommand{K::Trace, true}},
      {"/trace\tOFF", UserCommand{K::Trace, false}},
      {"/trace", std::nullopt},
      {"/trace maybe", std::nullopt},
      {"/", std::nullopt},
      {"help", std::nullopt},
      {"/helpme", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_user_command(c.text), c.expected) << c.text;
}

class UserCommandsTest : public testing::ChatStoreTest {
 protected:
  // Records a failure without stopping the test and hands back a default result, so the caller's
  // next checks still run. The streamed error is evaluated only when the check fails, which is
  // when there is an error to read.
  CommandResult run(std::int64_t thread, const std::string& text) {
    auto r = execute_user_command(db(), thread, text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().full_message();
    return r.ok() ? *r : CommandResult{};
  }

  static std::vector<std::string> names(const std::vector<UserCommandEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.command);
    return out;
  }
};

TEST_F(UserCommandsTest, ListingOffersTheTraceCommandThatFlipsTheSwitch) {
  const auto t = add_thread("t");
  const std::vector<std::string> off = {"/context", "/mcp", "/trace on", "/compact", "/export", "/clear", "/help"};
  std::vector<std::string> on = off;
  // Slot 2 holds the trace entry, which offers the opposite of the current state. The other
  // entries and their order must not change with the switch.
  on[2] = "/trace off";
  EXPECT_EQ(names(get_available_user_commands(db(), t)), off);
  run(t, "/trace on");
  EXPECT_EQ(names(get_available_user_commands(db(), t)), on);
  // Without a thread there is no state to read, so /trace on is offered even though tracing is now
  // on for t.
  EXPECT_EQ(names(get_available_user_commands(db(), std::nullopt)), off);
  EXPECT_EQ(to_json(get_available_user_commands(db(), std::nullopt))[2].dump(),
            R"j({"command":"/trace on","description":"Activa/desactiva el trazado de llamadas a funciones (trace on/off)"})j");
}

TEST_F(UserCommandsTest, TraceReplacesTheContextAndClearSwitchesItOff) {
  const auto t = add_thread("t");
  // The extra key is planted so that the exact comparison below proves /trace on overwrites the
  // whole column; a merge would have kept "other".
  ASSERT_TRUE(db().execute("UPDATE chat_threads SET rag_context = '{\"other\":1}' WHERE id = ?", {t}).ok());
  const CommandResult r = run(t, "/trace on");
  EXPECT_EQ(to_json(r).dump(),
            "{\"command\":\"/trace on\",\"success\":true,\"message\":\"**Trazado de llamadas activado** — Ahora "
            "verás las llamadas MCP con parámetros y respuestas JSON completas.\",\"data\":{\"thread_id\":" +
                std::to_string(t) + ",\"tracing_enabled\":true}}");
  EXPECT_EQ(*db().fetch_scalar<std::string>("SELECT rag_context FROM chat_threads WHERE id = ?", {t}),
            R"({"tracing_enabled":true})");
  EXPECT_TRUE(get_thread_trace_status(db(), t));
  EXPECT_EQ(run(t, "/trace off").command, "/trace off");
  EXPECT_FALSE(get_thread_trace_status(db(), t));
  // Tracing goes back on so that /clear has something to switch off.
  run(t, "/trace on");
  add_message(t, "user", "a");
  add_message(t, "assistant", "b");
  const CommandResult cleared = run(t, "/clear");
  EXPECT_EQ(cleared.message, "Conversación limpiada exitosamente. Se eliminaron 2 mensajes.");
  EXPECT_EQ(cleared.data, (nlohmann::json{{"deleted_messages", 2}, {"thread_id", t}}));
  EXPECT_FALSE(get_thread_trace_status(db(), t));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads WHERE id = ?", {t}), 1);
  EXPECT_EQ(run(t, "/clear").data["deleted_messages"], 0);
  // This test adds no thread 999, yet switching tracing on for it counts as success, unlike
  // /export, which fails for an absent thread.
  EXPECT_TRUE(run(999, "/trace on").success);
}

TEST_F(UserCommandsTest, ContextListsMessagesCutAtTwoHundredBytes) {
  const auto t = add_thread("t");
  EXPECT_EQ(run(t, "/context").message,
            "## Contexto de la Conversacion\n### Historial de Mensajes\nNo hay mensajes en esta conversacion.\n");
  add_message(t, "user", "uno\r\ndos");
  // In UTF-8 é fills bytes 200 and 201, counting from one, so cutting at 200 would split it. The
  // cut moves back to 199, leaving 199 a's before the "...".
  add_message(t, "tool", std::string(199, 'a') + "é" + std::string(300, 'b'));  // é straddles byte 200
  const CommandResult r = run(t, "/context");
  // CRLF becomes a single line break, each content line is indented by two spaces, and the tool
  // role appears under the assistant's label.
  EXPECT_EQ(r.message,
            "## Contexto de la Conversacion\n### Historial de Mensajes\nTotal de mensajes: 2\n\n"
            "**Mensaje 1** - 👤 Usuario\n  uno\n  dos\n\n"
            "**Mensaje 2** - 🤖 Asistente\n  " +
                std::string(199, 'a') + "...\n\n");
  EXPECT_EQ(r.data, (nlohmann::json{{"message_count", 2}}));
}

TEST_F(UserCommandsTest, ExportBuildsTheDocumentInUtc) {
  const auto t = add_thread("Notas");
  add_message(t, "user", "pregunta");
  add_message(t, "assistant", "respuesta");
  const CommandResult r = run(t, "/export");
  // The stamp is compared literally, so the export must take its time from a clock held at that
  // instant, formatted in UTC.
  EXPECT_EQ(r.message,
            "# Notas\n\nExportado el: 2024-01-01 00:00:00\n\n---\n\n## Usuario\n\npregunta\n\n## Asistente\n\n"
            "respuesta\n\n");
  EXPECT_EQ(r.data, (nlohmann::json{{"message_count", 2}, {"thread_id", t}, {"title", "Notas"}}));
}

TEST_F(UserCommandsTest, FixedAnswersOfHelpMcpAndCompact) {
  const CommandResult help = run(1, "/help");
  EXPECT_TRUE(help.message.starts_with("## Comandos Disponibles\n\nEscribe estos comandos"));
  EXPECT_NE(help.message.find("- **/trace on**: Activa"), std::string::npos);
  EXPECT_EQ(help.message.find("/trace off"), std::string::npos);
  EXPECT_TRUE(help.data.is_null());
  EXPECT_TRUE(run(1, "/mcp").message.starts_with("## Servidores MCP\n\n"));
  const CommandResult compact = run(1, "/compact");
  // run() has already checked that the call returned no error: /compact is recognised, and its
  // refusal travels in the success flag.
  EXPECT_FALSE(compact.success);
  EXPECT_EQ(to_json(compact)["data"], nullptr);
}

TEST_F(UserCommandsTest, UnknownCommandsAndStoreFailuresAreReported) {
  // /trace without an argument does not parse, and the error quotes the input untrimmed, hence the
  // two spaces after the colon.
  auto unknown = execute_user_command(db(), 1, " /trace ");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full_message(), "Comando no reconocido:  /trace ");
  auto missing = execute_user_command(db(), 42, "/export");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_message(),
            "Error al ejecutar comando: no rows returned by a query that expected to return at least one row");
  const auto t = add_thread("t");
  // With the table broken, /clear has to surface the store's failure. Just the prefix is compared,
  // since the rest is the store's own wording.
  break_table("chat_messages");
  auto broken = execute_user_command(db(), t, "/clear");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().full_message().starts_with("Error al ejecutar comando: "));
}

}  // namespace
}  // namespace velmor::chat
