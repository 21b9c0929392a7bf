/*
 * Shapes tool lists and server snapshots into JSON for display. For the grouped answer, a tool's
 * name gives a group id, the id gives the Spanish display texts, and a fixed order sorts the
 * groups. The two external answers are plain arrays in the order of their input. ordered_json is
 * used throughout so that keys appear in the order they are assigned.
 */
#include "mcp_servers/external/server_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace velmor::mcp_servers::external {
namespace {

// The views point at string literals, which live as long as the program. A row built from
// temporary strings would dangle.
struct GroupRow {
  struct {
    std::string_view id, name, description;
  } group;
  std::vector<std::string_view> tools;
};

// Built on the first call and then shared. Tools are matched by exact name and the first row that
// lists one wins, so a name belongs in a single row. A new built-in tool must be added here, or it
// is shown under "other".
const std::vector<GroupRow>& group_rows() {
  static const std::vector<GroupRow> rows = {
      {{"files", "Archivos Locales", "Búsqueda y lectura de archivos locales (PDFs, Word, Excel, etc.)"},
       {"search_files", "read_file", "get_file_info", "list_recent_files", "list_folder_contents", "get_statistics"}},
      {{"calendar", "Calendario", "Búsqueda de eventos en Microsoft Outlook Calendar"},
       {"search_calendar", "get_event_details", "list_meeting_transcripts", "get_meeting_transcript_segment",
        "search_meeting_transcript"}},
      {{"email", "Correo", "Búsqueda de correos en Microsoft Outlook"},
       {"search_emails", "get_email_content", "get_email_thread"}},
      {{"teams", "Teams", "Búsqueda de mensajes en Microsoft Teams"}, {"search_messages", "get_message_content"}},
      {{"onenote", "OneNote", "Búsqueda de notas en Microsoft OneNote"}, {"search_notes", "get_note_content"}},
      {{"orgnav", "Directorio", "Navegación en el directorio organizacional"},
       {"get_my_profile", "get_my_manager", "get_my_direct_reports", "get_user_profile", "search_people"}},
      {{"websearch", "Búsqueda Web", "Búsqueda en internet y extracción de contenido web"},
       {"search_web", "scrape_url"}},
      {{"filesystem", "Sistema de Archivos", "Crear, editar, buscar y mover archivos en el sistema de archivos"},
       {"fs_write_file", "fs_edit_file"}},
      {{"excel", "Excel", "Crear, leer, editar y buscar en hojas de cálculo Excel"},
       {"excel_create", "excel_read", "excel_edit", "excel_find"}},
      {{"word", "Word", "Crear, leer y editar documentos Word"},
       {"docx_create", "docx_read", "docx_table_read", "docx_edit", "docx_extract_images"}},
      {{"powerpoint", "PowerPoint", "Crear, leer y editar presentaciones PowerPoint"},
       {"pptx_create", "pptx_read", "pptx_edit"}},
      {{"pdf", "PDF", "Crear, leer, editar y OCR de archivos PDF"},
       {"pdf_ocr", "pdf_read", "pdf_merge", "pdf_extract_pages", "pdf_rotate", "pdf_delete_pages", "pdf_reorder"}},
      {{"documents", "Documentos", "Análisis de estructura y metadata de documentos"}, {"describe_document"}},
      {{"imagegen", "Generación de Imágenes", "Crear y editar imágenes con IA"}, {"generate_image", "edit_image"}},
      {{"videogen", "Generación de Video", "Crear videos cortos con IA"}, {"generate_video"}},
      {{"shell", "Terminal", "Ejecutar comandos en la terminal del sistema"}, {"shell_exec"}},
      {{"scheduler", "Programador", "Crear y administrar conversaciones programadas (crons)"},
       {"scheduler_create", "scheduler_list", "scheduler_update", "scheduler_delete", "scheduler_set_enabled"}},
      {{"sync", "Sincronización", "Sincronizar datos de integraciones (calendario, correo, etc.)"},
       {"sync_integration"}},
      {{"meta", "Utilidades", "Herramientas de búsqueda y utilidades internas"}, {"search_tools"}},
  };
  return rows;
}

// Kept apart from the rows because its tools are recognised by prefix, not by a list of names.
struct ExternalGroup {
  std::string_view id = "external";
  std::string_view name = "Servidores Externos";
  std::string_view description = "Herramientas de servidores MCP externos";
} constexpr kExternal;

// Holds every id in group_rows() plus "external". A new group needs an entry here as well, or it
// is sorted after all of these.
constexpr std::string_view kDisplayOrder[] = {"files",   "filesystem", "excel",    "word",    "powerpoint",
                                              "pdf",     "documents",  "calendar", "email",   "teams",
                                              "onenote", "orgnav",     "websearch", "imagegen", "videogen",
                                              "shell",   "scheduler",  "sync",     "meta",    "external"};

// The rank is the index in kDisplayOrder: "files" is 0, "pdf" is 5 and "external" is 19. An id not
// listed gets 20, one past the end, so "other" comes last.
std::size_t display_rank(std::string_view id) {
  const auto* end = std::end(kDisplayOrder);
  return static_cast<std::size_t>(std::find(std::begin(kDisplayOrder), end, id) - std::begin(kDisplayOrder));
}

}  // namespace

