/*
 * Keeps a table of external tool servers and carries each one from stored configuration to a live
 * connection whose tools can be called. Configurations come from the file or from an add;
 * connecting opens a transport, shakes hands, lists the tools, then filters, caps and renames them
 * before storing them in the server's entry. A call goes the other way: the exposed name is split
 * into server and tool, checked against the stored list and sent over that entry's connection.
 * Entries are shared pointers, and work done without the lock compares the pointer with the table
 * afterwards, so an attempt for a replaced entry cannot write into its successor. A remote session
 * lost during a call is handed to a background loop, which must end before the manager does.
 */
#include "mcp_servers/external/server_manager.h"
#include "core/paths.h"

#include "core/text.h"
#include "logger/logger.h"
#include "mcp/mcp_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace velmor::mcp_servers::external {
namespace {

// Log module for the registry's own events: connecting, dropping, reconnecting and the
// configuration file.
constexpr std::string_view kModule = "external_mcp";
// Log module for what a server offers: filtered, left out or cut tools and instructions.
constexpr std::string_view kClientModule = "mcp_external";

// Server "files" with tool "read" becomes "ext_files_read". resolve() undoes this, so the prefix
// must stay four bytes long and the separator an underscore.
std::string exposed_name(const std::string& server, const std::string& tool) {
  return fmt::format("ext_{}_{}", server, tool);
}

// Needs a string under "name", since get throws on any other type. The optional fields are
// type-checked first and stay at their defaults when absent or of another type.
mcp::McpToolInfo tool_info(const std::string& server, nlohmann::json record) {
  mcp::McpToolInfo info;
  info.name = exposed_name(server, record["name"].get<std::string>());
  // The raw record takes the exposed name as well, so both forms of the tool agree.
  record["name"] = info.name;
  if (auto t = record.find("title"); t != record.end() && t->is_string()) info.title = t->get<std::string>();
  if (auto d = record.find("description"); d != record.end() && d->is_string())
    info.description = d->get<std::string>();
  if (auto s = record.find("inputSchema"); s != record.end() && s->is_object()) info.input_schema = *s;
  // Moved last, because the lookups above read from the record.
  info.record = std::move(record);
  return info;
}

// What one server may add to every request: past these its tools are left
// out or cut, so one server cannot slow every chat turn down.
void cap_registration(const std::string& server, std::vector<nlohmann::json>& records) {
  // Counted here and logged once after the pass, so many oversized tools give one warning.
  std::size_t oversized = 0;
  // The predicate also edits: it shortens a long description in place before it decides whether
  // the tool stays.
  std::erase_if(records, [&](nlohmann::json& t) {
    if (auto d = t.find("description"); d != t.end() && d->is_string() &&
                                        d->get_ref<const std::string&>().size() > kMaxToolDescriptionBytes)
      *d = std::string(core::safe_truncate(d->get_ref<const std::string&>(), kMaxToolDescriptionBytes)) + "…";
    auto schema = t.find("inputSchema");
    // The limit applies to the schema's serialized text. A tool without a schema stays, and so
    // does one of exactly 16384 bytes.
    if (schema == t.end() || schema->dump().size() <= kMaxToolSchemaBytes) return false;
    ++oversized;
    return true;
  });
  if (oversized > 0)
    logger::warn(kClientModule, fmt::format("Server '{}': {} tools left out, their input schema is over {} bytes",
                                            server, oversized, kMaxToolSchemaBytes));
  // Runs after the schema check, so tools left out there take no place: 130 offered with 5
  // oversized leaves 125, and none is cut here. Otherwise the first 128 in the server's order
  // stay.
  if (records.size() > kMaxToolsPerServer) {
    logger::warn(kClientModule, fmt::format("Server '{}': offers {} tools, only the first {} are registered", server,
                                            records.size(), kMaxToolsPerServer));
    records.resize(kMaxToolsPerServer);
  }
}

// Why a server could not be reached, as the user reads it: by the failure's
// kind, never by its text (which goes to the log).
std::string spawn_cause(const core::Error& e, const ExternalServerConfig& config) {
  if (e.is(core::ErrorKind::NotFound))
    return fmt::format("No se encontró el programa «{}»: revisa que esté instalado.", config.command);
  return fmt::format("No se pudo iniciar el programa «{}».", config.command);
}

// `limit` serves only the timeout text, in whole seconds rounded down: 30000 ms reads as 30 s,
// 1500 ms as 1 s.
std::string connect_cause(const core::Error& e, const ExternalServerConfig& config,
                          std::chrono::milliseconds limit) {
  switch (e.kind()) {
    case core::ErrorKind::Timeout:
      return fmt::format("No respondió en {} s. Un servidor que se descarga al iniciar (npx -y) puede tardar más "
                         "sin conexión: instálalo antes.",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    case core::ErrorKind::Connect:
      return fmt::format("No se pudo conectar con {}: el servidor no está disponible.",
                         config.remote_url.value_or("el servidor"));
    case core::ErrorKind::Cancelled: return "Se canceló la conexión.";
    case core::ErrorKind::InvalidInput:
      return "La dirección del servidor no admite su token: usa una dirección https.";
    case core::ErrorKind::Parse: return "El servidor respondió algo que no es el protocolo de herramientas.";
    case core::ErrorKind::Io: return "El servidor cerró la conexión o respondió con un error.";
    default: return "El servidor rechazó la conexión.";
  }
}

// A cancellation becomes one fixed word, whatever detail the error carries; other kinds keep their
// full message.
std::string error_text(const core::Error& e) {
  if (e.kind() == core::ErrorKind::Cancelled) return "cancelled";
  return e.full_message();
}

// The name an unreadable file is moved to: beside it, with the time.
std::filesystem::path set_aside_name(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp takes 16 characters and the terminator, so 32 bytes are enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto out = path;
  out += std::string(".unreadable-") + stamp;
  // The stamp counts whole seconds, so two files set aside within one second would share a name,
  // and a POSIX rename replaces its target. The suffix -1, -2 and so on finds a free one.
  for (int i = 1; std::filesystem::exists(out); ++i) {
    out = path;
    out += fmt::format(".unreadable-{}-{}", stamp, i);
  }
  return out;
}

}  // namespace

std::string ExternalServerStatus::label() const {
  switch (kind) {
    case Kind::Disconnected: return "disconnected";
    case Kind::Connecting: return "connecting";
    case Kind::Connected: return "connected";
    case Kind::Error: return "error: " + message;
  }
  // Reached only for a value outside the enum. With no default case, compilers can warn when a new
  // kind is not handled above.
  return "disconnected";
}

ExternalServerManager::ExternalServerManager(ServerManagerOptions options) : options_(std::move(options)) {}

// The reconnection tasks capture `this`, so they must have ended before the members are destroyed;
// the call waits for them.
ExternalServerManager::~ExternalServerManager() { disconnect_all_external_servers(); }

// A name can be both dormant and registered, for example when the file lists it once disabled and
// once enabled. The registered entry counts and the name is left out here.
std::vector<std::string> ExternalServerManager::dormant_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : dormant_)
    if (!servers_.contains(c.name)) out.push_back(c.name);
  return out;
}

