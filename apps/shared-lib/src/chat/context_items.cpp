/*
 * Turns references of the form kind and id into texts with Spanish labels, ready to be placed in a
 * message. The batch function reads each JSON entry, hands it to the dispatcher, and the
 * dispatcher calls the builder for that kind, which runs its query and fills one item. A missing
 * main row is an error, while missing optional columns or secondary lookups are replaced by
 * fallback words. The builders only read the database and share no state beyond it.
 */
#include "chat/context_items.h"
#include "chat/log_module.h"

#include "core/text.h"
#include "logger/logger.h"
#include "store/rows/mail_rows.h"
#include "store/rows/onenote_rows.h"
#include "store/rows/teams_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <tuple>

namespace velmor::chat {
namespace {

// Upper bound on the excerpt text of a local file within one item; a longer excerpt is cut and
// marked as partial.
constexpr std::size_t kMaxTextChars = 40000;
constexpr std::size_t kTeamsTitleChars = 50;

using Text = std::optional<std::string>;

// Replaces only a null column; an empty string from the database is kept as it is.
std::string or_text(const Text& value, std::string_view fallback) { return value ? *value : std::string(fallback); }

// Answers NotFound when no mail matches the key. The preview is used whenever it is not null, even
// if empty, and the body only stands in for a null preview.
core::Result<FetchedContextItem> email_item(const store::Executor& db, std::string_view id) {
  using Row = std::tuple<std::int64_t, Text, Text, Text, Text, Text, Text, Text, std::string, Text>;
  const store::MailQuery q = store::mail::context_by_key(std::string(id));
  VELMOR_ASSIGN_OR_RETURN(std::optional<Row> row, db.fetch_optional<Row>(q.sql, q.params));
  if (!row) return core::Error(fmt::format("Email {} not found", id), core::ErrorKind::NotFound);
  auto& [rowid, subject, from_name, from_email, to, cc, preview, body, received, link] = *row;
  FetchedContextItem item{std::string(id), "email", or_text(subject, ""), {}, or_text(link, ""), std::nullopt};
  item.content = fmt::format("Asunto: {}\nDe: {} ({})\nPara: {}\nCC: {}\nFecha: {}\nContenido: {}", item.title,
                             or_text(from_name, ""), or_text(from_email, ""), or_text(to, "No especificado"),
                             or_text(cc, "Ninguno"), received, preview ? *preview : or_text(body, ""));
  return item;
}

core::Result<FetchedContextItem> teams_item(const store::Executor& db, std::string_view id) {
  using Row = std::tuple<std::int64_t, std::string, std::string, Text, Text, Text, std::string, Text>;
  const store::teams::TeamsQuery q = store::teams::context_message(std::string(id));
  VELMOR_ASSIGN_OR_RETURN(std::optional<Row> row, db.fetch_optional<Row>(q.sql, q.params));
  if (!row) return core::Error(fmt::format("Teams message {} not found", id), core::ErrorKind::NotFound);
  auto& [rowid, source_type, source_id, sender_name, preview, body, created, url] = *row;
  // The same text serves the title, cut to kTeamsTitleChars, and the content, which carries it
  // whole.
  const std::string text = preview ? *preview : or_text(body, "");
  const std::string sender = or_text(sender_name, "Desconocido");
  const bool channel = source_type == "channel";
  // The conversation's name is decoration: a failed lookup, an absent row and a null name all end
  // in the fallback, "Canal desconocido" for a channel and "Chat" otherwise, and the item is still
  // returned.
  auto name = store::teams::conversation_name(
      db, channel ? store::teams::Conversation::Channel : store::teams::Conversation::Chat, source_id);
  const std::string source_name = name.ok() && name->has_value() && **name ? ***name
                                                                             : std::string(channel ? "Canal desconocido" : "Chat");
  FetchedContextItem item{std::string(id), "teams", {}, {}, or_text(url, ""), std::nullopt};
  item.title = fmt::format("{}: {}", sender, core::truncate_chars(text, kTeamsTitleChars));
  item.content = fmt::format("Origen: {} ({})\nDe: {}\nFecha: {}\nMensaje: {}", source_name, source_type, sender,
                             created, text);
  return item;
}

// Describes the chat itself, not its messages. Only the chat's own row is required; if the members
// or the message count cannot be read, the item is built with an empty member list or a count of
// 0.
core::Result<FetchedContextItem> teams_chat_item(const store::Executor& db, std::string_view id) {
  using Row = std::tuple<std::string, Text, Text>;
  const store::teams::TeamsQuery q = store::teams::context_chat(std::string(id));
  VELMOR_ASSIGN_OR_RETURN(std::optional<Row> row, db.fetch_optional<Row>(q.sql, q.params));
  if (!row) return core::Error(fmt::format("Teams chat {} not found", id), core::ErrorKind::NotFound);
  auto& [chat_type, topic, url] = *row;
  auto members = store::teams::member_names(db, std::string(id));
  const std::vector<std::string> names = members.ok() ? *members : std::vector<std::string>{};
  auto count = store::teams::count_in_conversation(db, std::string(id));
  std::string name;
  if (topic) {
    name = *topic;
  } else {
    // A chat without a topic is named after its first three members. With Ana, Luis, Eva and Juan
    // the name is "Ana, Luis, Eva", while the member line below lists all four.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) name += (i ? ", " : "") + names[i];
  }
  std::string all;
  for (std::size_t i = 0; i < names.size(); ++i) all += (i ? ", " : "") + names[i];
  FetchedContextItem item{std::string(id), "teams_chat", name, {}, or_text(url, ""), std::nullopt};
  item.content = fmt::format("CHAT DE TEAMS [CHAT_ID:{}]\nNombre: {}\nTipo: {}\nMiembros: {}\nTotal de mensajes: {}",
                             id, name, chat_type == "group" ? "Grupo" : "Chat 1:1", all, count.ok() ? *count : 0);
  return item;
}

// Answers NotFound when the page has no row. Only the stored preview is available as content, and
// a null one is replaced by a fixed phrase.
core::Result<FetchedContextItem> onenote_item(const store::Executor& db, std::string_view id) {
  using Row = std::tuple<std::int64_t, std::string, std::string, std::string, Text, Text>;
  const store::onenote::OneNoteQuery q = store::onenote::context_page(std::string(id));
  VELMOR_ASSIGN_OR_RETURN(std::optional<Row> row, db.fetch_optional<Row>(q.sql, q.params));
  if (!row) return core::Error(fmt::format("OneNote page {} not found", id), core::ErrorKind::NotFound);
  auto& [rowid, title, notebook, section, preview, url] = *row;
  FetchedContextItem item{std::string(id), "onenote", title, {}, or_text(url, ""), std::nullopt};
  item.content = fmt::format("Página: {}\nCuaderno: {}\nSección: {}\nContenido: {}", title, notebook, section,
                             or_text(preview, "Sin contenido disponible"));
  return item;
}

core::Result<FetchedContextItem> file_item(const store::Executor& db, std::string_view id) {
  std::int64_t file_id = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), file_id);
  // The whole id must be a decimal number. For "12a" the parse succeeds but stops before the "a",
  // so end differs from the end of the id and the item is refused; a number too large for 64 bits
  // sets ec.
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return core::Error("Invalid file ID");
  using Row = std::tuple<std::string, std::string, std::optional<std::int64_t>, Text>;
  VELMOR_ASSIGN_OR_RETURN(
      std::optional<Row> row,
      db.fetch_optional<Row>("SELECT name, path, size_bytes, text_excerpt FROM files WHERE id = ?", {file_id}));
  if (!row) return core::Error(fmt::format("File {} not found", file_id), core::ErrorKind::NotFound);
  auto& [name, path, size, excerpt] = *row;
  std::string text;
  // With nothing extracted, the text tells the model which path to pass to read_file, so the item
  // still leads to the file.
  if (!excerpt || excerpt->empty()) {
    text = fmt::format("Sin contenido extraído. Usa read_file con ruta: {} para leer este archivo.", path);
  } else {
    // The excerpt counts as partial when it is over the limit or shorter than half of the file.
    // For a file of 10000 bytes an excerpt of 4000 is partial and one of 5000 is not. An unknown
    // size leaves only the first test.
    const bool partial = excerpt->size() > kMaxTextChars ||
                         (size && static_cast<std::int64_t>(excerpt->size()) < *size / 2);
    text = partial ? fmt::format("{}\n\n⚠️ CONTENIDO PARCIAL (vista previa). Para leer el contenido completo, usa "
                                 "read_file con ruta: {}",
                                 core::truncate_chars(*excerpt, kMaxTextChars), path)
                   : *excerpt;
  }
  // The path goes into url, the field where the other kinds carry their web link.
  FetchedContextItem item{std::string(id), "file", name, {}, path, std::nullopt};
  item.content = fmt::format("Archivo: {}\nRuta: {}\nTamaño: {} bytes\n\n{}", name, path, size.value_or(0), text);
  return item;
}

}  // namespace

