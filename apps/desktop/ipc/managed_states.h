#pragma once
// The managed states: one shared instance per type, registered once by the
// setup hook and handed to commands by type. Thread-safe.

#include "core/mutex.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace velmor::ipc {

class ManagedStates {
 public:
  // Registers `value` as the state of type T. A type that is already
  // registered keeps its state; the new value is dropped and false answered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable core::SharedMutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::ipc