// `connection` is the one the failed call used. If two calls fail on the same session, the first
// clears it from the entry, so the second no longer matches and returns. The same test protects a
// newer connection from a late failure on the old one.
void ExternalServerManager::dropped(const std::string& name, const std::shared_ptr<McpConnection>& connection) {
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    // A child that ended stays as it is; a remote session is tried again.
    if (it == servers_.end() || it->second->connection != connection || !it->second->config.remote_url) return;
    entry = it->second;
    // Must come before the status is set, because it resets the status to Disconnected.
    stop_client(*entry);
    entry->status = {ExternalServerStatus::Kind::Error, "connection lost",
                     "Se perdió la conexión con el servidor; se intentará reconectar."};
    if (entry->reconnecting) return;
    entry->reconnecting = true;
  }
  logger::warn(kModule, fmt::format("External server '{}' dropped its session: reconnecting", name));
  // Taken only after `mu_` has been released, so the two locks are never nested here. The task
  // gets its own copy of the stop token under this lock, so replacing the member later does not
  // change which token the loop watches.
  std::lock_guard lock(reconnect_mu_);
  // A loop as long as the server stays away: a dedicated task.
  reconnects_.push_back(core::default_task_pool().spawn_dedicated(
      [this, name, entry, stop = reconnect_stop_] { reconnect_loop(name, entry, stop); }));
}

