#pragma once
// Facts about the local account and its synced OneDrive folders that the
// page shows during setup and in the storage settings.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmor::system_info {

struct UserInfo {
  std::string username;
  std::optional<std::string> full_name;
  std::string home_dir;
  std::optional<std::string> email;  // always none here

  bool operator==(const UserInfo&) const = default;
};

// {"username", "full_name", "home_dir", "email"} in this order.
nlohmann::ordered_json to_json(const UserInfo& info);

// The login name from USER (else USERNAME, else "Usuario"), the home from
// HOME (else USERPROFILE, else empty) and the full name of the account
// database's entry for that login, when it has one. Never fails.
UserInfo get_user_info();

// The account's full name: the first comma-separated field of its comment
// (GECOS) field, trimmed; none when the account or the name is missing.
std::optional<std::string> account_full_name(const std::string& username);

struct OneDriveFolder {
  std::string path;
  std::string name;
  bool is_business = false;
  std::optional<std::string> account_name;

  bool operator==(const OneDriveFolder&) const = default;
};

nlohmann::ordered_json to_json(const OneDriveFolder& folder);
nlohmann::ordered_json to_json(const std::vector<OneDriveFolder>& folders);

// "~/OneDrive" and the "OneDrive*" entries of "~/Library/CloudStorage", in
// order of discovery, without repeats. Fails only when HOME is unset
// ("environment variable not found").
core::Result<std::vector<OneDriveFolder>> detect_onedrive_folders();

}  // namespace velmor::system_info
