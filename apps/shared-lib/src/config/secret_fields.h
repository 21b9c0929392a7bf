#pragma once
// The secret members of the configuration and their items in the secret
// store: one item per member, under one service, keyed by the member's place
// (model keys by the entry's id).

#include "core/result.h"

#include <filesystem>
#include <map>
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

// What the store is known to hold for a configuration's members, by account:
// the values read at load and those written by the last save. Only these
// items are ever deleted, so a save of defaults after a failed read leaves
// the keys of the entries it never saw.
using KnownSecrets = std::map<std::string, std::string>;

// The user-facing text of a save that needed the keyring and could not reach it.
inline constexpr std::string_view kKeyringUnavailableText =
    "El llavero del sistema no está disponible; la clave no se guardó";

// Fills each member that is the empty string from the store. A missing item
// leaves it empty; a store that refuses access is logged and leaves it empty.
// Answers the values it read.
KnownSecrets fill_secrets_from_store(AppConfig& config, secrets::SecretStore& store);

// Stores every non-empty secret member and blanks it in `config`. Answers the
// accounts that now hold a value. A store that refuses fails the save only for
// a value that differs from `known` (a new or changed secret).
core::Result<KnownSecrets> move_secrets_to_store(AppConfig& config, secrets::SecretStore& store,
                                                 const KnownSecrets& known);

// Stores the non-empty secret members whose value differs from `known` and
// answers them by account; `config` is left as it is. A value the store
// refuses fails as it would in a save.
core::Result<KnownSecrets> store_changed_secrets(AppConfig& config, secrets::SecretStore& store,
                                                 const KnownSecrets& known);

// Deletes the items of `known` that are not in `keep`: secrets of entries the
// user removed and of members the user cleared.
void remove_stale_secrets(secrets::SecretStore& store, const KnownSecrets& known, const KnownSecrets& keep);

// True while some secret setting could not be read from the store (the
// keyring was unavailable or refused): the user must be told, since those
// settings look empty.
bool secrets_left_unread();

// True when the key of the model entry `entry_id` could not be read: the
// entry looks keyless only because the keyring would not give the key.
bool model_key_left_unread(std::string_view entry_id);

// The user-facing text of a request that needs such a key.
inline constexpr std::string_view kModelKeyUnreadText =
    "El llavero del sistema no está disponible: no se pudo leer la clave de este modelo. Desbloquea el llavero "
    "y vuelve a abrir Velmor.";

// The registry of known values per configuration file, for this process.
KnownSecrets known_secrets(const std::filesystem::path& file);
void set_known_secrets(const std::filesystem::path& file, KnownSecrets known);

}  // namespace velmor::config
