#include "secrets/secret_store.h"

#include <fmt/format.h>

namespace velmor::secrets {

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
