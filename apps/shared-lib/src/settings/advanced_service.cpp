/*
 * Guards the advanced section of the configuration with a PIN and sets the image-captioning
 * provider. The three PIN calls go through check_pin inside the config's read or write callback,
 * so the PIN they compare belongs to the very configuration they then answer from or replace.
 * PinAttempts has its own mutex and carries the count of wrong PINs from call to call, so callers
 * have to pass the same object for a lock-out to build up. Secrets are blanked in a copy on the
 * way out and put back from the stored section on the way in.
 */
#include "settings/advanced_service.h"

#include "config/sections.h"
#include "logger/logger.h"
#include "settings/config_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace velmor::settings {

namespace {

void blank_advanced_secrets(config::AdvancedConfig& advanced) {
  advanced.pin.clear();
  for (config::CustomAIModel& m : advanced.custom_models.models) m.api_key.clear();
  advanced.api_endpoints.azure_speech_key.clear();
}

// Models are matched by id, not by position, so a reordered list keeps a key with its model. A PIN
// field of "****" or "" keeps the stored PIN, which also means a PIN made only of mask characters
// cannot be set.
void keep_advanced_secrets(config::AdvancedConfig& incoming, const config::AdvancedConfig& stored) {
  if (is_masked_secret(incoming.pin)) incoming.pin = stored.pin;
  for (config::CustomAIModel& m : incoming.custom_models.models) {
    if (!is_masked_secret(m.api_key)) continue;
    auto it = std::find_if(stored.custom_models.models.begin(), stored.custom_models.models.end(),
                           [&](const config::CustomAIModel& s) { return s.id == m.id; });
    // A masked key with no stored counterpart becomes empty, so the mask text is not saved as a
    // key.
    m.api_key = it != stored.custom_models.models.end() ? it->api_key : std::string();
  }
  // Speech credentials are never sent to the page; the received ones stay.
  incoming.api_endpoints.azure_speech_key = stored.api_endpoints.azure_speech_key;
  incoming.api_endpoints.azure_speech_region = stored.api_endpoints.azure_speech_region;
}

// Checks the PIN under the lock already held, counting the attempt.
core::Status check_pin(PinAttempts& attempts, std::string_view given, const config::AppConfig& c) {
  // Tested before the comparison: during a lock even the right PIN is refused, and such a try is
  // not recorded, so it does not lengthen the lock.
  VELMOR_TRY(attempts.check_allowed());
  const bool matched = pin_matches(given, c.advanced.pin);
  attempts.record(matched);
  if (!matched) return core::Error(std::string(kWrongPinMessage)).with_payload(WrongPin{});
  return {};
}

}  // namespace

PinAttempts::PinAttempts(core::Clock& clock) : PinAttempts(clock, Options{}) {}
PinAttempts::PinAttempts(core::Clock& clock, Options options) : clock_(clock), options_(options) {}

core::Status PinAttempts::check_allowed() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  if (now < locked_until_) {
    // Rounded up, so 4.2 seconds left are told as 5 and a lock about to end does not read as 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(locked_until_ - now).count();
    return core::Error(fmt::format("Demasiados intentos fallidos. Espera {} segundos e inténtalo de nuevo.", left));
  }
  return {};
}

void PinAttempts::record(bool matched) {
  std::lock_guard lock(mu_);
  if (matched) {
    failures_ = 0;
    locked_until_ = {};
    return;
  }
  // The count outlives a lock that runs out; a right PIN is what resets it.
  ++failures_;
  if (failures_ < options_.free_attempts) return;
  auto lock_for = options_.first_lock;
  // With the default options the fifth failure in a row locks for 5 s, the sixth for 10, the
  // seventh for 20 and the eighth for 40; the ninth doubles to 80 and is cut to 60 below. The loop
  // stops once the cap is reached, so a long run of failures cannot overflow the duration.
  for (int i = options_.free_attempts; i < failures_ && lock_for < options_.max_lock; ++i) lock_for *= 2;
  locked_until_ = clock_.now() + std::min(lock_for, options_.max_lock);
}

bool pin_matches(std::string_view given, std::string_view stored) {
  // An empty PIN is one the secret store could not give back: nothing unlocks it.
  if (stored.empty() || given.size() != stored.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ stored[i]);
  return diff == 0;
}

core::Result<bool> verify_advanced_pin(ConfigAccess& config, PinAttempts& attempts, std::string_view pin) {
  // A wrong PIN leaves this false as a normal answer; an error without the WrongPin payload, such
  // as the lock-out, replaces it with a failure.
  core::Result<bool> result = false;
  config.read([&](const config::AppConfig& c) {
    auto checked = check_pin(attempts, pin, c);
    if (checked.ok()) result = true;
    else if (!checked.error().payload<WrongPin>()) result = std::move(checked).error();
  });
  return result;
}

core::Result<config::AdvancedConfig> get_advanced_settings(ConfigAccess& config, PinAttempts& attempts,
                                                           std::string_view pin) {
  core::Result<config::AdvancedConfig> result = core::Error(std::string(kWrongPinMessage));
  config.read([&](const config::AppConfig& c) {
    auto checked = check_pin(attempts, pin, c);
    if (!checked.ok()) {
      result = std::move(checked).error();
      return;
    }
    config::AdvancedConfig copy = c.advanced;
    blank_advanced_secrets(copy);
    result = std::move(copy);
  });
  return result;
}

core::Status update_advanced_settings(ConfigAccess& config, PinAttempts& attempts, std::string_view pin,
                                      config::AdvancedConfig advanced) {
  core::Status result;
  config.write([&](config::AppConfig& c) {
    if (auto checked = check_pin(attempts, pin, c); !checked.ok()) {
      result = std::move(checked).error();
      return;
    }
    // Has to come before the move, since it reads the stored PIN and keys from the section about
    // to be overwritten.
    keep_advanced_secrets(advanced, c.advanced);
    c.advanced = std::move(advanced);
    if (auto saved = config.save(c); !saved.ok()) result = saved.error().flattened();
  });
  return result;
}

core::Status update_image_captioning_provider(ConfigAccess& config, std::string_view provider) {
  logger::info(kConfigLogModule, fmt::format("Updating image captioning provider to: {}", provider));
  using P = config::ImageCaptioningProvider;
  // Resolved before the write callback, so an unknown name leaves the configuration untouched.
  std::optional<P> value;
  if (provider == "none") value = P::None;
  else if (provider == "mobilenet") value = P::Mobilenet;
  else if (provider == "gpt4ovision" || provider == "azurevision") value = P::Gpt4oVision;
  else if (provider == "phi3vision") value = P::Phi3Vision;
  if (!value) {
    logger::error(kConfigLogModule, fmt::format("Invalid provider: {}", provider));
    return core::Error(fmt::format("Invalid image captioning provider: {}", provider));
  }
  core::Status result;
  config.write([&](config::AppConfig& c) {
    c.rag.image_captioning_provider = *value;
    if (auto saved = config.save(c); !saved.ok()) {
      logger::error(kConfigLogModule, fmt::format("Failed to save config: {}", saved.error().full_message()));
      result = saved.error().flattened();
      return;
    }
    logger::info(kConfigLogModule, "Image captioning provider updated successfully");
  });
  return result;
}

}  // namespace velmor::settings
