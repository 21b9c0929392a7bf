/*
 * Collects the local account's names and home directory from the environment and the password
 * database, and looks for synced folders at fixed places under the home directory. Missing account
 * facts become defaults or empty optionals, while the folder search returns an error without a
 * usable home path. Folder labels are derived from directory names alone. Nothing is cached, so
 * each call reads its sources again.
 */
#include "system_info/user_info.h"

#include "core/text.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace velmor::system_info {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is set and valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as a value: with an empty USER, get_user_info keeps
  // the empty name and does not turn to USERNAME.
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The search resumes behind the inserted text, so a replacement containing the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The order of the tests matters: the fixed organisation label wins over the general dash rule,
// which turns "OneDrive-North" into "OneDrive - North".
std::string display_name(const std::string& name) {
  if (name.find("BrenlowdeHalvard") != std::string::npos || name.find("Brenlow de Halvard") != std::string::npos)
    return "OneDrive - Brenlow de Halvard";
  if (name.find('-') != std::string::npos) return replace_all(name, "OneDrive-", "OneDrive - ");
  if (name == "OneDrive") return "OneDrive Personal";
  return name;
}

// Takes the text between the first and second dash: in "OneDrive-North-Sales" they stand at 8 and
// 14, which gives the five characters "North". A name ending at its first dash gives an empty
// string, not none.
std::optional<std::string> business_account(const std::string& name) {
  const auto first = name.find('-');
  if (first == std::string::npos) return std::nullopt;
  const auto next = name.find('-', first + 1);
  const std::string part = name.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
  return std::string(core::trim(part));
}

}  // namespace

nlohmann::ordered_json to_json(const UserInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["username"] = info.username;
  out["full_name"] = info.full_name ? nlohmann::ordered_json(*info.full_name) : nlohmann::ordered_json();
  out["home_dir"] = info.home_dir;
  out["email"] = info.email ? nlohmann::ordered_json(*info.email) : nlohmann::ordered_json();
  return out;
}

std::optional<std::string> account_full_name(const std::string& username) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The strings of the found entry point into this buffer, so it must live until the name has been
  // copied out.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, so 16384
    // bytes can grow six times before the lookup gives up.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_gecos) return std::nullopt;
    break;
  }
  std::string gecos = core::utf8_lossy(found->pw_gecos);
  const std::string name(core::trim(std::string_view(gecos).substr(0, gecos.find(','))));
  if (name.empty()) return std::nullopt;
  return name;
}

UserInfo get_user_info() {
  UserInfo info;
  info.username = env_text("USER").value_or(env_text("USERNAME").value_or("Usuario"));
  info.home_dir = env_text("HOME").value_or(env_text("USERPROFILE").value_or(""));
  info.full_name = account_full_name(info.username);
  return info;
}

nlohmann::ordered_json to_json(const OneDriveFolder& folder) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = folder.path;
  out["name"] = folder.name;
  out["is_business"] = folder.is_business;
  out["account_name"] = folder.account_name ? nlohmann::ordered_json(*folder.account_name) : nlohmann::ordered_json();
  return out;
}

nlohmann::ordered_json to_json(const std::vector<OneDriveFolder>& folders) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const OneDriveFolder& f : folders) out.push_back(to_json(f));
  return out;
}

core::Result<std::vector<OneDriveFolder>> detect_onedrive_folders() {
  const char* home_env = std::getenv("HOME");
  if (!home_env) return core::Error("environment variable not found", core::ErrorKind::NotFound);
  if (!core::is_valid_utf8(home_env))
    return core::Error(fmt::format("environment variable was not valid unicode: {}", core::debug_quoted(home_env)));
  const fs::path home(home_env);

  std::vector<OneDriveFolder> folders;
  std::set<std::string> taken;
  std::error_code ec;

  const fs::path personal = home / "OneDrive";
  if (fs::is_directory(personal, ec)) {
    const std::string path = core::utf8_lossy(personal.native());
    if (taken.insert(path).second) folders.push_back({path, "OneDrive Personal", false, std::nullopt});
  }

  const fs::path cloud = home / "Library" / "CloudStorage";
  if (fs::is_directory(cloud, ec)) {
    fs::directory_iterator it(cloud, ec);
    // An error while opening or advancing ends the scan quietly, and the folders found so far are
    // still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = core::utf8_lossy(it->path().filename().native());
      if (!name.starts_with("OneDrive")) continue;
      const std::string path = core::utf8_lossy(it->path().native());
      if (!taken.insert(path).second) continue;
      // A bare "OneDrive" entry would get the same label as the folder directly under the home
      // directory, so it is left out when that one was found.
      if (name == "OneDrive" && std::any_of(folders.begin(), folders.end(),
                                            [](const OneDriveFolder& f) { return f.name == "OneDrive Personal"; }))
        continue;
      const bool business = name.find('-') != std::string::npos;
      folders.push_back({path, display_name(name), business, business_account(name)});
    }
  }
  return folders;
}

}  // namespace velmor::system_info
