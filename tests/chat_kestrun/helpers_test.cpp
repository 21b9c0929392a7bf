// The turn's small pieces: settings, prompt assembly, parts, meta-tools,
// error texts and attachments.
#include "chat_kestrun/attachments.h"
#include "chat_kestrun/chat_config.h"
#include "chat_kestrun/fakes.h"
#include "chat_kestrun/llm_adapter.h"
#include "chat_kestrun/run_errors.h"
#include "chat_kestrun/search_skills.h"
#include "chat_kestrun/search_tools.h"
#include "chat_kestrun/system_prompt.h"
#include "chat_kestrun/tool_bridge.h"
#include "chat_kestrun/ui_parts.h"
#include "llm_client/http_errors.h"
#include "store/rows/chat_rows.h"

#include "llm_client/http_stream.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmor::chat_kestrun {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// Settings of the wrong type fall back to the default, while numbers out of range are pulled to
// the nearest bound. Each row builds a fresh config, so a value cannot leak from one row into the
// next.
TEST(GenerationConfig, Table) {
  struct Case {
    const char* settings;
    std::optional<std::uint32_t> model_window;
    float temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<std::uint32_t> context_window;
  };
  // Temperature is held within 0 to 2, so 3 becomes 2 and -1 becomes 0, while the string "0.2" is
  // ignored and leaves 0.7. A negative or fractional `max_tokens` is dropped. `top_k` keeps its
  // low 32 bits: 4294967299 - 4294967296 = 3. A `context_window` in the settings wins over the
  // model's own, 8000 against 128000.
  const Case cases[] = {
      {"null", std::nullopt, 0.7f, {}, {}, {}, {}},
      {R"({"temperature": 3})", std::nullopt, 2.0f, {}, {}, {}, {}},
      {R"({"temperature": -1})", std::nullopt, 0.0f, {}, {}, {}, {}},
      {R"({"temperature": "0.2"})", std::nullopt, 0.7f, {}, {}, {}, {}},
      {R"({"top_p": 1.5, "max_tokens": -5})", std::nullopt, 0.7f, {}, 1.0f, {}, {}},
      {R"({"max_tokens": 1.5, "top_k": 4294967299})", std::nullopt, 0.7f, {}, {}, 3u, {}},
      {R"({"max_tokens": 800})", 128000u, 0.7f, 800u, {}, {}, 128000u},
      {R"({"context_window": 8000})", 128000u, 0.7f, {}, {}, {}, 8000u},
  };
  for (const auto& c : cases) {
    const json settings = json::parse(c.settings);
    const ChatConfig out = apply_generation_config(ChatConfig::new_config(), &settings, c.model_window);
    EXPECT_EQ(out.temperature, c.temperature) << c.settings;
    EXPECT_EQ(out.max_tokens, c.max_tokens) << c.settings;
    EXPECT_EQ(out.top_p, c.top_p) << c.settings;
    EXPECT_EQ(out.top_k, c.top_k) << c.settings;
    EXPECT_EQ(out.context_window, c.context_window) << c.settings;
  }
  // The penalty has an upper bound of 2 as well, so 2.5 is cut to 2.0.
  const json penalty = {{"repeat_penalty", 2.5}, {"reasoning_effort", "low"}};
  const ChatConfig out = apply_generation_config(ChatConfig::new_config(), &penalty, std::nullopt);
  EXPECT_EQ(out.repeat_penalty, 2.0f);
  EXPECT_EQ(out.reasoning_effort, "low");
}

TEST(ToolPermissions, ListsFollowTheModes) {
  using config::ToolPermissionMode;
  config::ToolPermissionsConfig p;
  // Ask puts the file editing tools on the confirmation list and Block puts the shell on the
  // blocked list. This setup also raises the limit of 5 tool calls to 20; with both modes on
  // Allow, further down, it stays at 5.
  p.file_edits = ToolPermissionMode::Ask;
  p.shell_exec = ToolPermissionMode::Block;
  ChatConfig start = ChatConfig::new_config();
  start.max_tool_calls = 5;
  const ChatConfig out = with_tool_permissions(start, p);
  EXPECT_EQ(out.confirm_tools, file_edit_tools());
  EXPECT_EQ(out.blocked_tools, (Names{"shell_exec"}));
  EXPECT_EQ(out.max_tool_calls, 20u);

  p.file_edits = ToolPermissionMode::Allow;
  p.shell_exec = ToolPermissionMode::Allow;
  p.block_sub_agents = true;
  // Allow adds no names but must not clear those already on the list, so "x" has to survive.
  start.confirm_tools = {"x"};
  const ChatConfig allowed = with_tool_permissions(start, p);
  EXPECT_EQ(allowed.confirm_tools, (Names{"x"}));
  EXPECT_EQ(allowed.max_tool_calls, 5u);
  EXPECT_FALSE(allowed.sub_agents_enabled);
}

