/*
 * Assembles the system prompt as an ordered list of sections drawn from prompt files, ChatConfig,
 * the history's system messages and the catalogue of deferred tools. build_system_prompt fills the
 * general sections and register_tool_sections those tied to tools; apply hands both to the agent
 * builder, so it has to run after them. Prompt files are looked up under prompts_dir_for, whose
 * process-wide fallback sits behind a mutex. A file that add_file or add_tool_file cannot read is
 * noted in SystemPrompt::missing and its section left out, while the rest of the prompt is still
 * built.
 */
#include "chat_kestrun/system_prompt.h"

#include "core/mutex.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/time.h"
#include "logger/logger.h"
#include "core/paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#ifndef VELMOR_DEV_PROMPTS_DIR
// Used when the build defines no directory. Being relative, it resolves against the process's
// working directory.
#define VELMOR_DEV_PROMPTS_DIR "resources/prompts"
#endif

namespace velmor::chat_kestrun {

namespace {
core::Mutex g_dir_mu;
std::optional<std::filesystem::path> g_resources_dir VELMOR_GUARDED_BY(g_dir_mu);
}  // namespace

// The first call wins; later ones return false and change nothing. Call it before prompts are
// built, since until then prompts_dir answers with the development directory.
bool set_resources_prompts_dir(std::filesystem::path dir) {
  std::lock_guard g(g_dir_mu);
  if (g_resources_dir) return false;
  g_resources_dir = std::move(dir);
  return true;
}

std::filesystem::path prompts_dir() {
  {
    std::lock_guard g(g_dir_mu);
    // Returned as a copy, so the caller does not touch the guarded value once the lock is
    // released.
    if (g_resources_dir) return *g_resources_dir;
  }
  return std::filesystem::path(VELMOR_DEV_PROMPTS_DIR);
}

std::filesystem::path prompts_dir_for(const ChatConfig& config) {
  return config.prompts_dir ? *config.prompts_dir : prompts_dir();
}

namespace {

// The file's bytes, or the system's error text.
std::pair<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, std::strerror(errno)};
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return {std::nullopt, "read error"};
  // An empty file ends up here too and gives an empty string, which callers can tell apart from
  // the none of a failed read.
  return {out.str(), {}};
}

}  // namespace

std::optional<std::string> read_prompt_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Directories are ruled out first because on Linux opening one as a stream can succeed. The
  // error_code overload does not throw for a missing path; it answers false and the open in
  // read_file then fails.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  return read_file(path).first;
}

void SystemPrompt::add_text(std::string text) { sections.push_back(std::move(text)); }

// Appends the file as the next section. On failure the path and the reason go to missing and the
// method returns normally, so the caller learns of the gap from missing alone.
void SystemPrompt::add_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    missing.emplace_back(path.string(), "is a directory");
    return;
  }
  auto [text, error] = read_file(path);
  if (!text) {
    logger::warn("chat_kestrun", fmt::format("prompt file missing: {} ({})", path.string(), error));
    missing.emplace_back(path.string(), error);
    return;
  }
  sections.push_back(std::move(*text));
}

void SystemPrompt::add_tool_file(const std::filesystem::path& path, std::set<std::string> tools) {
  auto text = read_prompt_file(path);
  if (!text) {
    logger::warn("chat_kestrun", fmt::format("prompt file missing: {}", path.string()));
    missing.emplace_back(path.string(), "unreadable");
    return;
  }
  // The text is stored together with the tools it belongs to; apply passes that set on with it.
  tool_sections.emplace_back(std::move(*text), std::move(tools));
}

// Sections go to the builder in the order they were added, general ones first and tool-bound ones
// after. The prompt object is left unchanged.
void SystemPrompt::apply(kestrun::AgentBuilder& builder) const {
  for (const auto& s : sections) builder.prompt_section(kestrun::PromptSection{s, std::nullopt});
  for (const auto& [text, tools] : tool_sections)
    builder.prompt_section_for_tools(kestrun::PromptSection{text, std::nullopt},
                                     std::vector<std::string>(tools.begin(), tools.end()));
}

// Reduces a tool list to at most one label per group, editing before shell: excel_edit, pdf_merge
// and shell_exec together give two labels. Tools outside both groups give none, so the result may
// be empty even when the list is not.
std::vector<std::string> capability_labels(const std::vector<std::string>& tools) {
  static const std::set<std::string> editing = {"fs_write_file",     "fs_edit_file", "excel_edit",       "docx_edit",
                                                "pptx_edit",         "pdf_merge",    "pdf_extract_pages", "pdf_rotate",
                                                "pdf_delete_pages", "pdf_reorder"};
  bool edits = false, shell = false;
  for (const auto& t : tools) {
    if (editing.count(t)) edits = true;
    if (t == "shell_exec") shell = true;
  }
  std::vector<std::string> labels;
  if (edits) labels.emplace_back("Edición de archivos (Excel, Word, PowerPoint, PDF, texto plano)");
  if (shell) labels.emplace_back("Ejecución de comandos en terminal");
  return labels;
}

