/*
 * Checks and records the first-run setup. An address has to pass the form check and then the
 * domain check before it is written to its marker, and errors of the marker writes are cut to
 * their outer message. The model step reports its progress through events.
 */
#include "settings/first_run.h"

#include "core/event_sink.h"
#include "config/markers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace velmor::settings {

namespace {

bool is_ascii_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The marker helpers put the cause after their own message; the page gets
// the message alone.
core::Status outer_message_only(core::Status status) {
  if (status.ok()) return status;
  return std::move(status).error().outermost();
}

}  // namespace

bool is_plausible_email(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  if (std::any_of(email.begin(), email.end(), [](char c) { return is_ascii_space_or_control(static_cast<unsigned char>(c)); }))
    return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  return true;
}

core::Status save_user_email(std::string_view email, const DomainCheck& allowed_domain) {
  if (!is_plausible_email(email)) return core::Error(std::string(kInvalidEmailMessage), core::ErrorKind::InvalidInput);
  // Without a domain check every address is refused; calling an empty std::function would throw.
  if (!allowed_domain || !allowed_domain(email))
    return core::Error(std::string(kDomainNotAllowedMessage), core::ErrorKind::InvalidInput);
  return outer_message_only(config::write_user_email_marker(email));
}

core::Status mark_setup_complete() { return outer_message_only(config::write_setup_marker()); }

core::Status install_mobilenet_model(core::EventSink& events, core::Clock& clock) {
  events.emit("model-install-progress", nlohmann::json{{"model", "mobilenet"}, {"progress", 50}});
  (void)core::sleep_for(clock, std::chrono::milliseconds(500));
  events.emit("model-install-progress", nlohmann::json{{"model", "mobilenet"}, {"progress", 100}});
  return {};
}

}  // namespace velmor::settings
