/*
 * Builds the key tables that turn calendar and attachment JSON into structs. Each table is a
 * function-local static, built on the first call, with initialization that is thread-safe by the
 * language, and shared by reference from then on. Member pointers bind a key to its field, so
 * renaming a field leaves the JSON key as it is.
 */
#include "graph_api/calendar_records.h"

namespace velmor::graph_api {

using core::json::Record;

// A calendar needs both id and name. The owner is read through the table of EmailAddress, so its
// keys are not listed here.
const Record<Calendar>& Calendar::json_table() {
  static const auto table = Record<Calendar>("Calendar")
                                .required("id", &Calendar::id)
                                .required("name", &Calendar::name)
                                .optional("color", &Calendar::color)
                                .optional("isDefaultCalendar", &Calendar::is_default_calendar)
                                .optional("canShare", &Calendar::can_share)
                                .optional("canViewPrivateItems", &Calendar::can_view_private_items)
                                .optional("canEdit", &Calendar::can_edit)
                                .optional("owner", &Calendar::owner)
                                .optional("isShared", &Calendar::is_shared);
  return table;
}

// Only id is required: an attachment with no contentBytes is still a valid entry in a list.
const Record<EventAttachment>& EventAttachment::json_table() {
  static const auto table = Record<EventAttachment>("EventAttachment")
                                .required("id", &EventAttachment::id)
                                .optional("@odata.type", &EventAttachment::odata_type)
                                .optional("name", &EventAttachment::name)
                                .optional("contentType", &EventAttachment::content_type)
                                .optional("size", &EventAttachment::size)
                                .optional("isInline", &EventAttachment::is_inline)
                                .optional("contentId", &EventAttachment::content_id)
                                .optional("contentBytes", &EventAttachment::content_bytes);
  return table;
}

}  // namespace velmor::graph_api
