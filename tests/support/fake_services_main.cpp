// The outside services of a window end-to-end run, in one process on
// loopback: the fake identity platform with Graph (plus the browser's side of
// the authorize step), and a fake OpenAI-compatible model server.
//
// Prints one JSON line with the addresses, then serves until its standard
// input closes.
//
// The model server plays a short scripted turn: its first answer of a turn
// calls `shell_exec` (a tool that waits for the user's approval); after the
// tool's result it streams an answer, in small pieces, that cites a web page.
// A question that starts with "Cuenta despacio" gets no tool call but a long
// answer streamed slowly, for runs that stop the program in mid-answer.
// A question that contains one of the marks below is answered at once, without
// a tool call: "[largo]" a long Markdown answer, "[token]" an answer with long
// unbroken words, "[5mb]" an answer of 5 MB in many pieces, and "[falla]" a
// refusal (HTTP 400). "[imagen]" first calls `search_files` and
// `generate_image`, then answers with a file path in inline code.
//
// Beside them: the media endpoint that generates a small PNG, and a speech
// service that answers any synthesis with a few MP3 bytes and tells the last
// text it was sent at GET /last.
//
// "[rafaga]" gets an answer of 2,000 small deltas (about 26 KB, a paragraph
// every ten) sent as fast as the connection takes them, ending with
// "FIN-RAFAGA"; GET /last-stream-times on the speech service tells when its
// first delta and its last byte were written, in milliseconds of the system
// clock (the benchmark's anchor).
//
// A question with "[agenda]" calls `search_calendar`
// for 2025-03-04 and, after its result, answers citing the event.
//
// Graph beside the profile serves a small workspace: a mailbox with three
// folders, two calendars with a few events, one team with a channel and its
// messages, a group chat, a notebook with a section and two pages, and a drive
// folder of two files.

#include "support/fake_graph.h"
#include "support/fake_identity.h"
#include "support/fake_llm_servers.h"
#include "support/fake_media.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <mutex>
#include <iostream>
#include <string>
#include <vector>

using nlohmann::json;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

namespace {

constexpr const char* kAnswer =
    "Listo. La fotosíntesis convierte la luz en energía química "
    "[WEB:https://enciclopedia.example.org/wiki/Fotos%C3%ADntesis].\n\n"
    "- **Fase luminosa**: en los tilacoides\n- **Ciclo de Calvin**: en el estroma\n\n"
    "Si quieres, puedo ampliar cualquier punto.";

constexpr const char* kImageAnswer =
    "Aquí tienes la imagen. Tus apuntes están en `~/Documentos/velmor-e2e/apuntes.txt`.";

// A 16x16 PNG, orange.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGP40KBAEmIY1TCqYfhqAAB2+5AQI06SDgAAAABJRU5ErkJggg==";

std::vector<json> text_chunks(const std::string& text) {
  std::vector<json> out;
  out.push_back(FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"content", ""}}));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min<std::size_t>(12, text.size() - i);
    // Never split a UTF-8 sequence.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(FakeOpenAiServer::delta_chunk({{"content", text.substr(i, n)}}));
    i += n;
  }
  json last = FakeOpenAiServer::delta_chunk(json::object(), std::string("stop"));
  last["usage"] = {{"prompt_tokens", 120}, {"completion_tokens", 40}, {"total_tokens", 160}};
  out.push_back(last);
  return out;
}

constexpr const char* kSlowQuestion = "Cuenta despacio";
// The voice conversation's turn: what the recognition hears, what the model says.
constexpr const char* kVoiceQuestion = "[voz] ¿Qué tengo mañana?";
constexpr const char* kVoiceAnswer = "Mañana tienes la práctica de laboratorio a las nueve.";

// "Palabra 1. Palabra 2. ..." up to a hundred, about thirty seconds at this pace.
FakeHttpResponse slow_answer() {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += fmt::format("Palabra {}. ", i);
  FakeHttpResponse r = FakeOpenAiServer::stream(text_chunks(text));
  r.chunk_interval = std::chrono::milliseconds(300);
  return r;
}

