#include "shell/open_dialog.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <system_error>

namespace velmor::shell {

std::optional<DialogRequest> read_dialog_request(std::string_view text) {
  // The page's calls are far larger than this only for pasted images.
  if (text.find(kOpenDialogMessage) == std::string_view::npos) return std::nullopt;
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string() || name->get<std::string>() != kOpenDialogMessage)
    return std::nullopt;
  const auto id = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  const auto success = id("success");
  const auto failure = id("failure");
  if (!success || !failure) return std::nullopt;
  DialogRequest request;
  request.success = *success;
  request.failure = *failure;
  const auto payload = message.find("payload");
  if (payload != message.end() && payload->is_object()) {
    request.folder = payload->value("folder", false);
    request.multiple = payload->value("multiple", false);
    if (auto title = payload->find("title"); title != payload->end() && title->is_string())
      request.title = title->get<std::string>();
  }
  return request;
}

std::vector<std::filesystem::path> test_dialog_answer(std::string_view value) {
  if (value.empty()) return {};
  const std::filesystem::path named(value);
  std::error_code ec;
  if (named.extension() != ".dialog" || !std::filesystem::is_regular_file(named, ec)) return {named};
  std::vector<std::filesystem::path> lines;
  std::ifstream in(named);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

}  // namespace velmor::shell
