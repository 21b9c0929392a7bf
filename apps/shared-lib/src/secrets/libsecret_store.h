#pragma once
// SecretStore over the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Items go to the default collection with the attributes
// "service" and "account". Calls block on D-Bus; they are safe from any thread.

#include "secrets/secret_store.h"

namespace velmor::secrets {

class LibsecretStore : public SecretStore {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account,
                   std::string_view value) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<std::vector<std::string>> accounts(std::string_view service) override;
};

}  // namespace velmor::secrets