// Pieces of `text` of about `size` bytes, cut on UTF-8 boundaries, as deltas.
std::vector<json> sized_chunks(const std::string& text, std::size_t size) {
  std::vector<json> out;
  out.push_back(FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"content", ""}}));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min(size, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(FakeOpenAiServer::delta_chunk({{"content", text.substr(i, n)}}));
    i += n;
  }
  out.push_back(FakeOpenAiServer::delta_chunk(json::object(), std::string("stop")));
  return out;
}

// When the last burst's first delta and last byte went out, in milliseconds
// since the epoch (the clock a page's time origin is counted from).
struct BurstTimes {
  std::mutex mu;
  double first_delta_ms = 0;
  double last_byte_ms = 0;
};
BurstTimes burst_times;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FakeHttpResponse burst_answer() {
  std::vector<json> chunks;
  chunks.push_back(FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"content", ""}}));
  for (int i = 1; i < 2000; ++i)
    chunks.push_back(
        FakeOpenAiServer::delta_chunk({{"content", fmt::format("pieza {:05}{}", i, i % 10 == 0 ? ".\n\n" : ". ")}}));
  chunks.push_back(FakeOpenAiServer::delta_chunk({{"content", "FIN-RAFAGA"}}));
  chunks.push_back(FakeOpenAiServer::delta_chunk(json::object(), std::string("stop")));
  FakeHttpResponse r = FakeOpenAiServer::stream(chunks);
  const std::size_t count = r.chunks.size();
  r.after_write = [count](std::size_t index) {
    if (index != 1 && index != count) return;
    const double now = epoch_ms();
    std::lock_guard lock(burst_times.mu);
    (index == 1 ? burst_times.first_delta_ms : burst_times.last_byte_ms) = now;
  };
  return r;
}

std::string long_answer() {
  std::string text = "# Resumen largo\n\n";
  for (int i = 1; i <= 60; ++i)
    text += fmt::format("{}. **Punto {}**: la fotosíntesis transforma la energía de la luz en energía química "
                        "que la planta guarda en azúcares.\n\n",
                        i, i);
  return text + "Fin de la respuesta larga.";
}

std::string token_answer() {
  return "Identificador: `" + std::string("id_") + std::string(87, 'a') + "`\n\n" + std::string(520, 'x') +
         "\n\n```\n" + std::string(300, 'y') + "\n```\n\n| columna |\n|---|\n| " + std::string(200, 'z') +
         " |\n\nFin de los tokens.";
}

// About 5 MB of plain lines, ending with a mark the test looks for.
std::string huge_answer() {
  std::string text;
  const std::size_t target = 5u * 1024 * 1024;
  text.reserve(target + 64);
  for (int i = 0; text.size() < target; ++i)
    text += fmt::format("Línea {:06}: la fotosíntesis convierte la luz en energía química.\n", i);
  return text + "FIN-5MB";
}

// The text of the last user message (plain or in parts).
std::string last_question(const json& body) {
  std::string last;
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", std::string()) != "user") continue;
    const json content = message.value("content", json());
    if (content.is_string()) {
      last = content.get<std::string>();
    } else if (content.is_array()) {
      last.clear();
      for (const json& part : content)
        if (part.is_object() && part.value("type", std::string()) == "text") last += part.value("text", std::string());
    }
  }
  return last;
}

