/*
 * Keeps secrets in a map under one mutex and imitates a failing or locked keyring. Every store
 * operation checks failure_ before anything else, so a set failure hides both the items and the
 * lock.
 */
#include "secrets/memory_store.h"

namespace velmor::secrets {

namespace {
// Copies both views, so the map's keys do not depend on the caller's strings.
std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

core::Result<std::string> MemorySecretStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  auto it = items_.find(key_of(service, account));
  // Looked up before the lock check, so a missing item answers not found even while locked.
  if (it == items_.end()) return not_found_error(service, account);
  if (locked_) return locked_error(service, account);
  return it->second;
}

core::Status MemorySecretStore::set(std::string_view service, std::string_view account,
                                    std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  // There is no lookup first: while locked, a new pair is refused just like an existing one.
  if (locked_) return locked_error(service, account);
  items_[key_of(service, account)] = std::string(value);
  return {};
}

core::Status MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  // The same order as in get(): missing first, then locked.
  if (!items_.contains(key_of(service, account))) return not_found_error(service, account);
  if (locked_) return locked_error(service, account);
  items_.erase(key_of(service, account));
  return {};
}

core::Result<std::vector<std::string>> MemorySecretStore::accounts(std::string_view service) {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  std::vector<std::string> out;
  for (const auto& [key, value] : items_) {
    // Walks the whole map; locked_ is not consulted, so names stay visible.
    if (key.first == service) out.push_back(key.second);
  }
  return out;  // the map keeps them sorted
}

// Passing nullopt ends the failure; the items are untouched by it.
void MemorySecretStore::fail_with(std::optional<core::Error> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void MemorySecretStore::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

// Returns a copy taken under the lock, and ignores both failure_ and locked_.
std::map<std::pair<std::string, std::string>, std::string> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace velmor::secrets
