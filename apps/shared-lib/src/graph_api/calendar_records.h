#pragma once
// A calendar of the user and one attachment of an event, as Graph lists them.

#include "core/json_record.h"
#include "graph_api/calendar_event.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::graph_api {

struct Calendar {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  std::optional<bool> is_default_calendar;
  std::optional<bool> can_share;
  std::optional<bool> can_view_private_items;
  std::optional<bool> can_edit;
  std::optional<EmailAddress> owner;
  std::optional<bool> is_shared;
  bool operator==(const Calendar&) const = default;
  static const core::json::Record<Calendar>& json_table();
};

struct EventAttachment {
  std::string id;
  std::optional<std::string> odata_type;
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> size;
  std::optional<bool> is_inline;
  std::optional<std::string> content_id;
  // Base64 as Graph sends it; not decoded here.
  std::optional<std::string> content_bytes;
  bool operator==(const EventAttachment&) const = default;
  static const core::json::Record<EventAttachment>& json_table();
};

}  // namespace velmor::graph_api