FakeHttpResponse model_turn(const FakeHttpRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return FakeHttpResponse::json(400, R"({"error":{"message":"bad json"}})");
  const std::string question = last_question(body);
  const auto has = [&question](const char* mark) { return question.find(mark) != std::string::npos; };
  if (body.value("stream", false)) {
    if (has("[falla]")) return FakeHttpResponse::json(400, R"({"error":{"message":"modelo no disponible"}})");
    if (has("[largo]") || has("[token]")) {
      FakeHttpResponse r = FakeOpenAiServer::stream(sized_chunks(has("[largo]") ? long_answer() : token_answer(), 400));
      r.chunk_interval = std::chrono::milliseconds(15);
      return r;
    }
    if (has("[rafaga]")) return burst_answer();
    if (has("[5mb]")) {
      FakeHttpResponse r = FakeOpenAiServer::stream(sized_chunks(huge_answer(), 32 * 1024));
      r.chunk_interval = std::chrono::milliseconds(25);
      return r;
    }
  }
  bool after_tool = false;
  for (const json& message : body.value("messages", json::array()))
    if (message.value("role", std::string()) == "tool") after_tool = true;
  if (!body.value("stream", false)) return FakeOpenAiServer::completion(kAnswer);
  if (question.starts_with(kSlowQuestion)) return slow_answer();
  if (has("[imagen]")) {
    if (after_tool) return FakeOpenAiServer::stream(text_chunks(kImageAnswer));
    json search = {{"index", 0},
                   {"id", "call_search"},
                   {"type", "function"},
                   {"function", {{"name", "search_files"}, {"arguments", json{{"query", "fotosíntesis"}}.dump()}}}};
    json image = {{"index", 1},
                  {"id", "call_image"},
                  {"type", "function"},
                  {"function", {{"name", "generate_image"}, {"arguments", json{{"prompt", "un sol naranja"}}.dump()}}}};
    return FakeOpenAiServer::stream(
        {FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"tool_calls", {search, image}}}),
         FakeOpenAiServer::delta_chunk(json::object(), std::string("tool_calls"))});
  }
  if (has("[escribe]")) {
    if (!after_tool)
      return FakeOpenAiServer::tool_call_stream(
          "fs_write_file", {{"path", "~/resumenes/resumen_clase.md"}, {"content", "# Resumen\n\nLa luz se vuelve azúcar.\n"}},
          "call_write");
    return FakeOpenAiServer::stream(text_chunks("Guardé el resumen en `~/resumenes/resumen_clase.md`."));
  }
  // A model that never stops asking for a tool: "[bucle]" with the same
  // arguments every time (the loop guard's case), "[sinfin]" with new ones
  // every time (the step limit's case). Each step says a little first.
  if (has("[bucle]") || has("[sinfin]")) {
    int steps = 0;
    for (const json& message : body.value("messages", json::array()))
      if (message.value("role", std::string()) == "tool") ++steps;
    const json arguments = has("[bucle]") ? json{{"query", "apuntes"}} : json{{"query", "apuntes " + std::to_string(steps)}};
    json call = {{"index", 0},
                 {"id", "call_" + std::to_string(steps)},
                 {"type", "function"},
                 {"function", {{"name", "search_files"}, {"arguments", arguments.dump()}}}};
    return FakeOpenAiServer::stream(
        {FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"content", "Paso " + std::to_string(steps + 1) + ". "}}),
         FakeOpenAiServer::delta_chunk({{"tool_calls", {call}}}),
         FakeOpenAiServer::delta_chunk(json::object(), std::string("tool_calls"))});
  }
  if (has("[voz]")) return FakeOpenAiServer::stream(text_chunks(kVoiceAnswer));
  if (has("[agenda]")) {
    if (!after_tool)
      return FakeOpenAiServer::tool_call_stream("search_calendar", {{"start_date", "2025-03-04"}}, "call_cal");
    return FakeOpenAiServer::stream(text_chunks("El martes 4 tienes el Claustro de 15:00 a 16:30 [1]."));
  }
  if (!after_tool) {
    json call = {{"index", 0},
                 {"id", "call_1"},
                 {"type", "function"},
                 {"function", {{"name", "shell_exec"}, {"arguments", json{{"command", "echo hola"}}.dump()}}}};
    return FakeOpenAiServer::stream({FakeOpenAiServer::delta_chunk({{"role", "assistant"}, {"tool_calls", {call}}}),
                                     FakeOpenAiServer::delta_chunk(json::object(), std::string("tool_calls"))});
  }
  FakeHttpResponse r = FakeOpenAiServer::stream(text_chunks(kAnswer));
  r.chunk_interval = std::chrono::milliseconds(30);  // arrives piece by piece, as a real answer
  return r;
}

