// Benchmark (not a test): reads a 5 MB page of messages and a 200-item delta
// page with the strict Graph records, beside nlohmann::json::parse of the same
// bytes in the same run, and prints both rates in MB/s.

#include "graph_client/drive_records.h"
#include "microsoft_search/mail_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Adds messages until their own serialised sizes reach 5 MiB, so the count follows from the size.
// The finished page is slightly larger, as the separators and the envelope come on top.
std::string messages_page() {
  json value = json::array();
  std::string body;
  // The sentence is 60 bytes in UTF-8, so the body is 3,600. The preview's cut at 255 bytes falls
  // after four sentences and "Texto del mensa", between ASCII letters; a cut inside an accented
  // letter would make dump() throw on invalid UTF-8.
  for (int i = 0; i < 60; ++i) body += "Texto del mensaje con acentos: canción, árbol, pingüino. ";
  std::size_t size = 0;
  for (int i = 0; size < 5u * 1024 * 1024; ++i) {
    json m = {{"@odata.etag", fmt::format("W/\"{}\"", i)},
              {"id", fmt::format("AAMkAGI2TG93AAA{:08}=", i)},
              {"subject", fmt::format("Asunto {}", i)},
              {"from", {{"emailAddress", {{"name", "Luis Gómez"}, {"address", "luis@brenlow.example"}}}}},
              {"toRecipients", {{{"emailAddress", {{"name", "Ana"}, {"address", "ana@brenlow.example"}}}}}},
              {"receivedDateTime", "2025-03-03T08:30:00Z"},
              {"bodyPreview", body.substr(0, 255)},
              {"body", {{"contentType", "html"}, {"content", "<p>" + body + "</p>"}}},
              {"hasAttachments", i % 3 == 0},
              {"importance", "normal"},
              {"isRead", i % 2 == 0},
              {"webLink", fmt::format("https://outlook.example/owa/?ItemID={}", i)},
              {"conversationId", fmt::format("conv-{}", i / 4)}};
    // Measured before the move below, which leaves `m` without its content.
    size += m.dump().size();
    value.push_back(std::move(m));
  }
  return json{{"@odata.context", "https://graph.example/v1.0/$metadata#messages"},
              {"@odata.count", value.size()},
              {"value", value},
              {"@odata.nextLink", "https://graph.example/v1.0/me/messages?$skip=50"}}
      .dump();
}

// Fixed at 200 items whatever their size, which makes a far smaller page than the messages; main
// gives it 500 rounds instead of 10 to have enough to time.
std::string delta_page() {
  json value = json::array();
  for (int i = 0; i < 200; ++i) {
    value.push_back({{"id", fmt::format("01BYE5RZ{:08}", i)},
                     {"name", fmt::format("Documento {}.docx", i)},
                     {"size", 10240 + i},
                     {"lastModifiedDateTime", "2025-02-01T12:00:00Z"},
                     {"createdDateTime", "2025-01-01T12:00:00Z"},
                     {"webUrl", fmt::format("https://drive.example/Documento{}.docx", i)},
                     {"file",
                      {{"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                       {"hashes", {{"quickXorHash", "aGFzaGhhc2hoYXNoaGFzaA=="}}}}},
                     {"parentReference", {{"id", "root"}, {"path", "/drive/root:/Clases"}, {"driveType", "business"}}},
                     {"@microsoft.graph.downloadUrl", fmt::format("https://download.example/{}", i)}});
  }
  // Carries a delta link and no next link, the form of the last page of a delta answer.
  return json{{"value", value}, {"@odata.deltaLink", "https://graph.example/v1.0/me/drive/root/delta?token=x"}}.dump();
}

// MB/s over `rounds` runs of `fn`.
double rate(const std::string& bytes, int rounds, const std::function<bool()>& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!fn()) {
      // A failed read does not end the program: its rate is given as 0 and the other measurements
      // go on.
      fmt::print(stderr, "read failed\n");
      return 0;
    }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Bytes read in all rounds, in units of 1024 * 1024, per second: a 5 MiB page read 10 times in
  // 0.5 s gives 100 MB/s.
  return static_cast<double>(bytes.size()) * rounds / (1024.0 * 1024.0) / seconds;
}

// Times both readers on the same string, one after the other. The strict side goes from text to a
// finished `Record`, the plain side only to a JSON tree, so the gap shows what the typed records
// cost or save.
template <class Record>
void compare(const char* name, const std::string& bytes, int rounds) {
  const double strict = rate(bytes, rounds, [&] { return core::json::from_text<Record>(bytes).ok(); });
  // The last argument turns exceptions off, so bad input comes back as a discarded value and
  // counts as a failed read.
  const double plain = rate(bytes, rounds, [&] { return !json::parse(bytes, nullptr, false).is_discarded(); });
  fmt::print("{:<22} {:>8.2f} MB  strict records {:>8.1f} MB/s   nlohmann::json::parse {:>8.1f} MB/s\n", name,
             static_cast<double>(bytes.size()) / (1024.0 * 1024.0), strict, plain);
}

}  // namespace

int main() {
  // The page is a temporary that lives until the call returns, so building it is outside the timed
  // part.
  compare<microsoft_search::MessagesResponse>("MessagesResponse", messages_page(), 10);
  compare<graph_client::DeltaResponse>("DeltaResponse (200)", delta_page(), 500);
  return 0;
}
