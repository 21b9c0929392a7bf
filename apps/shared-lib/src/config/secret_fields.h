#pragma once
// The secret members of the configuration and their items in the secret
// store: one item per member, under one service, keyed by the member's place
// (model keys by the entry's id).

#include "core/result.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::secrets {
class SecretStore;
}

namespace velmor::config {

struct AppConfig;

inline constexpr std::string_view kConfigSecretService = "Velmor-Desktop-Config";

struct SecretSlot {
  std::string account;
  std::string* value;
};

// Every secret member that holds a value (an absent optional key is none).
std::vector<SecretSlot> secret_slots(AppConfig& config);

// Fills each member that is the empty string from the store. A missing item
// leaves it empty; a store that refuses access is logged and leaves it empty.
void fill_secrets_from_store(AppConfig& config, secrets::SecretStore& store);

// Stores every non-empty secret member and blanks it in `config`. Answers the
// accounts that now hold a value.
core::Result<std::set<std::string>> move_secrets_to_store(AppConfig& config,
                                                          secrets::SecretStore& store);

// Deletes the configuration's items whose account is not in `keep`: secrets
// of removed entries and of members that were cleared.
void remove_stale_secrets(secrets::SecretStore& store, const std::set<std::string>& keep);

}  // namespace velmor::config