std::string days_ago(int days) {
  const std::time_t t = std::time(nullptr) - days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Changed a few days ago, so the pages fall inside every history window.
json onenote_item(std::string id, std::string name_key, std::string name) {
  return {{"id", std::move(id)},
          {std::move(name_key), std::move(name)},
          {"createdDateTime", days_ago(5)},
          {"lastModifiedDateTime", days_ago(3)}};
}

void serve_workspace(velmor::testing::FakeGraph& graph) {
  using velmor::testing::graph_path;
  const auto folder = [](const char* id, const char* name, int total, int unread) {
    return json{{"id", id}, {"displayName", name}, {"totalItemCount", total}, {"unreadItemCount", unread}};
  };
  graph.set_json(graph_path("/me/mailFolders"),
                 {{"value",
                   {folder("inbox", "Bandeja de entrada", 3, 1), folder("sent", "Elementos enviados", 1, 0),
                    folder("archive", "Archivo", 0, 0), folder("drafts", "Borradores", 1, 0)}}});
  // Received yesterday, so they fall inside every sync window.
  const std::string received = days_ago(1);
  const auto message = [&received](const char* id, const char* subject, const char* from, bool read) {
    return json{{"id", id},
                {"subject", subject},
                {"from", {{"emailAddress", {{"name", from}, {"address", "usuario.dos@brenlow.example"}}}}},
                {"receivedDateTime", received},
                {"bodyPreview", "Adjunto el acta de la reunión."},
                {"isRead", read},
                {"webLink", std::string("https://correo.edu.example/owa/?ItemID=") + id}};
  };
  const std::vector<json> inbox = {message("m1", "Acta de la reunión", "Usuario Dos", false),
                                   message("m2", "Horario del segundo trimestre", "Secretaría", true),
                                   message("m3", "Excursión al museo", "Dirección", true)};
  graph.set_collection({"me", "mailFolders", "inbox", "messages"}, inbox, 50);
  // The other folders hold no mail: their listings answer an empty page.
  graph.set_collection({"me", "mailFolders", "sent", "messages"}, {}, 50);
  graph.set_collection({"me", "mailFolders", "archive", "messages"}, {}, 50);
  // The drafts folder's listing always fails, for the window's failed-folder notice.
  graph.set_response("GET", {"me", "mailFolders", "drafts", "messages"}, velmor::testing::FakeGraph::server_error());
  // Each message whole, as the mail sync reads it.
  for (json full : inbox) {
    full["body"] = {{"contentType", "html"}, {"content", "<p>" + full["bodyPreview"].get<std::string>() + "</p>"}};
    // One body carries what the window must never run or load.
    if (full["id"] == "m3") {
      full["body"]["content"] =
          "<p>Salida el viernes.</p><script>window.__mailRan = 1</script>"
          "<img src=x onerror=\"window.__mailRan = 2\"><a id=\"bad\" href=\"javascript:window.__mailRan = 3\">mal</a>"
          "<iframe src=\"https://127.0.0.1:9/frame\"></iframe>"
          "<a id=\"permiso\" href=\"https://127.0.0.1:9/permiso.pdf\">permiso</a>";
    }
    graph.set_json({"me", "messages", full["id"].get<std::string>()}, full);
  }
  graph.set_collection(graph_path("/me/messages"), inbox, 25);
  graph.set_collection(graph_path("/me/calendars"),
                       {{{"id", "cal-1"}, {"name", "Calendario"}, {"isDefaultCalendar", true}},
                        {{"id", "cal-2"}, {"name", "Evaluaciones"}, {"isDefaultCalendar", false}}});
  const auto event = [](const char* id, const char* subject, const char* start, const char* end) {
    return json{{"id", id},
                {"subject", subject},
                {"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
                {"end", {{"dateTime", end}, {"timeZone", "UTC"}}},
                {"isAllDay", false}};
  };
  // An all-day event over three days: dates at midnight, the end the day
  // after the last, as the service serves all-day events.
  json assessment = event("ev-allday", "Jornadas de evaluación", "2025-03-10T00:00:00.0000000",
                          "2025-03-13T00:00:00.0000000");
  assessment["isAllDay"] = true;
  const std::vector<json> events = {event("ev-1", "Claustro", "2025-03-04T15:00:00", "2025-03-04T16:30:00"),
                                    event("ev-2", "Tutoría 3ºB", "2025-03-05T11:00:00", "2025-03-05T12:00:00"),
                                    assessment};
  graph.set_collection(graph_path("/me/calendarView"), events);
  graph.set_collection(graph_path("/me/calendars/cal-1/calendarView"), events);
  // One event by id, and the search answer that finds it.
  json claustro = events[0];
  claustro["body"] = {{"contentType", "html"}, {"content", "<p>Orden del día adjunto.</p>"}};
  graph.set_json(graph_path("/me/events/ev-1"), claustro);
  graph.set_response("POST", graph_path("/search/query"),
                     FakeHttpResponse::json(200, json{{"value",
                                                       {{{"hitsContainers",
                                                          {{{"total", 1},
                                                            {"moreResultsAvailable", false},
                                                            {"hits", {{{"hitId", "ev-1"}, {"resource", events[0]}}}}}}}}}}}
                                                     .dump()));
  graph.set_collection(graph_path("/me/joinedTeams"), {{{"id", "team-1"}, {"displayName", "Claustro 2025"}}});
  graph.set_collection(graph_path("/teams/team-1/channels"),
                       {{{"id", "chan-1"}, {"displayName", "General"}}, {{"id", "chan-2"}, {"displayName", "Avisos"}}});
  // The second channel's messages always fail, for the window's failed-channel notice.
  graph.set_response("GET", graph_path("/teams/team-1/channels/chan-2/messages"),
                     velmor::testing::FakeGraph::server_error());
  // One group chat and a few channel messages from the last days, so a Teams
  // run stores them; the photo requests find nothing (404).
  const auto teams_message = [](const char* id, const char* html, const char* user_id, const char* name, int days) {
    return json{{"id", id},
                {"body", {{"contentType", "html"}, {"content", html}}},
                {"createdDateTime", days_ago(days)},
                {"lastModifiedDateTime", days_ago(days)},
                {"webUrl", std::string("https://chat.brenlow.example/m/") + id},
                {"from", {{"user", {{"id", user_id}, {"displayName", name}}}}}};
  };
  graph.set_collection(graph_path("/me/chats"), {{{"id", "chat-1"},
                                                  {"chatType", "group"},
                                                  {"topic", "Tutoría 3ºB"},
                                                  {"webUrl", "https://chat.brenlow.example/c/chat-1"},
                                                  {"createdDateTime", days_ago(20)},
                                                  {"lastUpdatedDateTime", days_ago(1)}}});
  graph.set_collection(graph_path("/me/chats/chat-1/members"),
                       {{{"id", "mb-1"}, {"userId", "u-irene"}, {"displayName", "Irene Valdés"},
                         {"email", "irene.valdes@brenlow.example"}},
                        {{"id", "mb-2"}, {"userId", "u-tomas"}, {"displayName", "Tomás Llera"},
                         {"email", "tomas.llera@brenlow.example"}}});
  graph.set_collection(graph_path("/me/chats/chat-1/messages"),
                       {teams_message("tm-1", "<p>¿Quién lleva las notas de la evaluación?</p>", "u-irene",
                                      "Irene Valdés", 2),
                        teams_message("tm-2", "<p>Yo las subo el jueves.</p>", "u-tomas", "Tomás Llera", 1)});
  graph.set_collection(graph_path("/teams/team-1/channels/chan-1/messages"),
                       {teams_message("cm-1", "<p>El claustro se mueve al aula magna.</p>", "u-irene", "Irene Valdés", 3),
                        teams_message("cm-2", "<p>Recordad traer el calendario de exámenes.</p>", "u-tomas",
                                      "Tomás Llera", 2)});
  graph.set_collection(graph_path("/me/onenote/notebooks"), {onenote_item("nb-1", "displayName", "Cuaderno de clase")});
  graph.set_collection(graph_path("/me/onenote/notebooks/nb-1/sections"),
                       {onenote_item("sec-1", "displayName", "Unidad 1")});
  graph.set_collection(graph_path("/me/onenote/sections/sec-1/pages"),
                       {onenote_item("pg-1", "title", "La célula"), onenote_item("pg-2", "title", "Fotosíntesis")});
  velmor::testing::FakeHttpResponse page =
      FakeHttpResponse::text(200, "<html><body><h1>Fotosíntesis</h1><p>La luz se convierte en energía.</p></body></html>");
  page.content_type = "text/html";
  graph.set_response("GET", graph_path("/me/onenote/pages/pg-2/content"), page);
  velmor::testing::FakeHttpResponse cell =
      FakeHttpResponse::text(200, "<html><body><h1>La célula</h1><p>Unidad básica de los seres vivos.</p></body></html>");
  cell.content_type = "text/html";
  graph.set_response("GET", graph_path("/me/onenote/pages/pg-1/content"), cell);

  // A drive with one folder of two text files.
  auto drive_file = [](const std::string& id, const std::string& name, std::int64_t size) {
    return json{{"id", id},
                {"name", name},
                {"size", size},
                {"lastModifiedDateTime", "2026-02-" + std::to_string(10 + size % 10) + "T09:00:00Z"},
                {"webUrl", "https://files.brenlow.example/drive/" + id},
                {"file", {{"mimeType", "text/plain"}}},
                {"parentReference", {{"id", "fold-clases"}, {"path", "/drive/root:/Clases"}}}};
  };
  const json clases{{"id", "fold-clases"},
                    {"name", "Clases"},
                    {"folder", {{"childCount", 2}}},
                    {"parentReference", {{"id", "root-id"}, {"path", "/drive/root:"}}}};
  graph.set_delta(graph_path("/me/drive/root/delta"),
                  {{clases, drive_file("od-1", "programa_biologia.txt", 61), drive_file("od-2", "rubrica_ensayo.txt", 43)}});
  // The folder picker's listing: folders and files side by side, as the
  // service lists a folder's children.
  graph.set_collection(graph_path("/me/drive/root/children"),
                       {clases,
                        json{{"id", "fold-trabajos"},
                             {"name", "Trabajos de investigación del segundo trimestre"},
                             {"folder", {{"childCount", 0}}},
                             {"parentReference", {{"id", "root-id"}, {"path", "/drive/root:"}}}},
                        json{{"id", "od-3"},
                             {"name", "horario.txt"},
                             {"size", 12},
                             {"file", {{"mimeType", "text/plain"}}},
                             {"parentReference", {{"id", "root-id"}, {"path", "/drive/root:"}}}}});
  graph.set_collection(graph_path("/me/drive/items/fold-clases/children"),
                       {drive_file("od-1", "programa_biologia.txt", 61), drive_file("od-2", "rubrica_ensayo.txt", 43)});
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"od-1", "Programa de Biología: la célula, la fotosíntesis y la herencia."},
           {"od-2", "Rúbrica del ensayo: argumento, fuentes y redacción."}}) {
    FakeHttpResponse r = FakeHttpResponse::text(200, text);
    r.content_type = "application/octet-stream";
    graph.set_response("GET", {"me", "drive", "items", id, "content"}, r);
  }
}

}  // namespace

