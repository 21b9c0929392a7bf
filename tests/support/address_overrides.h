#pragma once
// For tests that point an address setting at their fake server.

#include "core/process.h"

namespace velmor::testing {

// An address setting (a service's base, the callback port, the loopback
// guard) pointed at a test's fake server counts only where the run allows
// such overrides, as an --automation run of the program does.
class ScopedAddressOverrides {
 public:
  ScopedAddressOverrides() { core::allow_address_overrides(true); }
  ~ScopedAddressOverrides() { core::allow_address_overrides(false); }
  ScopedAddressOverrides(const ScopedAddressOverrides&) = delete;
  ScopedAddressOverrides& operator=(const ScopedAddressOverrides&) = delete;
};

}  // namespace velmor::testing