// Runs until the server is connected, the stop token fires, or the name no longer leads to this
// same entry. Comparing the entry and not just the name ends the loop when the server was replaced
// under an unchanged name.
void ExternalServerManager::reconnect_loop(std::string name, std::shared_ptr<Entry> entry,
                                           core::CancellationToken stop) {
  core::Clock& clock = options_.clock ? *options_.clock : core::system_clock();
  auto still_ours = [&] {
    std::shared_lock lock(mu_);
    auto it = servers_.find(name);
    return it != servers_.end() && it->second == entry;
  };
  for (std::size_t attempt = 0;; ++attempt) {
    // The index stops at the last element: attempts 0 to 5 wait 1, 2, 5, 15, 30 and 60 seconds,
    // and attempt 6 onwards waits 60 again.
    const auto wait = kReconnectWaits[std::min(attempt, std::size(kReconnectWaits) - 1)];
    if (stop.wait_for(clock, wait) || !still_ours()) break;
    auto connected = connect_external_server(name, stop);
    if (connected.ok()) {
      logger::info(kModule, fmt::format("Reconnected external server: {}", name));
      break;
    }
    // Someone else connected it, or it was removed: nothing is left to do. Other failures are
    // tried again, including another attempt already under way.
    if (is_server_error<ExternalServerError::AlreadyConnected>(connected.error()) ||
        is_server_error<ExternalServerError::NotFound>(connected.error()))
      break;
    logger::warn(kModule, fmt::format("Reconnecting '{}' failed (attempt {}): {}", name, attempt + 1,
                                      connected.error().message()));
  }
  // The flag is read under `mu_` by dropped() and call_tool(), so it is cleared under the same
  // lock.
  std::unique_lock lock(mu_);
  entry->reconnecting = false;
}

// The caller must keep everyone else off the entry, by holding `mu_` exclusively. The
// configuration stays, so the server can be connected again; a caller that wants a status other
// than Disconnected sets it afterwards.
void ExternalServerManager::stop_client(Entry& entry) {
  auto connection = std::move(entry.connection);
  entry.connection.reset();
  if (connection) connection->close();
  entry.tools.clear();
  entry.instructions.reset();
  entry.status = ExternalServerStatus{};
}

core::Status ExternalServerManager::add_external_server(ExternalServerConfig config,
                                                        const core::CancellationToken& cancel) {
  {
    std::shared_lock lock(mu_);
    // Replacing a registered name adds no entry, so it is still allowed when all 10 places are
    // taken.
    if (servers_.size() >= kMaxExternalServers && !servers_.contains(config.name))
      return server_error(
          ExternalServerError::Config{fmt::format("Maximum of {} external servers reached", kMaxExternalServers)});
  }
  // Name and flag are copied now, because the configuration is moved into the entry below.
  const std::string name = config.name;
  const bool connect = config.auto_connect;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    // A replacement that says nothing about allowed tools inherits the old restriction, so an edit
    // does not silently open up every tool.
    if (it != servers_.end() && !config.allowed_tools) config.allowed_tools = it->second->config.allowed_tools;
    auto entry = std::make_shared<Entry>();
    entry->config = std::move(config);
    if (it != servers_.end()) stop_client(*it->second);
    // A new Entry object rather than an update in place: attempts and reconnection loops still
    // holding the old one see a different pointer and give up.
    servers_[name] = std::move(entry);
    // A disabled entry left under this name would return to the file once the registered one is
    // removed.
    std::erase_if(dormant_, [&](const ExternalServerConfig& c) { return c.name == name; });
  }
  auto saved = save_external_servers_file();
  // A failed save ends here without connecting, but the server stays registered in memory.
  if (!saved.ok()) return saved;
  if (connect) return connect_external_server(name, cancel);
  return core::ok();
}

core::Status ExternalServerManager::remove_external_server(const std::string& name) {
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return server_error(ExternalServerError::NotFound{name});
    stop_client(*it->second);
    // An attempt under way may still hold the entry. It finds the name gone when it finishes and
    // closes its own connection.
    servers_.erase(it);
  }
  return save_external_servers_file();
}