namespace {

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    // Continues after the inserted text, so a replacement that itself contains the needle is not
    // replaced again and the loop ends. The needle must not be empty, since that matches at every
    // position.
    pos += with.size();
  }
  return text;
}

void add_banner(SystemPrompt& prompt, const std::filesystem::path& file, const std::vector<std::string>& tools) {
  const auto labels = capability_labels(tools);
  // With no labels the banner is dropped altogether, so the prompt does not announce an empty
  // list. An unreadable template is dropped as well, without an entry in missing.
  if (labels.empty()) return;
  auto text = read_prompt_file(file);
  if (!text) return;
  std::string lines;
  for (const auto& label : labels) {
    if (!lines.empty()) lines += "\n";
    lines += "- " + label;
  }
  prompt.add_text(replace_all(std::move(*text), "{capabilities}", lines));
}

struct Category {
  std::string_view prefix;
  std::string_view category;
};

// Maps tool names to categories by prefix. The first matching row wins, so a prefix that begins
// with another row's prefix must stand above it. Some rows are whole tool names, such as
// scrape_url, which leave nothing after the prefix.
const std::vector<Category>& categories() {
  static const std::vector<Category> table = {
      {"pptx_", "pptx"},
      {"excel_", "excel"},
      {"docx_", "docx"},
      {"pdf_", "pdf"},
      {"search_calendar", "calendar"},
      {"get_event_", "calendar"},
      {"search_emails", "email"},
      {"get_email_", "email"},
      {"search_messages", "teams"},
      {"get_message_", "teams"},
      {"list_meeting_transcripts", "meetings"},
      {"get_meeting_transcript_", "meetings"},
      {"search_meeting_transcript", "meetings"},
      {"search_notes", "onenote"},
      {"get_note_", "onenote"},
      {"get_my_", "orgnav"},
      {"get_user_", "orgnav"},
      {"search_people", "orgnav"},
      {"search_web", "web"},
      {"scrape_url", "web"},
      {"generate_image", "image"},
      {"edit_image", "image"},
      {"generate_video", "video"},
      {"sync_integration", "sync"},
      {"scheduler_", "scheduler"},
  };
  return table;
}

std::string_view category_label(std::string_view category) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"calendar", "Calendario: buscar eventos, ver detalles"},
      {"docx", "Word: crear, leer, modificar"},
      {"email", "Correo: buscar, leer contenido, ver hilo"},
      {"excel", "Excel: crear, leer, modificar, buscar"},
      {"image", "Generar y editar imágenes con IA"},
      {"meetings", "Transcripts de reuniones de Teams: listar, leer por minuto, buscar por palabra"},
      {"onenote", "OneNote: buscar, leer páginas"},
      {"orgnav", "Directorio: perfil, organigrama, buscar personas"},
      {"pdf", "PDF: leer, OCR, unir, extraer, rotar, reordenar"},
      {"pptx", "PowerPoint: crear, leer, modificar"},
      {"scheduler",
       "Tareas programadas (crons): recordatorios, resúmenes y acciones recurrentes que se ejecutan automáticamente "
       "en el tiempo. Úsalo cuando el usuario pregunte por tareas, tareas programadas/calendarizadas, recordatorios "
       "o acciones que corran cada cierto tiempo — crear, listar, editar, pausar, eliminar"},
      {"sync", "Sincronizar integración (calendar, email, teams, onenote, files)"},
      {"teams", "Teams: buscar mensajes, ver contexto"},
      {"video", "Generar videos con IA"},
      {"web", "Buscar en internet, extraer contenido de URL"},
  };
  auto it = labels.find(category);
  // An unknown category gives an empty label. A category added to categories() needs a row here as
  // well, or its catalogue line ends after the dash.
  return it == labels.end() ? std::string_view() : it->second;
}

}  // namespace

