#pragma once
// The PIN-guarded advanced settings and the image-captioning provider.
//
// The PIN is compared byte for byte. Repeated wrong PINs lock the check for a
// few seconds, so it cannot be guessed at machine speed. The record that
// leaves the back end has the PIN and every key blank; blank or masked
// values sent back keep the stored ones.

#include "config/advanced.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"
#include "llm_client/model_service.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace velmor::settings {

using config::ConfigAccess;

inline constexpr std::string_view kWrongPinMessage = "PIN incorrecto";

// Carried by the error of a PIN that did not match (not by a lock-out).
struct WrongPin {};

// Consecutive wrong PINs: after `free_attempts` of them every further wrong
// PIN locks the check, for `first_lock` doubling up to `max_lock`. A right
// PIN clears the count.
class PinAttempts {
 public:
  struct Options {
    int free_attempts = 5;
    core::Clock::duration first_lock = std::chrono::seconds(5);
    core::Clock::duration max_lock = std::chrono::seconds(60);
  };

  explicit PinAttempts(core::Clock& clock = core::system_clock());
  PinAttempts(core::Clock& clock, Options options);

  // Fails with the lock-out message while locked.
  core::Status check_allowed();
  void record(bool matched);

 private:
  core::Clock& clock_;
  Options options_;
  core::Mutex mu_;
  int failures_ VELMOR_GUARDED_BY(mu_) = 0;
  core::Clock::time_point locked_until_ VELMOR_GUARDED_BY(mu_) {};
};

// Equal length and equal bytes, in time that does not depend on where they
// differ. An empty stored PIN matches nothing.
bool pin_matches(std::string_view given, std::string_view stored);

// True when the PIN matches; false for a wrong one.
core::Result<bool> verify_advanced_pin(ConfigAccess& config, PinAttempts& attempts, std::string_view pin);

// The advanced section with the PIN and the keys blank; "PIN incorrecto" for
// a wrong PIN.
core::Result<config::AdvancedConfig> get_advanced_settings(ConfigAccess& config, PinAttempts& attempts,
                                                           std::string_view pin);

// Replaces the whole section (a non-blank `pin` in it becomes the PIN) and
// saves; "PIN incorrecto" for a wrong PIN, the save's message when it fails
// (the change then stays in memory).
core::Status update_advanced_settings(ConfigAccess& config, PinAttempts& attempts, std::string_view pin,
                                      config::AdvancedConfig advanced);

// "none", "mobilenet", "gpt4ovision", "azurevision" (stored as gpt4ovision)
// or "phi3vision"; anything else fails with "Invalid image captioning
// provider: {}".
core::Status update_image_captioning_provider(ConfigAccess& config, std::string_view provider);

}  // namespace velmor::settings