core::Status ExternalServerManager::save_external_servers_file() {
  // Held from the snapshot to the end of the write. With the snapshot outside it, a slower save
  // could overwrite a newer file with older entries.
  std::lock_guard save_lock(save_mu_);
  std::vector<ExternalServerConfig> configs;
  {
    // The table is locked only for the copy, so disk access does not hold up calls and listings.
    std::shared_lock lock(mu_);
    for (const auto& [name, entry] : servers_) configs.push_back(entry->config);
    for (const auto& c : dormant_)
      if (!servers_.contains(c.name)) configs.push_back(c);
  }
  const std::string text = servers_file_text(configs);
  const auto& path = options_.config_path;
  std::error_code ec;
  if (path.has_parent_path()) core::create_private_dirs(path.parent_path(), ec);
  if (ec) return server_error(ExternalServerError::Config{fmt::format("Failed to create config dir: {}", ec.message())});
  auto written = replace_file(path, text);
  if (!written.ok())
    return server_error(
        ExternalServerError::Config{fmt::format("Failed to write {}: {}", path.string(), written.error().message())});
  return core::ok();
}

core::Status ExternalServerManager::load_external_servers_file() {
  const auto& path = options_.config_path;
  std::error_code ec;
  // A missing file is not an error: nothing gets registered.
  if (!std::filesystem::exists(path, ec)) return core::ok();
  auto set_aside = [&] {
    // The user's entries must survive the next save, which rewrites the file.
    const auto aside = set_aside_name(path);
    std::error_code rename_ec;
    std::filesystem::rename(path, aside, rename_ec);
    if (rename_ec)
      logger::error(kModule, fmt::format("Could not set aside {}: {}", path.string(), rename_ec.message()));
    else
      logger::warn(kModule, fmt::format("Set aside the unreadable {} as {}", path.string(), aside.string()));
  };
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    // An empty file passes this test: inserting no characters sets the fail bit on `buf`, not on
    // `in`, so the parser decides about it.
    if (!in || in.bad()) {
      const std::string reason = std::error_code(errno, std::generic_category()).message();
      set_aside();
      return server_error(ExternalServerError::Config{fmt::format("Failed to read {}: {}", path.string(), reason)});
    }
    text = buf.str();
  }
  auto parsed = core::json::from_text<ExternalServersFile>(text);
  if (!parsed.ok()) {
    set_aside();
    return server_error(ExternalServerError::Config{
        fmt::format("Failed to parse {}: {}", path.string(), parsed.error().full_message())});
  }
  // Locked only after parsing succeeded, so a file that cannot be read or parsed leaves the
  // registry untouched. Nothing is connected here; connect_auto_servers() does that.
  std::unique_lock lock(mu_);
  for (auto& config : parsed->servers) {
    if (!config.enabled) {
      // Of several disabled entries with one name the last wins, as it does for enabled ones
      // through the map assignment below.
      std::erase_if(dormant_, [&](const ExternalServerConfig& c) { return c.name == config.name; });
      dormant_.push_back(std::move(config));
      continue;
    }
    auto entry = std::make_shared<Entry>();
    const std::string name = config.name;
    entry->config = std::move(config);
    servers_[name] = std::move(entry);
  }
  return core::ok();
}

