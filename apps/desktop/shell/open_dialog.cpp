/*
 * Turns the page's JSON messages into a DialogRequest and works out the answers of dialogs that
 * are not shown. read_shell_request does the parsing, and read_dialog_request narrows its result
 * to open dialogs. A bad name or id rejects the whole message, while a bad payload field only
 * leaves its default.
 */
#include "shell/open_dialog.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <system_error>

namespace velmor::shell {

std::optional<DialogRequest> read_shell_request(std::string_view text) {
  // Only the page's own shell messages are parsed twice; commands pass at once.
  if (text.find("shell_") == std::string_view::npos) return std::nullopt;
  // With exceptions switched off, broken JSON gives a discarded value, which the object test
  // rejects.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return std::nullopt;
  const std::string n = name->get<std::string>();
  DialogRequest request;
  if (n == kOpenDialogMessage) request.kind = ShellRequestKind::OpenDialog;
  else if (n == kSaveDialogMessage) request.kind = ShellRequestKind::SaveDialog;
  else if (n == kWriteTextFileMessage) request.kind = ShellRequestKind::WriteTextFile;
  else if (n == kRestartMessage) request.kind = ShellRequestKind::Restart;
  else return std::nullopt;
  const auto id = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    // Narrowing without this test would turn 4294967296 into 0, the id of another callback.
    // Negative, fractional and quoted ids have already been refused above.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  const auto success = id("success");
  const auto failure = id("failure");
  if (!success || !failure) return std::nullopt;
  request.success = *success;
  request.failure = *failure;
  const auto payload = message.find("payload");
  if (payload != message.end() && payload->is_object()) {
    // A field of the wrong type counts as absent: a null title reads as empty, and "folder": 1
    // reads as false.
    const auto text_of = [&](const char* key) {
      const auto it = payload->find(key);
      return it != payload->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto flag = [&](const char* key) {
      const auto it = payload->find(key);
      return it != payload->end() && it->is_boolean() && it->get<bool>();
    };
    request.folder = flag("folder");
    request.multiple = flag("multiple");
    request.title = text_of("title");
    request.default_name = text_of("defaultName");
    request.path = text_of("path");
    request.contents = text_of("contents");
  }
  return request;
}

std::optional<DialogRequest> read_dialog_request(std::string_view text) {
  auto request = read_shell_request(text);
  if (!request || request->kind != ShellRequestKind::OpenDialog) return std::nullopt;
  return request;
}

std::vector<std::filesystem::path> test_dialog_answer(std::string_view value) {
  if (value.empty()) return {};
  const std::filesystem::path named(value);
  std::error_code ec;
  // A ".dialog" path that is missing or is a folder is returned as the answer itself; the error
  // code overload keeps the test from throwing.
  if (named.extension() != ".dialog" || !std::filesystem::is_regular_file(named, ec)) return {named};
  std::vector<std::filesystem::path> lines;
  std::ifstream in(named);
  // Blank lines are dropped, so a file holding nothing else answers like a closed dialog.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

}  // namespace velmor::shell