// The table is searched before the prefix is tried, so a listed name would keep its group even if
// it began with "ext_". For example, "pdf_read" gives "pdf", "ext_docs_read" gives "external" and
// "foo" gives "other". The returned view points at static text, not at the argument.
std::string_view tool_group_of(std::string_view tool) {
  for (const auto& row : group_rows())
    if (std::find(row.tools.begin(), row.tools.end(), tool) != row.tools.end()) return row.group.id;
  if (tool.starts_with("ext_")) return kExternal.id;
  return "other";
}

// Never fails: an id without texts of its own gets generic ones, so "other" is shown as "MCP
// other" with the description "Servidor MCP".
ToolGroup tool_category(std::string_view id) {
  for (const auto& row : group_rows())
    if (row.group.id == id)
      return {std::string(row.group.id), std::string(row.group.name), std::string(row.group.description)};
  if (id == kExternal.id)
    return {std::string(kExternal.id), std::string(kExternal.name), std::string(kExternal.description)};
  return {std::string(id), fmt::format("MCP {}", id), "Servidor MCP"};
}

// Groups without tools do not appear. For pdf_read, search_files and pdf_merge, the groups are
// first made as pdf, files; sorting puts files (rank 0) before pdf (rank 5), and pdf keeps its two
// tools in input order. total_tools is 3.
nlohmann::ordered_json mcp_servers_response(const std::vector<mcp::McpToolInfo>& tools) {
  struct Group {
    std::string id;
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  };
  std::vector<Group> groups;  // in order of first use
  for (const auto& tool : tools) {
    const std::string id(tool_group_of(tool.name));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.id == id; });
    // insert may move the vector's storage, so `it` is taken from its return value and then points
    // at the new group.
    if (it == groups.end()) it = groups.insert(groups.end(), Group{id});
    nlohmann::ordered_json info;
    info["name"] = tool.name;
    // A missing description becomes an empty string, so the key is always present and never null.
    info["description"] = tool.description.value_or("");
    info["input_schema"] = tool.input_schema;
    it->tools.push_back(std::move(info));
  }
  // Must run after all tools are placed, since it reorders the groups that the loop above searches
  // and appends to.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return display_rank(a.id) < display_rank(b.id); });
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (auto& g : groups) {
    const ToolGroup category = tool_category(g.id);
    nlohmann::ordered_json detail;
    detail["id"] = g.id;
    detail["name"] = category.name;
    detail["description"] = category.description;
    // Moves the array out of the group, which is why the loop takes `g` by non-const reference;
    // the group's tools are not used afterwards.
    detail["tools"] = std::move(g.tools);
    servers.push_back(std::move(detail));
  }
  nlohmann::ordered_json out;
  out["enabled"] = !servers.empty();
  // Counts the input, which equals the sum over the groups because each tool goes into exactly
  // one.
  out["total_tools"] = tools.size();
  out["servers"] = std::move(servers);
  return out;
}

// "cause" is written only for a server in the Error state with a non-empty cause, so a reader must
// treat the key as optional. The other three keys are present for each server.
nlohmann::ordered_json external_servers_response(const std::vector<ServerSnapshot>& servers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    nlohmann::ordered_json info;
    info["name"] = s.name;
    info["status"] = s.status.label();
    info["tool_count"] = s.tool_count;
    // The failure as the user reads it, where one is known.
    if (s.status.kind == ExternalServerStatus::Kind::Error && !s.status.cause.empty()) info["cause"] = s.status.cause;
    out.push_back(std::move(info));
  }
  return out;
}

// Lists name and description without the input schema or any grouping. Names are passed through as
// given, and the caller must supply only external tools, since nothing is filtered here.
nlohmann::ordered_json external_tools_response(const std::vector<mcp::McpToolInfo>& tools) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tools) {
    nlohmann::ordered_json info;
    info["name"] = t.name;
    info["description"] = t.description.value_or("");
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace velmor::mcp_servers::external