// Works in three steps: reserve the entry under the lock, talk to the server without it, then
// store the outcome under it if the entry is still registered. Every way out after the reservation
// must replace the Connecting status of a registered entry, or later attempts would be refused.
core::Status ExternalServerManager::connect_external_server(const std::string& name,
                                                            const core::CancellationToken& cancel) {
  std::shared_ptr<Entry> entry;
  ExternalServerConfig config;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return server_error(ExternalServerError::NotFound{name});
    entry = it->second;
    // Looks at the connection, not the status, so a server whose connection has closed can be
    // connected again.
    if (entry->is_connected()) return server_error(ExternalServerError::AlreadyConnected{name});
    if (entry->status.kind == ExternalServerStatus::Kind::Connecting)
      return server_error(ExternalServerError::ConnectionFailed{name, "a connection attempt is already under way"});
    entry->status = {ExternalServerStatus::Kind::Connecting, {}};
    // A copy, so the exchange below can read it without the lock.
    config = entry->config;
  }
  // Common exit for failures: the technical text goes to the status message and the Spanish cause
  // beside it, but only while this entry is still the registered one. The caller gets the error
  // either way.
  auto fail = [&](ExternalServerError error, const std::string& status_text, std::string cause) -> core::Status {
    logger::warn(kModule, fmt::format("External server '{}' did not connect: {}", name, error.message()));
    std::unique_lock lock(mu_);
    if (auto it = servers_.find(name); it != servers_.end() && it->second == entry)
      entry->status = {ExternalServerStatus::Kind::Error, status_text, std::move(cause)};
    return error.to_error();
  };

  std::shared_ptr<Transport> transport;
  if (config.remote_url) {
    auto made = HttpTransport::create(*config.remote_url, bearer_token(config));
    if (!made.ok()) {
      const std::string reason = made.error().full_message();
      return fail(ExternalServerError::ConnectionFailed{name, reason}, reason,
                  connect_cause(made.error(), config, options_.connect_limit));
    }
    transport = std::move(*made);
  } else {
    core::ChildOptions child;
    child.program = config.command;
    child.args = config.args;
    for (const auto& [key, value] : config.env) child.environment[key] = value;
    auto made = StdioTransport::spawn(child);
    if (!made.ok()) {
      const std::string reason = made.error().message();
      return fail(ExternalServerError::SpawnFailed{name, reason}, reason, spawn_cause(made.error(), config));
    }
    transport = std::move(*made);
  }

  auto connection = McpConnection::open(transport);
  // One deadline for both exchanges: with 30 s in all, a handshake that takes 20 s leaves 10 s for
  // the tool list. The steady clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_limit;
  auto initialized = connection->initialize(options_.client_version, cancel, deadline);
  if (!initialized.ok()) {
    connection->close();
    const std::string reason = error_text(initialized.error());
    return fail(ExternalServerError::ConnectionFailed{name, reason}, reason,
                connect_cause(initialized.error(), config, options_.connect_limit));
  }
  auto listed = connection->list_tools(cancel, deadline);
  if (!listed.ok()) {
    connection->close();
    const std::string reason = error_text(listed.error());
    return fail(ExternalServerError::ConnectionFailed{name, reason}, reason,
                connect_cause(listed.error(), config, options_.connect_limit));
  }

  std::vector<nlohmann::json> records = std::move(*listed);
  const std::size_t listed_count = records.size();
  // An absent list and an empty one both mean no restriction.
  if (config.allowed_tools && !config.allowed_tools->empty()) {
    const auto& allowed = *config.allowed_tools;
    // Compares the server's own tool names, since the "ext_" form is only made further down. An
    // allowed name the server does not offer has no effect.
    std::erase_if(records, [&](const nlohmann::json& t) {
      return std::find(allowed.begin(), allowed.end(), t["name"].get<std::string>()) == allowed.end();
    });
    if (records.size() < listed_count)
      logger::info(kClientModule, fmt::format("Server '{}': filtered tools {}/{} (allowed_tools whitelist)", name,
                                              records.size(), listed_count));
  }
  // Comes after the allow list, so the cap counts only wanted tools: of 200 offered with 3
  // allowed, those 3 stay wherever they stood in the list.
  cap_registration(name, records);
  std::vector<mcp::McpToolInfo> tools;
  for (auto& r : records) tools.push_back(tool_info(name, std::move(r)));
  std::optional<std::string> instructions = initialized->instructions;
  if (instructions && instructions->size() > kMaxToolDescriptionBytes) {
    logger::warn(kClientModule, fmt::format("Server '{}': instructions cut to {} bytes", name, kMaxToolDescriptionBytes));
    instructions = std::string(core::safe_truncate(*instructions, kMaxToolDescriptionBytes)) + "…";
  }

  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(name);
    // Tools, instructions, connection and status change under one lock, so readers never see a
    // connected server with its tools still missing. The connection is moved only in this branch;
    // otherwise it is still here to be closed below.
    if (it != servers_.end() && it->second == entry) {
      entry->tools = std::move(tools);
      entry->instructions = std::move(instructions);
      entry->connection = std::move(connection);
      entry->status = {ExternalServerStatus::Kind::Connected, {}};
      return core::ok();
    }
  }
  // Replaced or removed while connecting: this connection belongs to no one.
  connection->close();
  return server_error(ExternalServerError::ConnectionFailed{name, "the server was removed while connecting"});
}

