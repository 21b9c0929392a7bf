/*
 * Counts, per thread, the live scopes that mark keyring calls as the user's, and builds the two
 * errors that stores share.
 */
#include "secrets/secret_store.h"

#include <fmt/format.h>

namespace velmor::secrets {

namespace {
// A counter rather than a flag, so scopes nest: with two alive it is 2, and ending the inner one
// leaves 1, still active.
thread_local int user_started_depth = 0;
}  // namespace

UserStartedCalls::UserStartedCalls() { ++user_started_depth; }
UserStartedCalls::~UserStartedCalls() { --user_started_depth; }
bool UserStartedCalls::active() { return user_started_depth > 0; }

core::Error not_found_error(std::string_view service, std::string_view account) {
  return core::Error(fmt::format("no secret stored for service \"{}\", account \"{}\"", service, account),
                     core::ErrorKind::NotFound);
}

core::Error locked_error(std::string_view service, std::string_view account) {
  return core::Error(fmt::format("the keyring is locked: the secret for service \"{}\", account \"{}\" cannot be read",
                                 service, account),
                     core::ErrorKind::Io);
}

}  // namespace velmor::secrets
