/*
 * Turns the sign-in tokens and the user's profile into JSON text and keeps each as one item of the
 * secret store, under a service name given by the caller. Two record tables define the fields for
 * both directions, so writing and reading cannot drift apart. Each read fetches the item, checks
 * its UTF-8 and then parses it; errors get a prefix for the failed step, and store failures keep
 * the kind that callers act on.
 */
#include "auth/stored_tokens.h"

#include "auth/identity_client.h"
#include "auth/settings.h"
#include "core/json_record.h"
#include "core/text.h"
#include "secrets/secret_store.h"

#include <fmt/format.h>

namespace velmor::auth {

// Found by argument-dependent lookup from the record reader and writer.
const core::json::Record<StoredTokens>& json_table(core::json::Tag<StoredTokens>) {
  // Built on the first call and kept for the whole run, which makes the returned reference valid
  // for good; the language makes this first initialization thread-safe. Renaming a key here would
  // stop records that are already stored from being read as before.
  static const auto table = core::json::Record<StoredTokens>("StoredTokens")
                                .required("access_token", &StoredTokens::access_token)
                                .optional("refresh_token", &StoredTokens::refresh_token)
                                .optional("expires_at", &StoredTokens::expires_at)
                                .optional("tenant_id", &StoredTokens::tenant_id);
  return table;
}

const core::json::Record<MicrosoftUser>& json_table(core::json::Tag<MicrosoftUser>) {
  using U = MicrosoftUser;
  // `picture` has no entry, so the photo is not part of the JSON form.
  static const auto table = core::json::Record<U>("MicrosoftUser")
                                .required("id", &U::id)
                                .required("email", &U::email)
                                .required("name", &U::name)
                                .optional("given_name", &U::given_name)
                                .optional("family_name", &U::family_name)
                                .optional("job_title", &U::job_title)
                                .optional("department", &U::department)
                                .optional("office_location", &U::office_location)
                                .optional("preferred_language", &U::preferred_language)
                                .optional("manager_name", &U::manager_name);
  return table;
}

std::string stored_tokens_to_json(const StoredTokens& tokens) {
  return core::json::to_text(tokens);
}

core::Result<StoredTokens> stored_tokens_from_json(std::string_view text) {
  return core::json::from_text<StoredTokens>(text);
}

core::Status keychain_store_tokens(secrets::SecretStore& store, std::string_view service,
                                   const StoredTokens& tokens) {
  // Token, refresh token, expiry and tenant go in as a single value, so one write replaces them
  // together and an expiry cannot end up beside another token.
  auto stored = store.set(service, kTokenAccount, stored_tokens_to_json(tokens));
  if (!stored.ok())
    return stored.error().prefixed("Failed to store token in keychain");
  return {};
}

core::Result<StoredTokens> keychain_read_tokens(secrets::SecretStore& store, std::string_view service) {
  // The store's error kind is passed on because refresh_microsoft_session depends on it: NotFound
  // ends the session, while a locked store does not.
  auto value = store.get(service, kTokenAccount);
  if (!value.ok())
    return core::Error(
        fmt::format("Failed to retrieve token from keychain: {}", value.error().full_message()),
        value.error().kind());
  // Checked before parsing, and reported as Parse like broken JSON. A damaged record is therefore
  // never mistaken for a missing one, and a refresh that meets it returns an error without signing
  // out.
  if (!core::is_valid_utf8(*value))
    return core::Error("Invalid UTF-8 in keychain token: invalid utf-8 sequence", core::ErrorKind::Parse);
  auto tokens = stored_tokens_from_json(*value);
  if (!tokens.ok())
    return core::Error(
        fmt::format("Failed to deserialize tokens from JSON: {}", tokens.error().full_message()),
        core::ErrorKind::Parse);
  return tokens;
}

core::Status keychain_delete_tokens(secrets::SecretStore& store, std::string_view service) {
  (void)store.remove(service, kProfileAccount);  // often none
  // The profile has been removed by now, so it does not stay behind if this step fails. Only the
  // token item decides the result.
  auto removed = store.remove(service, kTokenAccount);
  if (!removed.ok())
    return core::Error(
        fmt::format("Failed to delete token from keychain: {}", removed.error().full_message()),
        removed.error().kind());
  return {};
}

// Reads and parses the whole record, so a damaged item answers false just as a missing one does.
bool has_stored_tokens(secrets::SecretStore& store) {
  return keychain_read_tokens(store, kServiceName).ok();
}

core::Status keychain_store_profile(secrets::SecretStore& store, std::string_view service, const MicrosoftUser& user) {
  // Works on a copy, so the caller's user keeps the photo for the running session.
  MicrosoftUser kept = user;
  kept.picture.reset();  // a photo is large and shown again once online
  auto stored = store.set(service, kProfileAccount, core::json::to_text(kept));
  if (!stored.ok()) return stored.error().prefixed("Failed to keep the user profile in keychain");
  return {};
}

// Follows the same steps as the token read. restore_offline treats each failure alike: without a
// readable profile there is no offline session.
core::Result<MicrosoftUser> keychain_read_profile(secrets::SecretStore& store, std::string_view service) {
  auto value = store.get(service, kProfileAccount);
  if (!value.ok())
    return core::Error(fmt::format("Failed to retrieve the kept user profile: {}", value.error().full_message()),
                       value.error().kind());
  if (!core::is_valid_utf8(*value)) return core::Error("Invalid UTF-8 in the kept user profile", core::ErrorKind::Parse);
  auto user = core::json::from_text<MicrosoftUser>(*value);
  if (!user.ok())
    return core::Error(fmt::format("Failed to read the kept user profile: {}", user.error().full_message()),
                       core::ErrorKind::Parse);
  return user;
}

}  // namespace velmor::auth