std::vector<std::pair<std::string, core::Status>> ExternalServerManager::connect_auto_servers() {
  // Names are collected first because connect_external_server() locks `mu_` exclusively, which
  // would deadlock under the shared lock held here.
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, entry] : servers_)
      if (entry->config.auto_connect && !entry->is_connected()) names.push_back(name);
  }
  std::vector<std::pair<std::string, core::Status>> out;
  // One failure does not stop the rest; each attempted server gets its own outcome, in name order.
  for (auto& name : names) {
    auto outcome = connect_external_server(name);
    out.emplace_back(std::move(name), std::move(outcome));
  }
  return out;
}

void ExternalServerManager::disconnect_all_external_servers() {
  // Reconnections first, outside the registry's lock (they take it).
  std::vector<core::TaskHandle<void>> reconnects;
  {
    std::lock_guard lock(reconnect_mu_);
    reconnect_stop_.cancel();
    // A cancelled token stays cancelled, so a fresh one is put in place for reconnections started
    // after this call.
    reconnect_stop_ = core::CancellationToken();
    reconnects = std::move(reconnects_);
    reconnects_.clear();
  }
  // Neither lock may be held here: a loop takes `mu_` to check its entry and to clear its flag
  // before it ends.
  for (auto& t : reconnects) (void)t.wait();
  std::unique_lock lock(mu_);
  // Side by side: each stop may wait out its child's grace before the kill.
  // Threads of their own: this also runs from the destructor, when the
  // pool may already be closed, and a stop must still happen.
  std::vector<std::thread> stops;
  // Each thread works on a different entry while this one holds `mu_` for all of them. The raw
  // pointers stay valid because the map cannot change before the joins. Entries without a
  // connection are skipped and keep their status, such as an earlier error.
  for (auto& [name, entry] : servers_)
    if (entry->connection) stops.emplace_back([entry = entry.get()] { stop_client(*entry); });
  for (auto& t : stops) t.join();
}

std::vector<mcp::McpToolInfo> ExternalServerManager::list_external_tools() const {
  std::shared_lock lock(mu_);
  std::vector<mcp::McpToolInfo> out;
  // A closed connection hides its tools even while the entry still stores them.
  for (const auto& [name, entry] : servers_)
    if (entry->is_connected()) out.insert(out.end(), entry->tools.begin(), entry->tools.end());
  return out;
}

// The status and `connected` can differ: a local server whose process ended keeps its stored tools
// and status, while `connected` turns false.
std::vector<ServerSnapshot> ExternalServerManager::servers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerSnapshot> out;
  for (const auto& [name, entry] : servers_)
    out.push_back({name, entry->status, entry->tools.size(), entry->is_connected(), entry->instructions});
  return out;
}

std::optional<ExternalServerConfig> ExternalServerManager::config_of(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return it->second->config;
}

// Splits at the first underscore, and that reading wins if its server is registered. For
// "ext_my_files_read" it gives "my" and "files_read"; if only "my_files" is registered, the search
// below gives "my_files" and "read".
core::Result<ExternalServerManager::Target> ExternalServerManager::resolve(const std::string& name) const {
  // Skips the four bytes of "ext_" without comparing them. The min keeps substr from throwing on a
  // shorter name, which then fails as not found.
  const std::string rest = name.substr(std::min<std::size_t>(name.size(), 4));
  const auto cut = rest.find('_');
  if (cut == std::string::npos) return server_error(ExternalServerError::ToolNotFound{name, ""});
  Target first{rest.substr(0, cut), rest.substr(cut + 1)};
  if (first.server.empty() || first.tool.empty())
    return server_error(ExternalServerError::ToolNotFound{name, first.server});
  if (servers_.contains(first.server)) return first;
  // A registered name that itself holds "_": the longest that fits.
  const std::string* best = nullptr;
  for (const auto& [server, entry] : servers_) {
    // The size test demands at least one character of tool name after the underscore, and it also
    // keeps the index below within bounds.
    if (rest.size() > server.size() + 1 && rest.compare(0, server.size(), server) == 0 &&
        rest[server.size()] == '_' && (!best || server.size() > best->size()))
      best = &server;
  }
  if (best) return Target{*best, rest.substr(best->size() + 1)};
  // No registered server fits, so the first split goes back and call() reports its server as not
  // found.
  return first;
}

