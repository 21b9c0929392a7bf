#pragma once
// The sign-in tokens kept across runs: one item of the secret store (service
// "Velmor-Desktop", account "oauth-tokens") holding the compact JSON form of
// StoredTokens. Tokens are never written anywhere else.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::secrets {
class SecretStore;
}

namespace velmor::auth {

inline constexpr std::string_view kTokenAccount = "oauth-tokens";
// The signed-in user's profile, kept beside the tokens so that a start
// without a network still knows who is signed in.
inline constexpr std::string_view kProfileAccount = "user-profile";

struct MicrosoftUser;

struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds, UTC
  std::optional<std::string> tenant_id;

  bool operator==(const StoredTokens&) const = default;
};

// {"access_token":..,"refresh_token":..,"expires_at":..,"tenant_id":..}, absent values as null.
std::string stored_tokens_to_json(const StoredTokens& tokens);
core::Result<StoredTokens> stored_tokens_from_json(std::string_view text);

// Creates the item or replaces its value.
core::Status keychain_store_tokens(secrets::SecretStore& store, std::string_view service,
                                   const StoredTokens& tokens);
core::Result<StoredTokens> keychain_read_tokens(secrets::SecretStore& store, std::string_view service);
// Fails also when there is no item. The kept profile goes with the tokens.
core::Status keychain_delete_tokens(secrets::SecretStore& store, std::string_view service);

// The profile copy: the user without the photo.
core::Status keychain_store_profile(secrets::SecretStore& store, std::string_view service, const MicrosoftUser& user);
core::Result<MicrosoftUser> keychain_read_profile(secrets::SecretStore& store, std::string_view service);
// Whether a readable record is stored under "Velmor-Desktop".
bool has_stored_tokens(secrets::SecretStore& store);

}  // namespace velmor::auth
