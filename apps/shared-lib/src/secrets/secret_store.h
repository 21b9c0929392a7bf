#pragma once
// Per-user secret storage: one item per (service, account) pair holding an
// opaque byte string. The program uses the desktop's Secret Service; tests
// use the in-memory store.

#include "core/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::secrets {

// Service name of the sign-in tokens' item.
inline constexpr std::string_view kDesktopService = "Velmor-Desktop";

// While one lives, the keyring calls made on its thread count as started by
// the user: they may make the keyring ask the user (to create or unlock a
// keyring) and wait for the answer. Other calls never make it ask.
class UserStartedCalls {
 public:
  UserStartedCalls();
  ~UserStartedCalls();
  UserStartedCalls(const UserStartedCalls&) = delete;
  UserStartedCalls& operator=(const UserStartedCalls&) = delete;

  // Whether the calls of this thread are now the user's.
  static bool active();
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value; an error of kind NotFound when there is no such item.
  virtual core::Result<std::string> get(std::string_view service, std::string_view account) = 0;

  // Creates the item or replaces the value of the existing one.
  virtual core::Status set(std::string_view service, std::string_view account,
                           std::string_view value) = 0;

  // Deletes the item; an error of kind NotFound when there is none.
  virtual core::Status remove(std::string_view service, std::string_view account) = 0;

  // The accounts that have an item under the service, sorted.
  virtual core::Result<std::vector<std::string>> accounts(std::string_view service) = 0;

  // Makes the calls now waiting on the store (on other threads) give up as
  // soon as they can; later calls are not affected.
  virtual void interrupt() {}

  // `listener` is told, on any thread, when a call now running has made the
  // keyring show a prompt to the user (a password to choose or to unlock).
  virtual void set_prompt_listener(std::function<void()> listener) { (void)listener; }
};

// The error a store answers for a missing item.
core::Error not_found_error(std::string_view service, std::string_view account);

// The error a store answers for an item it holds but cannot open while the
// keyring is locked: the value is there, only out of reach.
core::Error locked_error(std::string_view service, std::string_view account);

}  // namespace velmor::secrets