// Lists the deferred tools, one line per category with the shortened names in brackets, then one
// line per tool that fits no category. Categories come in byte order, while names within one keep
// the catalogue's order. An empty catalogue gives an empty string, which build_system_prompt takes
// as no section.
std::string deferred_catalog_text(const std::filesystem::path& dir, const std::vector<DeferredEntry>& catalog) {
  if (catalog.empty()) return {};
  std::map<std::string, std::vector<std::string>> grouped;  // byte order of the category
  // Points into catalog, which stays untouched while this function runs.
  std::vector<const DeferredEntry*> uncategorised;
  for (const auto& entry : catalog) {
    const Category* found = nullptr;
    for (const auto& c : categories())
      if (entry.name.starts_with(c.prefix)) {
        found = &c;
        break;
      }
    if (!found) {
      uncategorised.push_back(&entry);
      continue;
    }
    // The prefix is cut off: excel_read and excel_find are both filed under excel, as read and
    // find, and print as "excel (read, find)".
    grouped[std::string(found->category)].push_back(entry.name.substr(found->prefix.size()));
  }

  // The built-in heading steps in when the file cannot be read; an empty file is taken as it is.
  std::string out = read_prompt_file(dir / "v2/deferred_catalog/header.txt")
                        .value_or("## HERRAMIENTAS ADICIONALES DISPONIBLES\nUsa `search_tools` con la categoría para "
                                  "cargar las herramientas:\n");
  // Keeps the first entry from running on from the header's last line.
  if (!out.ends_with('\n')) out += '\n';
  for (auto& [category, names] : grouped) {
    // A lone tool named exactly as its prefix has no short name to list.
    if (names.size() == 1 && names.front().empty()) {
      out += fmt::format("- {} — {}\n", category, category_label(category));
    } else {
      out += fmt::format("- {} ({}) — {}\n", category, fmt::join(names, ", "), category_label(category));
    }
  }
  for (const DeferredEntry* e : uncategorised) {
    if (e->description.empty()) {
      out += fmt::format("- {}\n", e->name);
    } else {
      out += fmt::format("- {} — {}{}\n", e->name, core::truncate_chars(e->description, 200),
                         e->description.size() > 200 ? "..." : "");
    }
  }
  // A missing or empty footer adds nothing, not even the blank line that would set it off from the
  // entries.
  if (auto footer = read_prompt_file(dir / "v2/deferred_catalog/footer.txt"); footer && !footer->empty()) {
    out += "\n";
    out += core::trim_end(*footer);
  }
  return out;
}

// Sections are added in the order the model will read them: role, style, date and system, banners,
// rules, history, catalogue, context, closing text, extra text. Moving a call here therefore
// changes the prompt's layout. The function appends to prompt without clearing it, so a second
// call on the same object would repeat the sections.
void build_system_prompt(SystemPrompt& prompt, const ChatConfig& config, const std::vector<HistoryMessage>& history,
                         const std::vector<DeferredEntry>& catalog, std::string_view extra_text) {
  const std::filesystem::path dir = prompts_dir_for(config);

  // An override replaces the role file even when its text is empty; the style and closing texts
  // are skipped when empty.
  if (config.role_override)
    prompt.add_text(*config.role_override);
  else
    prompt.add_file(dir / (config.scheduled ? "common/base_role_scheduled.txt" : "common/base_role.txt"));

  if (config.style_text && !config.style_text->empty()) prompt.add_text(*config.style_text);

  std::string home;
  // If the home directory cannot be found, the line is still written with an empty Home.
  if (auto h = core::find_home_dir(); h.ok()) home = h->string();
  // The date comes from the configured clock and is shown in local time. With no time of day in
  // it, it reads the same until local midnight.
  const core::Instant now(config.clock->system_now());
  prompt.add_text(fmt::format("Fecha actual: {}\nSistema: {} | Home: {}", core::format_local(now, "%Y-%m-%d"),
                              "linux", home));

  add_banner(prompt, dir / "v2/restrictions_banner.txt", config.blocked_tools);
  add_banner(prompt, dir / "v2/confirmation_banner.txt", config.confirm_tools);

  prompt.add_file(dir / "v2/rules_core.txt");
  prompt.add_file(dir / "v2/output_efficiency.txt");
  // Mode 0 gets the file rules, the proactive behaviour and the citation rules. Mode 1 gets the
  // first two and later contexts/files.txt. From 2 upwards all three are left out and
  // contexts/simple.txt is added.
  if (config.context_mode < 2) {
    prompt.add_file(dir / "v2/tools/files.txt");
    prompt.add_file(dir / "common/behavior_proactive.txt");
    if (config.context_mode == 0) prompt.add_file(dir / "v2/citations.txt");
  }

  // Compiled once and reused. The leading whitespace belongs to the match, so "Informe [ID:42]
  // listo" becomes "Informe listo" without a double space. A marker with nothing after the colon
  // does not match and stays.
  static const core::Regex id_marker(R"(\s*\[ID:[^\]]+\])");
  for (const auto& m : history) {
    // Just the history's system messages become sections, in their original order; messages of
    // other roles are passed over.
    if (m.role != MessageRole::System || m.content.empty()) continue;
    prompt.add_text(id_marker.replace_all(m.content, [](const core::RegexMatch&) { return std::string(); }));
  }

  if (std::string text = deferred_catalog_text(dir, catalog); !text.empty()) prompt.add_text(std::move(text));

  if (config.context_mode == 1)
    prompt.add_file(dir / "v2/contexts/files.txt");
  else if (config.context_mode >= 2)
    prompt.add_file(dir / "v2/contexts/simple.txt");

  if (config.closing_text && !config.closing_text->empty()) prompt.add_text(*config.closing_text);
  if (!extra_text.empty()) prompt.add_text(std::string(extra_text));
}