// The error kind matters to the batch function: Unsupported is kept for a kind that is not known
// here, so a new kind needs its branch before the last return.
core::Result<FetchedContextItem> fetch_context_item(const store::Executor& db, std::string_view type,
                                                    std::string_view id) {
  if (type == "calendar")
    return core::Error(fmt::format("Calendar context attachment is no longer supported (id={})", id));
  if (type == "email") return email_item(db, id);
  if (type == "teams") return teams_item(db, id);
  if (type == "teams_chat") return teams_chat_item(db, id);
  if (type == "onenote") return onenote_item(db, id);
  // OneDrive files are neither stored nor downloadable yet: no item is found.
  if (type == "onedrive") return core::Error(fmt::format("OneDrive file {} not found", id), core::ErrorKind::NotFound);
  if (type == "file") return file_item(db, id);
  return core::Error(fmt::format("Unknown context item type: {}", type), core::ErrorKind::Unsupported);
}

std::vector<FetchedContextItem> fetch_context_items(const store::Executor& db, const nlohmann::json& items) {
  // Anything but an array counts as zero entries, so the result is then empty rather than an
  // error.
  const std::size_t requested = items.is_array() ? items.size() : 0;
  logger::info(kChatLogModule, fmt::format("Fetching {} context items", requested));
  std::vector<FetchedContextItem> out;
  for (std::size_t i = 0; i < requested; ++i) {
    const nlohmann::json& entry = items[i];
    // Reads a member only when the entry is an object and the member a string; otherwise it yields
    // "". An entry without a type therefore ends as an unknown kind, and a numeric id is treated
    // as an empty one.
    const auto text_member = [&](const char* key) {
      auto it = entry.is_object() ? entry.find(key) : entry.end();
      return entry.is_object() && it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text_member("type");
    const std::string id = text_member("id");
    auto item = fetch_context_item(db, type, id);
    if (item.ok()) {
      out.push_back(std::move(item).value());
    } else if (item.error().kind() == core::ErrorKind::Unsupported) {
      logger::warn(kChatLogModule, fmt::format("Unknown context item type: {}", type));
    } else {
      logger::warn(kChatLogModule,
                   fmt::format("Failed to fetch context item {}:{} - {}", type, id, item.error().full_message()));
    }
  }
  logger::info(kChatLogModule, fmt::format("Successfully fetched {} context items", out.size()));
  return out;
}

// Starts from an explicit array so that no items give [] and not null. The ordered type keeps the
// members in the order written here.
nlohmann::ordered_json to_json(const std::vector<FetchedContextItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const FetchedContextItem& item : items) {
    out.push_back({{"id", item.id},
                   {"item_type", item.item_type},
                   {"title", item.title},
                   {"content", item.content},
                   {"url", item.url},
                   {"local_path", item.local_path ? nlohmann::ordered_json(*item.local_path) : nullptr}});
  }
  return out;
}

}  // namespace velmor::chat
