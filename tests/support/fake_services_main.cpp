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
// refusal (HTTP 400).

#include "support/fake_identity.h"
#include "support/fake_llm_servers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    "[WEB:https://es.wikipedia.org/wiki/Fotos%C3%ADntesis].\n\n"
    "- **Fase luminosa**: en los tilacoides\n- **Ciclo de Calvin**: en el estroma\n\n"
    "Si quieres, puedo ampliar cualquier punto.";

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

}  // namespace

int main() {
  velmor::testing::FakeIdentity identity;
  identity.set_account(velmor::testing::fake_account("ana.perez@alumnos.brenlow.example"));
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

  FakeOpenAiServer model;
  model.respond_with(model_turn);

  std::cout << json{{"identity", identity.server().url()},
                    {"graph", identity.server().url("/v1.0")},
                    {"model", model.base_url()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  model.stop();
  identity.server().stop();
  return 0;
}