// Ties prompt files to the tools they explain. A tool may stand in several rows: excel_read is
// listed for both office_shared.txt and office_excel.txt. The shared row is the union of the four
// Office and PDF rows below it, so a tool added to one of those belongs in the shared row too. Row
// order is the order in which the sections reach the builder.
void register_tool_sections(SystemPrompt& prompt, const std::filesystem::path& dir) {
  struct Row {
    const char* file;
    std::set<std::string> tools;
  };
  static const std::vector<Row> rows = {
      {"v2/tools/office_shared.txt",
       {"excel_create", "excel_read", "excel_edit", "excel_find", "docx_create", "docx_read", "docx_table_read",
        "docx_edit", "pptx_create", "pptx_read", "pptx_edit", "pdf_read", "pdf_ocr", "pdf_merge", "pdf_extract_pages",
        "pdf_rotate", "pdf_delete_pages", "pdf_reorder"}},
      {"v2/tools/office_excel.txt", {"excel_create", "excel_read", "excel_edit", "excel_find"}},
      {"v2/tools/office_pptx.txt", {"pptx_create", "pptx_read", "pptx_edit"}},
      {"v2/tools/office_docx.txt", {"docx_create", "docx_read", "docx_table_read", "docx_edit"}},
      {"v2/tools/office_pdf.txt",
       {"pdf_read", "pdf_ocr", "pdf_merge", "pdf_extract_pages", "pdf_rotate", "pdf_delete_pages", "pdf_reorder"}},
      {"v2/tools/imagegen.txt", {"generate_image", "edit_image"}},
      {"v2/tools/videogen.txt", {"generate_video"}},
      {"v2/tools/shellexec.txt", {"shell_exec"}},
      {"v2/sub_agents/usage.txt", {"delegate_researcher", "delegate_analyst"}},
      {"v2/tools/calendar.txt", {"search_calendar", "get_event_details"}},
      {"v2/tools/email.txt", {"search_emails", "get_email_content"}},
      {"v2/tools/teams.txt", {"search_messages", "get_message_content"}},
      {"v2/tools/meetings.txt",
       {"list_meeting_transcripts", "get_meeting_transcript_segment", "search_meeting_transcript"}},
      {"v2/tools/onenote.txt", {"search_notes", "get_note_content"}},
      {"v2/tools/orgnav.txt", {"get_my_profile", "get_user_profile", "search_people"}},
      {"v2/tools/websearch.txt", {"search_web", "scrape_url"}},
      {"v2/tools/scheduler.txt",
       {"scheduler_create", "scheduler_list", "scheduler_update", "scheduler_delete", "scheduler_set_enabled"}},
  };
  for (const auto& row : rows) prompt.add_tool_file(dir / row.file, row.tools);
}

// Puts the heading first and then one path per line, with no newline after the last. An empty list
// still returns the heading, so callers should ask for a note when there are attachments.
std::string attachment_note(const std::vector<std::string>& paths) {
  std::string out =
      "[Archivos adjuntos por el usuario]\nEl usuario adjuntó estos archivos a su mensaje. Si son relevantes para "
      "responder, léelos usando la ruta exacta con la herramienta adecuada (read_file para texto o código; "
      "describe_document, docx_read, excel_read o pptx_read para PDF y documentos de Office):\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "\n";
    out += "- " + paths[i];
  }
  return out;
}

// Judges by the extension alone and never opens the file. Case does not matter: FOTO.JPG gives
// image/jpeg.
std::optional<std::string> image_mime_type(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (!p.has_extension()) return std::nullopt;
  // Drops the dot. A name ending in a bare dot leaves an empty extension, which matches no type
  // below, and a file called just .png counts as having no extension at all.
  const std::string ext = core::to_ascii_lower(p.extension().string().substr(1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// For a.png, b.pdf, c.txt the answer is b.pdf. None means that all paths have a known image
// extension, which is also the answer for an empty list.
std::optional<std::string> first_non_image(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (!image_mime_type(p)) return p;
  return std::nullopt;
}

}  // namespace velmor::chat_kestrun
