#pragma once
// SecretStore over the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Items go to the default collection with the attributes
// "service" and "account". Calls block on D-Bus; they are safe from any thread.
// Reads never ask to unlock: an item in a locked collection answers
// locked_error(). A prompt the keyring shows (the Secret Service's Prompt
// call, seen on the session bus connection) is told to the prompt listener.

#include "core/mutex.h"
#include "secrets/secret_store.h"

#include <mutex>
#include <set>

typedef struct _GCancellable GCancellable;

namespace velmor::secrets {

class LibsecretStore : public SecretStore {
 public:
  LibsecretStore() = default;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account,
                   std::string_view value) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<std::vector<std::string>> accounts(std::string_view service) override;

  // Cancels the D-Bus calls in progress.
  void interrupt() override;

  void set_prompt_listener(std::function<void()> listener) override;

  class Call;

 private:
  core::Mutex mu_;
  std::set<GCancellable*> in_flight_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::secrets
