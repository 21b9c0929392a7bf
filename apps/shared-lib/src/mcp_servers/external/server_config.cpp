/*
 * Describes how server configurations map to JSON, chooses the bearer token for a remote server,
 * and produces and saves the file's text.
 */
#include "mcp_servers/external/server_config.h"

#include "core/replace_file.h"

namespace velmor::mcp_servers::external {

// secret_env and bearer_env have no row here, so they are neither written nor read back; code that
// loads the file has to set them again.
const core::json::Record<ExternalServerConfig>& ExternalServerConfig::json_table() {
  static const auto table = core::json::Record<ExternalServerConfig>("ExternalServerConfig")
                                .required("name", &ExternalServerConfig::name)
                                .required("command", &ExternalServerConfig::command)
                                .required("args", &ExternalServerConfig::args)
                                .defaulted("env", &ExternalServerConfig::env)
                                .required("enabled", &ExternalServerConfig::enabled)
                                .defaulted("auto_connect", &ExternalServerConfig::auto_connect)
                                .defaulted("allowed_tools", &ExternalServerConfig::allowed_tools,
                                          core::json::FieldOptions{.skip_if_absent = true})
                                .defaulted("remote_url", &ExternalServerConfig::remote_url)
                                .accept_array();
  return table;
}

const core::json::Record<ExternalServersFile>& ExternalServersFile::json_table() {
  static const auto table =
      core::json::Record<ExternalServersFile>("ExternalServersFile").defaulted("servers", &ExternalServersFile::servers);
  return table;
}

std::optional<std::string> bearer_token(const ExternalServerConfig& config) {
  std::optional<std::string> token;
  // A named variable rules out the single-entry fallback: bearer_env "A" with env {"B": "x"} gives
  // no token. With bearer_env unset, {"B": "x"} gives "x", while two entries give none because the
  // choice would be ambiguous.
  if (config.bearer_env) {
    if (auto it = config.env.find(*config.bearer_env); it != config.env.end()) token = it->second;
  } else if (config.env.size() == 1) {
    token = config.env.begin()->second;
  }
  // An empty value counts as no token, so a credential blanked in the file is not sent as an empty
  // one.
  if (token && token->empty()) token.reset();
  return token;
}

std::string servers_file_text(const std::vector<ExternalServerConfig>& servers) {
  ExternalServersFile file;
  // Values are cleared in this copy, so the caller's configurations keep their credentials. The
  // variable names stay in the text, and a secret name absent from env is not added.
  file.servers = servers;
  for (auto& s : file.servers)
    for (const auto& key : s.secret_env)
      if (auto it = s.env.find(key); it != s.env.end()) it->second.clear();
  return core::json::to_text(file, 2);
}

core::Status replace_file(const std::filesystem::path& path, std::string_view text) {
  auto written = core::replace_file(path, text);
  // Keeps the message but reports every failure as Io, whatever kind the lower call gave.
  if (!written.ok()) return core::Error(written.error().message(), core::ErrorKind::Io);
  return {};
}

}  // namespace velmor::mcp_servers::external