// Role names are compared with their case. "Assistant" with a capital is not recognised and the
// message is read as the user's.
TEST(StoredMessages, RolesAreReadExactly) {
  std::vector<store::ChatMessage> rows(3);
  rows[0].role = "assistant";
  rows[0].metadata = "{}";
  rows[1].role = "Assistant";
  rows[2].role = "system";
  const auto history = stored_messages_to_history(rows);
  EXPECT_EQ(history[0].role, MessageRole::Assistant);
  EXPECT_EQ(history[0].metadata, "{}");
  EXPECT_EQ(history[1].role, MessageRole::User);
  EXPECT_EQ(history[2].role, MessageRole::System);
}

// A prompts folder with only the files a test writes.
struct PromptFolder {
  PromptFolder() {
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for several folders within one process.
    dir = std::filesystem::temp_directory_path() / ("velmor-prompts-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter++));
    std::filesystem::create_directories(dir);
  }
  ~PromptFolder() {
    // With an error code remove_all reports failure instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const std::string& name, const std::string& text) {
    // Names may contain folders, such as "v2/contexts/simple.txt", and ofstream does not create
    // them.
    std::filesystem::create_directories((dir / name).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a test reads it.
    std::ofstream(dir / name) << text;
  }
  std::filesystem::path dir;
  static inline int counter = 0;
};

TEST(SystemPrompt, SectionsInOrder) {
  PromptFolder p;
  p.write("common/base_role.txt", "ROL");
  p.write("common/base_role_scheduled.txt", "ROL PROGRAMADO");
  p.write("v2/restrictions_banner.txt", "BLOQUEADO:\n{capabilities}");
  p.write("v2/rules_core.txt", "REGLAS");
  p.write("v2/citations.txt", "CITAS");
  p.write("v2/contexts/simple.txt", "SIMPLE");
  ChatConfig config = test_config();
  config.prompts_dir = p.dir;
  config.style_text = "ESTILO";
  // Blocked tools appear in the banner as capabilities, not by name: `pdf_rotate` falls under file
  // editing and `shell_exec` under terminal commands. Their order is the banner's own, since
  // editing comes first although the shell is listed first here.
  config.blocked_tools = {"shell_exec", "pdf_rotate"};
  config.confirm_tools = {"fs_edit_file"};  // its banner file is missing: nothing added
  HistoryMessage system;
  system.role = MessageRole::System;
  // The [ID:42] marker and the extra space are taken out, so the section reads "Nota final".
  system.content = "Nota [ID:42] final";
  SystemPrompt prompt;
  build_system_prompt(prompt, config, {system}, {}, "EXTRA");
  ASSERT_EQ(prompt.sections.size(), 8u);
  EXPECT_EQ(prompt.sections[0], "ROL");
  EXPECT_EQ(prompt.sections[1], "ESTILO");
  // The date and home folder change from run to run, so just the fixed text around them is
  // checked.
  EXPECT_TRUE(prompt.sections[2].starts_with("Fecha actual: ")) << prompt.sections[2];
  EXPECT_NE(prompt.sections[2].find("\nSistema: linux | Home: "), std::string::npos);
  EXPECT_EQ(prompt.sections[3],
            "BLOQUEADO:\n- Edición de archivos (Excel, Word, PowerPoint, PDF, texto plano)\n- Ejecución de comandos en "
            "terminal");
  EXPECT_EQ(prompt.sections[4], "REGLAS");
  EXPECT_EQ(prompt.sections[5], "CITAS");
  EXPECT_EQ(prompt.sections[6], "Nota final");
  EXPECT_EQ(prompt.sections[7], "EXTRA");
  // output_efficiency, files and proactive behaviour are missing.
  EXPECT_EQ(prompt.missing.size(), 3u);

  // A scheduled run takes its role from another file, and context mode 2 brings in the "simple"
  // context, which becomes the last section because there is no extra text.
  config.scheduled = true;
  config.context_mode = 2;
  config.style_text.reset();
  config.blocked_tools.clear();
  SystemPrompt scheduled;
  build_system_prompt(scheduled, config, {}, {}, "");
  EXPECT_EQ(scheduled.sections.front(), "ROL PROGRAMADO");
  EXPECT_EQ(scheduled.sections.back(), "SIMPLE");
  // The override wins although the config is still marked as scheduled.
  config.role_override = "OTRO ROL";
  SystemPrompt overridden;
  build_system_prompt(overridden, config, {}, {}, "");
  EXPECT_EQ(overridden.sections.front(), "OTRO ROL");
}

TEST(SystemPrompt, DeferredCatalog) {
  PromptFolder p;  // no header or footer files
  // Longer than the 200 characters a description may take, so the catalog shows the first 200
  // followed by "...".
  const std::string long_description(250, 'd');
  // Tools of a known category share one line even when they are apart in the list: `excel_create`
  // and `excel_find` become "excel (create, find)". Category lines come before the tools without
  // one, and a tool with no description is listed without a dash.
  const std::vector<DeferredEntry> catalog = {{"excel_create", ""}, {"search_people", ""}, {"custom_tool", long_description},
                                              {"excel_find", ""},   {"docx_read", ""},     {"bare_tool", ""}};
  EXPECT_EQ(deferred_catalog_text(p.dir, catalog),
            "## HERRAMIENTAS ADICIONALES DISPONIBLES\nUsa `search_tools` con la categoría para cargar las "
            "herramientas:\n"
            "- docx (read) — Word: crear, leer, modificar\n"
            "- excel (create, find) — Excel: crear, leer, modificar, buscar\n"
            "- orgnav — Directorio: perfil, organigrama, buscar personas\n"
            "- custom_tool — " +
                std::string(200, 'd') + "...\n- bare_tool\n");
  // With nothing to list there is no header either, so the caller gets an empty string.
  EXPECT_EQ(deferred_catalog_text(p.dir, {}), "");

  // Only a lone empty short name drops the parentheses; empty names among
  // others are listed as they are.
  const std::string header =
      "## HERRAMIENTAS ADICIONALES DISPONIBLES\nUsa `search_tools` con la categoría para cargar las herramientas:\n";
  struct Case {
    std::vector<DeferredEntry> catalog;
    std::string line;
  };
  // `generate_image` and `edit_image` both shorten to an empty name and give "(, )".
  // `search_people` does too, but alone in its category it drops the parentheses, as the first
  // catalog showed.
  const Case cases[] = {
      {{{"generate_image", ""}, {"edit_image", ""}}, "- image (, ) — Generar y editar imágenes con IA\n"},
      {{{"search_people", ""}, {"get_my_profile", ""}}, "- orgnav (, profile) — Directorio: perfil, organigrama, buscar personas\n"},
      {{{"get_user_manager", ""}}, "- orgnav (manager) — Directorio: perfil, organigrama, buscar personas\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(deferred_catalog_text(p.dir, c.catalog), header + c.line);

  p.write("v2/deferred_catalog/header.txt", "CABECERA");
  p.write("v2/deferred_catalog/footer.txt", "PIE  \n");
  // The files replace the built-in header. White space at the end of the footer is trimmed, and a
  // blank line separates it from the list.
  EXPECT_EQ(deferred_catalog_text(p.dir, {{"bare_tool", ""}}), "CABECERA\n- bare_tool\n\nPIE");
}

// Runs against the prompts of the source tree, so renaming or deleting a prompt file that the code
// names fails here instead of silently dropping a section.
TEST(SystemPrompt, EveryNamedPromptFileShips) {
  SystemPrompt prompt;
  ChatConfig config = test_config();
  // One blocked and one confirmed tool make the builder read both banner files, which it would
  // otherwise have no reason to open.
  config.blocked_tools = {"shell_exec"};
  config.confirm_tools = {"fs_edit_file"};
  build_system_prompt(prompt, config, {}, {{"bare_tool", ""}}, "");
  register_tool_sections(prompt, source_prompts_dir());
  // The message is evaluated just on failure, so front() is not called on an empty list.
  EXPECT_TRUE(prompt.missing.empty()) << prompt.missing.front().first;
  EXPECT_EQ(prompt.tool_sections.size(), 17u);
  // Several of these files belong to modes this config does not select, such as scheduled runs and
  // the simple context, so they are opened directly.
  for (const auto& file : {"v2/blocked_tool_reason.txt", "v2/contexts/files.txt", "v2/contexts/simple.txt",
                           "common/base_role_scheduled.txt", "v2/sub_agents/researcher.txt",
                           "v2/sub_agents/analyst.txt", "v2/deferred_catalog/header.txt",
                           "v2/deferred_catalog/footer.txt", "v2/restrictions_banner.txt",
                           "v2/confirmation_banner.txt"})
    EXPECT_TRUE(read_prompt_file(source_prompts_dir() / file)) << file;
  // The banner text is filled in by replacing this placeholder; without it the list of
  // capabilities would have no place to go.
  for (const auto& file : {"v2/restrictions_banner.txt", "v2/confirmation_banner.txt"})
    EXPECT_NE(read_prompt_file(source_prompts_dir() / file)->find("{capabilities}"), std::string::npos);
  EXPECT_NE(read_prompt_file(source_prompts_dir() / "v2/blocked_tool_reason.txt")->find("{tool}"), std::string::npos);
}

TEST(SystemPrompt, AttachmentsAndImageTypes) {
  EXPECT_EQ(attachment_note({"/a/x.pdf", "/b/y.txt"}),
            "[Archivos adjuntos por el usuario]\nEl usuario adjuntó estos archivos a su mensaje. Si son relevantes "
            "para responder, léelos usando la ruta exacta con la herramienta adecuada (read_file para texto o código; "
            "describe_document, docx_read, excel_read o pptx_read para PDF y documentos de Office):\n- /a/x.pdf\n- "
            "/b/y.txt");
  // The type comes from the extension alone, compared without regard to case; a name with no
  // extension gives none. The file need not exist.
  EXPECT_EQ(image_mime_type("/a/Foto.JPG"), "image/jpeg");
  EXPECT_EQ(image_mime_type("x.webp"), "image/webp");
  EXPECT_FALSE(image_mime_type("scan"));
  EXPECT_EQ(first_non_image({"a.png", "b.pdf", "c.txt"}), "b.pdf");
  EXPECT_FALSE(first_non_image({"a.gif"}));
}

TEST(UiParts, StepsToolsAndReasoning) {
  // The second call has a number as its name and a string as its iteration, which are read as ""
  // and 0. The third names iteration 5 although there are three steps, so it is placed after the
  // last one.
  const std::vector<json> calls = {{{"name", "read_file"}, {"iteration", 1}, {"id", "c1"}, {"elapsed_ms", 3}},
                                   {{"name", 7}, {"iteration", "2"}},
                                   {{"name", "late"}, {"iteration", 5}}};
  const auto parts = build_ui_parts({"Hola", "  ", "Listo"}, calls, std::string("r"));
  std::vector<std::string> types;
  for (const auto& p : parts) types.push_back(p["type"]);
  // Step 0 gives "Hola" and the malformed call, step 1 just its call because its text is blank,
  // and step 2 gives "Listo". Each step after the first opens with "step-start", blank text or
  // not.
  EXPECT_EQ(types, (Names{"reasoning", "text", "tool-call", "step-start", "tool-call", "step-start", "text",
                          "tool-call"}));
  EXPECT_EQ(parts[2]["name"], "");  // a number is no name
  EXPECT_EQ(parts[2]["iteration"], 0);
  // The stored call has no stage and is shown as "complete". Fields it lacks become null, and
  // `elapsed_ms` is renamed `elapsedMs`.
  EXPECT_EQ(parts[4], json({{"type", "tool-call"},
                            {"id", "c1"},
                            {"name", "read_file"},
                            {"stage", "complete"},
                            {"iteration", 1},
                            {"arguments", nullptr},
                            {"resultCount", nullptr},
                            {"resultPreview", nullptr},
                            {"resultText", nullptr},
                            {"pipelineMetadata", nullptr},
                            {"elapsedMs", 3},
                            {"errorMessage", nullptr}}));
  EXPECT_EQ(parts[7]["iteration"], 5);
  EXPECT_TRUE(build_ui_parts({}, {}, std::nullopt).empty());
  // Text that is already escaped is escaped again, "&lt;" becoming "&amp;lt;", and the apostrophe
  // is left alone.
  EXPECT_EQ(escape_html_entities("a&b\"<c>'&lt;"), "a&amp;b&quot;&lt;c&gt;'&amp;lt;");
}

TEST(SearchSkills, KeywordsPickTheDocuments) {
  SearchSkillsTool tool;
  // The tool answers with JSON inside a text part. std::get throws if the first part is of another
  // kind, which fails the test.
  auto call = [&](const char* query) { return json::parse(std::get<kestrun::part::Text>(tool.call({{"query", query}}, {}).content[0]).text); };
  auto names = [](const json& answer) {
    Names out;
    for (const auto& s : answer["skills"]) out.push_back(s["name"]);
    return out;
  };
  // One keyword may match several skills, and they come back in a fixed order. The next check
  // shows that outer spaces and capitals do not matter.
  EXPECT_EQ(names(call("office")), (Names{"pptx_creation", "docx_creation", "xlsx_creation"}));
  EXPECT_EQ(names(call("  Diapositivas ")), (Names{"pptx_creation"}));
  const json none = call("pdf");
  EXPECT_EQ(none["message"], "No skills matched query 'pdf'. Available: pptx_creation, docx_creation, xlsx_creation.");
  EXPECT_EQ(call("   ")["message"], "Provide a non-empty `query` keyword (e.g. \"pptx\", \"docx\", \"xlsx\").");
  const json excel = call("excel");
  EXPECT_EQ(excel["message"], "Loaded 1 skill(s) for query 'excel'. Apply these rules when creating the document.");
  const std::string content = excel["skills"][0]["content"];
  EXPECT_TRUE(content.starts_with("# Hojas de cálculo")) << content.substr(0, 40);
  // The header between the two "---" lines is removed together with the blank line after it. If
  // the closing line is absent, the text comes back whole.
  EXPECT_EQ(skill_body("---\nname: x\n---\n\nCuerpo"), "Cuerpo");
  EXPECT_EQ(skill_body("---\nsin cierre"), "---\nsin cierre");
}

TEST(SearchTools, MissesAndDetachedActivation) {
  // `excel_read` and `excel_edit` belong to one group, while `search_web` is there to show that an
  // unrelated tool is not picked up.
  SearchToolsTool tool({{"excel_read", "Lee Excel"}, {"excel_edit", "Edita"}, {"search_web", "Web"}});
  auto call = [&](const char* query) {
    return json::parse(std::get<kestrun::part::Text>(tool.call({{"query", query}}, {}).content[0]).text);
  };
  EXPECT_EQ(call(" ")["message"], "Provide a non-empty `query` keyword (e.g. \"imagen\", \"pptx\", \"excel\").");
  EXPECT_EQ(call("video")["message"],
            "No deferred tools matched query 'video'. Try other keywords or check the catalog in the system prompt.");
  // Without a run the activation is detached; the group brings excel_edit along.
  const json detached = call("nada EXCEL_READ");
  // The words of the query are matched one by one without regard to case: "nada" finds nothing and
  // "EXCEL_READ" finds its tool. Each tool that cannot be activated reports an error of its own
  // and nothing is listed as activated.
  EXPECT_EQ(detached["activated"], json::array());
  EXPECT_EQ(detached["errors"], json({"excel_read: ToolActivation is detached and cannot mutate any registry",
                                      "excel_edit: ToolActivation is detached and cannot mutate any registry"}));
}

// Two calls with the same key count as the same call. For the shell, runs of spaces and tabs in
// the command are collapsed first, but the working folder remains part of the key.
TEST(ToolCallIdentity, Keys) {
  EXPECT_EQ(tool_call_identity("shell_exec", {{"command", "ls   -la\t/tmp"}, {"working_dir", "/w"}}),
            tool_call_identity("shell_exec", {{"command", "ls -la /tmp"}, {"working_dir", "/w"}}));
  EXPECT_NE(tool_call_identity("shell_exec", {{"command", "ls"}, {"working_dir", "/a"}}),
            tool_call_identity("shell_exec", {{"command", "ls"}, {"working_dir", "/b"}}));
  // With no working folder its slot stays empty, as "cwd||". Just the start of the key is
  // compared, because a hash of the call follows.
  EXPECT_TRUE(tool_call_identity("shell_exec", {{"command", "ls"}}).starts_with("shell_exec|cwd||cmd|ls|hash|"));
  EXPECT_TRUE(tool_call_identity("excel_read", {{"path", "/a.xlsx"}, {"sheet", 1}}).starts_with("excel_read|path|/a.xlsx|aux|"));
  EXPECT_EQ(tool_call_identity("scrape_url", {{"url", "https://x"}}), "scrape_url|url|https://x");
  EXPECT_TRUE(tool_call_identity("search_web", {{"query", "q"}}).starts_with("search_web|q|q|aux|"));
  // A tool without a rule of its own uses its complete arguments as JSON, so a difference in them
  // gives another key.
  EXPECT_EQ(tool_call_identity("read_file", {{"path", "/a"}}), R"(read_file|exact|{"path":"/a"})");
}

TEST(ToolBridge, ErrorFlagAndLimits) {
  // A result counts as an error if its "error" field is `true` or a non-empty string. An empty
  // string, false, null, a number, or text that is not JSON does not count.
  const std::pair<const char*, bool> cases[] = {
      {R"({"error":""})", false}, {R"({"error":"mal"})", true}, {R"({"error":true})", true},
      {R"({"error":false})", false}, {"texto", false}, {R"({"error":null})", false}, {R"({"error":3})", false}};
  for (const auto& [text, error] : cases) EXPECT_EQ(is_error_result(text), error) << text;
  // The slow tools have limits of their own in place of the 30 seconds passed in, while
  // `read_file` simply gets the value it is given, 45.
  EXPECT_EQ(bridged_tool_time_limit("edit_image", 30), std::chrono::seconds(200));
  EXPECT_EQ(bridged_tool_time_limit("generate_video", 30), std::chrono::seconds(720));
  EXPECT_EQ(bridged_tool_time_limit("shell_exec", 30), std::chrono::seconds(660));
  EXPECT_EQ(bridged_tool_time_limit("read_file", 45), std::chrono::seconds(45));
  // Each occurrence of the placeholder is replaced, and a text without one comes back unchanged.
  EXPECT_EQ(blocked_tool_reason("'{tool}' y '{tool}'", "x"), "'x' y 'x'");
  EXPECT_EQ(blocked_tool_reason("sin marcador", "x"), "sin marcador");
}

TEST(ToolBridge, SubAgentFilter) {
  CountingTools tools;
  for (const char* name : {"read_file", "get_file_info", "shell_exec", "pdf_read"}) tools.add(name, "{}");
  // Of the four tools, `read_file` is not among the requested names, `shell_exec` is on the
  // blocked list and `get_file_info` is left out although it was asked for. The name "x" matches
  // no tool and is skipped without an error.
  const auto kept = filter_engine_tools(tools.table()->list_tools(), {"pdf_read", "get_file_info", "shell_exec", "x"},
                                        {"shell_exec"}, tools.table(), 30, core::system_clock());
  Names names;
  for (const auto& t : kept) names.push_back(t->name());
  EXPECT_EQ(names, (Names{"pdf_read"}));
}

// A run that failed on the model client's error, as the adapter classes it.
kestrun::EngineError failed_on(const core::Error& error) { return kestrun::EngineError(classify_llm_error(error)); }

// Takes the error from the client that stands in while sign-in is pending, so the tests classify
// the real error and not a copy of its wording. It is returned by value and outlives the client.
core::Error sign_in_required() {
  llm_client::PendingAuthClient pending;
  return pending.chat_stream({}, core::CancellationToken::none()).error();
}

TEST(RunErrors, SpanishMessages) {
  // The message follows the error's kind or HTTP status, not its words. That is why the plain
  // "unauthorized" error, which has neither, gets the generic text while a 403 gets the sign-in
  // one.
  const std::pair<kestrun::EngineError, const char*> cases[] = {
      {kestrun::EngineError(kestrun::HistoryError::not_enough_history()),
       "El contexto de la conversación se llenó antes de que el modelo respondiera. Aumenta el tamaño del contexto en "
       "Configuración → Chat o inicia una conversación nueva."},
      {kestrun::EngineError(kestrun::HistoryError::summarization_failed("x")),
       "No se pudo resumir el historial para liberar espacio. Inicia una conversación nueva."},
      {failed_on(core::Error("Rate Limit reached", core::ErrorKind::RateLimited)),
       "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos."},
      {failed_on(llm_client::api_status_error(429, "x")),
       "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos."},
      {failed_on(llm_client::rate_limited_error(7, "{\"type\":\"error\"}")),
       "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos."},
      {failed_on(core::Error("request TIMED OUT", core::ErrorKind::Timeout).from_http_client()),
       "El modelo tardó demasiado en responder. Intenta de nuevo."},
      {failed_on(core::Error("Failed to store the answer: database or disk is full", core::ErrorKind::NoSpace)),
       "No se pudo guardar: el disco está lleno. Libera espacio e intenta de nuevo."},
      {failed_on(llm_client::api_status_error(403, "")),
       "No se pudo autenticar contra el modelo. Verifica tu sesión o las credenciales."},
      {failed_on(core::Error("unauthorized")), "Error al procesar la respuesta del modelo: model error: unauthorized"},
      {failed_on(core::Error("")), "Error al procesar la respuesta del modelo: model error: "},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(run_error_user_message(error), message) << error.text();
}

TEST(RunErrors, TelemetryCodes) {
  // Statuses 401 and 403 both mean expired sign-in, 429 is kept apart from other 4xx replies, and
  // 302 fits no class and gives "unknown". An unknown model is recognised through the service
  // reply attached to the error.
  const std::pair<kestrun::EngineError, const char*> cases[] = {
      // A rate limit whose reply mentions a time-out is still a rate limit.
      {failed_on(llm_client::rate_limited_error(5, "timeout")), "provider_rate_limit"},
      {failed_on(llm_client::api_status_error(403, "x")), "auth_expired"},
      {failed_on(llm_client::api_status_error(429, "x")), "provider_rate_limit"},
      {failed_on(llm_client::api_status_error(502, "x")), "provider_server_error"},
      {failed_on(llm_client::api_status_error(404, "x")), "provider_client_error"},
      {failed_on(llm_client::api_status_error(302, "x")), "unknown"},
      {failed_on(llm_client::api_status_error(401, "x")), "auth_expired"},
      {failed_on(llm_client::with_service_reply(core::Error("Stream error: Unknown model modelo-prueba-x"),
                                                "Unknown model modelo-prueba-x")),
       "model_unknown"},
      {failed_on(sign_in_required()), "auth_expired"},
      {kestrun::EngineError(kestrun::HistoryError::summarization_failed("x")), "summarization_failed"},
      {kestrun::EngineError(kestrun::HistoryError::not_enough_history()), "summarization_failed"},
      {failed_on(core::Error("operation timed out", core::ErrorKind::Timeout).from_http_client()), "timeout"},
      {failed_on(core::Error("cancelled by caller", core::ErrorKind::Cancelled)), "cancelled"},
      {failed_on(core::Error("Connection reset", core::ErrorKind::Connect).from_http_client()), "network"},
      {failed_on(core::Error("odd")), "unknown"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(telemetry_error_code(error), code) << error.text();
}

// A model failure is classified by the kind and HTTP status its client
// kept, so the contexts later layers put in front of it change nothing.
TEST(RunErrors, AFailureKeepsItsClassThroughContextLayers) {
  const std::string saturated = "El servicio del modelo está saturado en este momento. Intenta de nuevo en unos segundos.";
  const std::string too_slow = "El modelo tardó demasiado en responder. Intenta de nuevo.";
  const std::string not_authenticated = "No se pudo autenticar contra el modelo. Verifica tu sesión o las credenciales.";
  const std::string generic = "Error al procesar la respuesta del modelo: ";
  struct Case {
    const char* name;
    core::Error error;
    bool transient;
    // Left empty when the service gave no usable wait: the "overloaded" case passes 0 seconds and
    // expects none, whereas 7 is kept as 7 seconds.
    std::optional<std::chrono::seconds> retry_after;
    const char* telemetry;
    std::string user_text;  // `generic` is a prefix: the rest is the error's own text
  };
  const Case cases[] = {
      {"rate limit", llm_client::rate_limited_error(7, "ocupado"), true, std::chrono::seconds(7), "provider_rate_limit",
       saturated},
      {"overloaded", llm_client::rate_limited_error(0, "sobrecarga", 529), true, std::nullopt, "provider_rate_limit",
       saturated},
      {"server error", llm_client::api_status_error(503, "caído"), true, std::nullopt, "provider_server_error", generic},
      {"refused key", llm_client::api_status_error(401, "clave"), false, std::nullopt, "auth_expired",
       not_authenticated},
      {"bad request", llm_client::api_status_error(400, "mal"), false, std::nullopt, "provider_client_error", generic},
      {"time limit", core::Error("operation timed out", core::ErrorKind::Timeout).from_http_client(), true,
       std::nullopt, "timeout", too_slow},
      {"no connection", core::Error("Could not reach host", core::ErrorKind::Connect).from_http_client(), true,
       std::nullopt, "network", generic},
      {"cancelled", core::Error("stopped by caller", core::ErrorKind::Cancelled).from_http_client(), false,
       std::nullopt, "cancelled", generic},
      // The words name the silence's limit, not a slow answer in general.
      {"went silent",
       core::Error("no data received for 2m", core::ErrorKind::Timeout)
           .with_payload(llm_client::StreamWentSilent{std::chrono::minutes(2)})
           .from_http_client(),
       true, std::nullopt, "timeout", "El modelo no envió nada en 120 s. Intenta de nuevo."},
  };
  // Nine cases in five wordings make 45 checks. The last wording carries a rate-limit mark, a 401
  // and "timed out" at once, so a classifier that read the text would put most cases in the wrong
  // class.
  for (const Case& c : cases) {
    // Other words too: the class is the data the client set, never its text.
    const core::Error layered[] = {
        c.error,
        c.error.context("Request failed"),
        c.error.context("Stream error").context("No se pudo iniciar el turno"),
        c.error.reworded("algo distinto"),
        c.error.reworded("RATE_LIMITED:3:API error (401 Unauthorized): timed out"),
    };
    for (const core::Error& e : layered) {
      SCOPED_TRACE(std::string(c.name) + ": " + e.full_message());
      const kestrun::ModelError model = classify_llm_error(e);
      EXPECT_EQ(model.is_transient(), c.transient);
      // The expected seconds are widened to nanoseconds so that both sides are the same optional
      // type: 7 s is compared as 7,000,000,000 ns.
      EXPECT_EQ(model.retry_after, c.retry_after ? std::optional<std::chrono::nanoseconds>(*c.retry_after)
                                                 : std::optional<std::chrono::nanoseconds>());
      const kestrun::EngineError run(model);
      EXPECT_EQ(telemetry_error_code(run), c.telemetry);
      // The generic message ends with the error's own text, which differs between the wordings, so
      // the expected string is built from the run here. The other messages are fixed and compared
      // whole.
      if (c.user_text == generic)
        EXPECT_EQ(run_error_user_message(run), generic + run.text());
      else
        EXPECT_EQ(run_error_user_message(run), c.user_text);
    }
  }
}

// A run error with no model cause is read by its variant alone: a signal
// text inside it is only words.
TEST(RunErrors, RunErrorsWithoutACauseAreReadByTheirVariant) {
  const std::string generic = "Error al procesar la respuesta del modelo: ";
  // The texts imitate a rate limit, a time-out and a 401 on purpose. They carry no kind or status,
  // so each case stays "unknown" and gets the generic message.
  const std::pair<kestrun::EngineError, const char*> cases[] = {
      {kestrun::EngineError(kestrun::ModelError::permanent("RATE_LIMITED:4:x")), "unknown"},
      {kestrun::EngineError(kestrun::ModelError::permanent("request timed out")), "unknown"},
      {kestrun::EngineError(kestrun::MaxIterationsExceeded{3}), "unknown"},
      {kestrun::EngineError(kestrun::RegistryError::not_found("API error (401)")), "unknown"},
  };
  for (const auto& [e, code] : cases) {
    SCOPED_TRACE(e.text());
    EXPECT_EQ(run_error_user_message(e), generic + e.text());
    EXPECT_EQ(telemetry_error_code(e), code);
  }
}

TEST(Commands, NamesAndDescriptions) {
  using K = UserPromptCommand::Kind;
  EXPECT_EQ(user_prompt_command_name({K::Trace, true}), "/trace on");
  EXPECT_EQ(user_prompt_command_name({K::Trace, false}), "/trace off");
  // The name tells on from off, but both forms share one description.
  EXPECT_EQ(user_prompt_command_description({K::Trace, true}), user_prompt_command_description({K::Trace, false}));
  EXPECT_EQ(user_prompt_command_name({K::Clear}), "/clear");
}

TEST(AttachmentItems, PassesPickTheirType) {
  // Just the fourth item is a usable document: the first has no path, "x" is not an object, and
  // "Document" with a capital is another type.
  const json items = json::parse(R"([{"type":"document"},{"type":"image","path":"/i.png"},"x",
                                     {"type":"document","path":"/d.pdf"},{"type":"Document","path":"/n.pdf"}])");
  Names documents, images;
  // Each call moves the cursor past the item it returns, which is what ends the loop. It goes back
  // to 0 before the image pass because that pass reads the same list from the start.
  std::size_t cursor = 0;
  while (auto p = find_context_item_path_document(items, cursor)) documents.push_back(*p);
  cursor = 0;
  while (auto p = find_context_item_path_image(items, cursor)) images.push_back(*p);
  EXPECT_EQ(documents, (Names{"/d.pdf"}));
  EXPECT_EQ(images, (Names{"/i.png"}));
}

// The leading `::` picks GoogleTest's namespace; a bare `testing` here would find the one that
// holds the fakes.
class AttachmentFiles : public ::testing::Test {
 protected:
  // The subfolder serves as a path that exists but is not a file.
  void SetUp() override { std::filesystem::create_directories(dir.dir / "sub"); }
  std::string file(const std::string& name, const std::string& bytes) {
    dir.write(name, bytes);
    return (dir.dir / name).string();
  }
  // GoogleTest builds a new fixture for each test, so each one starts with an empty folder that is
  // removed afterwards.
  PromptFolder dir;
};

TEST_F(AttachmentFiles, ContentDecidesTheImageType) {
  // The length covers the 8 signature bytes and the 5 of " rest", which makes 13.
  const std::string png("\x89PNG\r\n\x1a\n rest", 13);
  const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  struct Case {
    std::string path;
    std::optional<std::string> type;
  };
  // The leading bytes decide and the extension is ignored: JPEG bytes in "foto.png" give
  // image/jpeg, and "scan" is a GIF without any extension. "RIFF1234WEB" has 11 bytes, one short
  // of the 12 that the WebP mark needs. Folders and files that do not exist are skipped without an
  // error.
  const Case cases[] = {
      {file("foto.PNG", png), "image/png"},
      {file("foto.png", jpeg), "image/jpeg"},
      {file("texto.png", "hola"), std::nullopt},
      {file("scan", "GIF89a...."), "image/gif"},
      {file("notas.txt", "hola"), std::nullopt},
      {file("corta.webp", "RIFF1234WEB"), std::nullopt},
      {file("ok.webp", "RIFF1234WEBPxx"), "image/webp"},
      {(dir.dir / "sub").string(), std::nullopt},
      {(dir.dir / "falta.png").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto blocks = load_attachments({c.path});
    if (!c.type) {
      EXPECT_TRUE(blocks.empty()) << c.path;
      continue;
    }
    ASSERT_EQ(blocks.size(), 1u) << c.path;
    const auto& source = std::get<kestrun::source::Base64>(std::get<kestrun::user::Image>(blocks[0]).source);
    EXPECT_EQ(source.media_type, *c.type) << c.path;
  }
  // The block holds the file's 13 bytes unchanged as base64: five groups of four characters, the
  // last one padded with "==".
  const auto blocks = load_attachments({cases[0].path});
  EXPECT_EQ(std::get<kestrun::source::Base64>(std::get<kestrun::user::Image>(blocks[0]).source).data,
            "iVBORw0KGgogcmVzdA==");
}

TEST_F(AttachmentFiles, TenMebibytesIsTheLimit) {
  // The signature overwrites the first six bytes and leaves the length alone, so this file is
  // exactly at the limit and the next is one byte over.
  std::string at_limit(kAttachmentSizeLimit, 'x');
  at_limit.replace(0, 6, "GIF89a");
  const std::string ok = file("grande.gif", at_limit);
  const std::string too_big = file("enorme.gif", at_limit + "x");
  // The oversized file is dropped without stopping the load. The path given twice yields two
  // blocks, which shows that repeats are kept.
  EXPECT_EQ(load_attachments({ok, too_big, ok}).size(), 2u);
}

}  // namespace
}  // namespace velmor::chat_kestrun
