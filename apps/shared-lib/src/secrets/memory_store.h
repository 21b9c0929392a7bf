#pragma once
// A SecretStore that keeps its items in memory, for tests. It can be told to
// refuse every call, the way an absent keyring does, or to be locked: items
// are listed but their values cannot be read, changed or deleted.

#include "core/mutex.h"
#include "secrets/secret_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::secrets {

class MemorySecretStore : public SecretStore {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account,
                   std::string_view value) override;
  core::Status remove(std::string_view service, std::string_view account) override;
  core::Result<std::vector<std::string>> accounts(std::string_view service) override;

  // While set, every call fails with this error.
  void fail_with(std::optional<core::Error> error);

  // While locked, a stored item answers locked_error() to every call but
  // accounts(); a missing one is still not found.
  void set_locked(bool locked);

  // Every item, keyed by (service, account).
  std::map<std::pair<std::string, std::string>, std::string> items() const;

 private:
  mutable core::Mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_ VELMOR_GUARDED_BY(mutex_);
  std::optional<core::Error> failure_ VELMOR_GUARDED_BY(mutex_);
  bool locked_ VELMOR_GUARDED_BY(mutex_) = false;
};

}  // namespace velmor::secrets