int main() {
  velmor::testing::FakeIdentity identity;
  identity.set_account(velmor::testing::fake_account("usuaria.uno@alumnos.brenlow.example"));
  // The browser's step: the authorize page signs the account in at once and
  // sends the browser back to the loopback callback.
  const auto settings = identity.settings(9898);
  for (const auto* tenant : {&settings.default_tenant, &settings.secondary_tenant}) {
    identity.server().on("GET", fmt::format("/{}/oauth2/v2.0/authorize", tenant->tenant_id),
                         [&identity](const FakeHttpRequest& r) {
                           const std::string url = identity.server().url(r.path) + "?" + r.query;
                           const auto code = identity.authorize(url);
                           const auto params = velmor::testing::parse_form(r.query);
                           const auto redirect = params.count("redirect_uri") ? params.at("redirect_uri") : "";
                           FakeHttpResponse out = FakeHttpResponse::text(302, "");
                           out.headers.emplace_back(
                               "Location", fmt::format("{}?code={}&state={}", redirect, code.code, code.state));
                           return out;
                         });
  }

  velmor::testing::FakeGraph graph(identity);
  serve_workspace(graph);

  FakeOpenAiServer model;
  model.respond_with(model_turn);

  velmor::testing::FakeMedia media;
  media.images_answer(200, velmor::testing::FakeMedia::images_body({kPngBase64}));

  velmor::testing::FakeHttpServer speech;
  std::mutex spoken_mu;
  std::string spoken;
  speech.on("POST", "/cognitiveservices/v1", [&](const FakeHttpRequest& r) {
    {
      std::lock_guard lock(spoken_mu);
      spoken = r.body;
    }
    FakeHttpResponse out = FakeHttpResponse::text(200, "ID3fake-mp3");
    out.content_type = "audio/mpeg";
    return out;
  });
  speech.on("GET", "/last", [&](const FakeHttpRequest&) {
    std::lock_guard lock(spoken_mu);
    return FakeHttpResponse::text(200, spoken);
  });
  // Recognition: what the WAV header says is kept for the test to read; the
  // answer is the service's simple format.
  json heard = json::object();
  speech.on("POST", "/speech/recognition/conversation/cognitiveservices/v1", [&](const FakeHttpRequest& r) {
    const auto u16 = [&r](std::size_t at) {
      return r.body.size() < at + 2 ? 0u : unsigned(std::uint8_t(r.body[at])) | unsigned(std::uint8_t(r.body[at + 1])) << 8;
    };
    const auto u32 = [&u16](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    {
      std::lock_guard lock(spoken_mu);
      heard = {{"riff", r.body.substr(0, 4) == "RIFF" && r.body.substr(8, 4) == "WAVE"},
               {"format", u16(20)}, {"channels", u16(22)}, {"rate", u32(24)}, {"bits", u16(34)},
               {"data_bytes", u32(40)}, {"bytes", r.body.size()}, {"content_type", r.header("Content-Type").value_or("")},
               {"query", r.query}};
    }
    return FakeHttpResponse::json(200, json{{"RecognitionStatus", "Success"}, {"DisplayText", kVoiceQuestion}}.dump());
  });
  speech.on("GET", "/last-stream-times", [&](const FakeHttpRequest&) {
    std::lock_guard lock(burst_times.mu);
    return FakeHttpResponse::json(
        200, json{{"first_delta_ms", burst_times.first_delta_ms}, {"last_byte_ms", burst_times.last_byte_ms}}.dump());
  });
  speech.on("GET", "/last-audio", [&](const FakeHttpRequest&) {
    std::lock_guard lock(spoken_mu);
    return FakeHttpResponse::json(200, heard.dump());
  });

  std::cout << json{{"identity", identity.server().url()},
                    {"graph", graph.base()},
                    {"model", model.base_url()},
                    {"media", media.base()},
                    {"speech", speech.url()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  model.stop();
  speech.stop();
  identity.server().stop();
  return 0;
}
