#pragma once
// A SecretStore that runs every call of another store on its own worker
// thread and waits for it at most a time limit. The desktop's keyring may
// hang (a prompt nobody answers, a locked collection, a stuck D-Bus peer):
// a call that runs out of time is cancelled (interrupt()), and from then on
// the calls of start-up and the window answer "unavailable" at once, so none
// of them waits on the keyring twice. A call the user started (signing in,
// saving a key) always tries the keyring again, and when the keyring shows
// its prompt it waits for the user's answer, up to a longer limit or until
// interrupt(). Any answered call makes the keyring usable again for all.

#include "core/clock.h"
#include "secrets/secret_store.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace velmor::secrets {

// The time limit of one keyring call in the program.
inline constexpr std::chrono::seconds kSecretCallLimit{3};

// How long a call the user started waits for the answer to a keyring prompt.
inline constexpr std::chrono::seconds kSecretPromptLimit{120};

// The text of every error a store answers while the keyring cannot be used.
inline constexpr std::string_view kSecretsUnavailableText = "El llavero del sistema no está disponible";

// The text of a call whose keyring prompt was dismissed or left unanswered.
inline constexpr std::string_view kSecretPromptNotAnsweredText =
    "No se confirmó el llavero del sistema en la ventana que se abrió";

// Carried by the error of a call whose keyring prompt was dismissed or left
// unanswered, so a caller can ask the user to answer it next time.
struct PromptNotAnswered {};

// That error: `detail` under kSecretPromptNotAnsweredText, with its kind
// (Cancelled when dismissed, Timeout when left unanswered).
inline core::Error prompt_not_answered(std::string detail, core::ErrorKind kind) {
  return core::Error(std::move(detail), kind)
      .context(std::string(kSecretPromptNotAnsweredText))
      .with_payload(PromptNotAnswered{});
}

class TimedSecretStore : public SecretStore {
 public:
  TimedSecretStore(std::shared_ptr<SecretStore> inner, core::Clock::duration limit,
                   core::Clock& clock = core::system_clock(),
                   core::Clock::duration prompt_limit = kSecretPromptLimit);
  ~TimedSecretStore() override;

  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account,
                   std::string_view value) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<std::vector<std::string>> accounts(std::string_view service) override;

  // The user gave up: a call waiting on a prompt answers Cancelled at once
  // and the keyring's call is cancelled (which closes its prompt).
  void interrupt() override;

  // Told true when a call the user started waits on a keyring prompt, and
  // false when that wait ends. Called on the caller's thread, outside locks.
  void set_user_prompt_listener(std::function<void(bool waiting)> listener);

  // False from a call that ran out of time until a later call is answered.
  bool available() const;

  struct Worker;

 private:
  template <class T>
  core::Result<T> run(std::string_view what, std::function<core::Result<T>(SecretStore&)> call);

  std::shared_ptr<Worker> worker_;
  core::Clock::duration limit_;
  core::Clock::duration prompt_limit_;
  core::Clock& clock_;
};

}  // namespace velmor::secrets