core::Result<nlohmann::json> ExternalServerManager::call(const std::string& name, const nlohmann::json& arguments,
                                                    const core::CancellationToken& cancel) {
  std::shared_ptr<McpConnection> connection;
  Target target;
  {
    std::shared_lock lock(mu_);
    auto resolved = resolve(name);
    if (!resolved.ok()) return std::move(resolved).error();
    target = *resolved;
    auto it = servers_.find(target.server);
    if (it == servers_.end()) return server_error(ExternalServerError::NotFound{target.server});
    const Entry& entry = *it->second;
    if (!entry.is_connected()) return server_error(ExternalServerError::NotConnected{target.server});
    const std::string exposed = exposed_name(target.server, target.tool);
    // Only stored tools can be called, so one removed by the allow list or the caps is refused
    // here, before anything is sent.
    if (std::none_of(entry.tools.begin(), entry.tools.end(), [&](const auto& t) { return t.name == exposed; }))
      return server_error(ExternalServerError::ToolNotFound{target.tool, target.server});
    // The shared pointer keeps the connection object alive during the call, even if the server is
    // removed meanwhile.
    connection = entry.connection;
  }
  if (connection->closed()) return server_error(ExternalServerError::NotConnected{target.server});
  std::optional<nlohmann::json> args;
  // Anything but an object, null included, is passed on as no arguments.
  if (arguments.is_object()) args = arguments;
  auto result = connection->call_tool(target.tool, args, cancel);
  if (!result.ok()) {
    // A session that ended, or an answer outside the protocol (a server
    // started again answers a session it no longer knows with an HTTP
    // error): the session is over. A tool's own failure comes as a protocol
    // error and keeps it.
    const bool transport_failed = result.error().is(core::ErrorKind::Io) || result.error().is(core::ErrorKind::Connect);
    // A call cancelled by its caller says nothing about the session, so it does not drop it. The
    // drop comes before the return, so call_tool() already finds the entry disconnected and marked
    // as reconnecting.
    if (!cancel.is_cancelled() && (connection->closed() || transport_failed)) dropped(target.server, connection);
    return server_error(ExternalServerError::ToolCallFailed{target.server, error_text(result.error())});
  }
  return std::move(*result);
}

std::string ExternalServerManager::call_tool(const std::string& name, const nlohmann::json& arguments,
                                             const core::CancellationToken& cancel) {
  auto result = call(name, arguments, cancel);
  if (!result.ok()) {
    // A remote server that went away: said plainly, for the model to pass on.
    const auto& failure = result.error();
    // Stays empty for errors other than a failed call or a missing connection; those go straight
    // to the plain message.
    std::string server;
    if (const ExternalServerError* why = server_error_of(failure)) {
      if (const auto* e = std::get_if<ExternalServerError::ToolCallFailed>(&why->value())) server = e->server;
      if (const auto* e = std::get_if<ExternalServerError::NotConnected>(&why->value())) server = e->server;
    }
    if (!server.empty()) {
      std::shared_lock lock(mu_);
      auto it = servers_.find(server);
      // Only a remote server that is down gets the Spanish text. A failure on a connection that is
      // still open, or from a local server, is reported with its own message.
      if (it != servers_.end() && it->second->config.remote_url && !it->second->is_connected())
        return mcp::router_error_text(
            it->second->reconnecting
                ? fmt::format("El servidor externo «{}» no está disponible en este momento (se perdió la conexión); "
                              "Velmor intentará reconectarlo. Vuelve a intentarlo más tarde.",
                              server)
                : fmt::format("El servidor externo «{}» no está conectado: revisa su estado en Herramientas.",
                              server));
    }
    return mcp::router_error_text(failure.message());
  }
  std::string joined;
  bool first = true;
  if (auto content = result->find("content"); content != result->end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object() || item.value("type", std::string()) != "text") continue;
      // A flag rather than a test for empty text, so an empty first item still counts: "" and "a"
      // give a newline followed by "a".
      if (!first) joined += '\n';
      joined += item.value("text", std::string());
      first = false;
    }
  }
  // A tool that reports its own failure still answered properly, so its joined text is kept and
  // only wrapped in the error form.
  if (result->value("isError", false) == true) return mcp::router_error_text(joined);
  return joined;
}

}  // namespace velmor::mcp_servers::external
