#pragma once
// A SecretStore that runs every call of another store on its own worker
// thread and waits for it at most a time limit. The desktop's keyring may
// hang (a prompt nobody answers, a locked collection, a stuck D-Bus peer):
// after one call runs out of time it is cancelled (interrupt()), and the
// store counts as unavailable for the rest of the session and answers at
// once, so no caller (start-up, the window's thread) waits on it twice.

#include "core/clock.h"
#include "secrets/secret_store.h"

#include <memory>

namespace velmor::secrets {

// The time limit of one keyring call in the program.
inline constexpr std::chrono::seconds kSecretCallLimit{3};

// The text of every error a store answers while the keyring cannot be used.
inline constexpr std::string_view kSecretsUnavailableText = "El llavero del sistema no está disponible";

class TimedSecretStore : public SecretStore {
 public:
  TimedSecretStore(std::shared_ptr<SecretStore> inner, core::Clock::duration limit,
                   core::Clock& clock = core::system_clock());
  ~TimedSecretStore() override;

  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account,
                   std::string_view value) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<std::vector<std::string>> accounts(std::string_view service) override;

  // False once a call ran out of time.
  bool available() const;

  struct Worker;

 private:
  template <class T>
  core::Result<T> run(std::string_view what, std::function<core::Result<T>(SecretStore&)> call);

  std::shared_ptr<Worker> worker_;
  core::Clock::duration limit_;
  core::Clock& clock_;
};

}  // namespace velmor::secrets
