/*
 * Ties the fields of the OneNote records to the JSON keys that Graph uses. Each json_table builds
 * its table on the first call and answers the same object from then on; a function-local static
 * makes that first build thread-safe. The records nest: Page holds PageLinks, which in turn holds
 * the two URL records, and each level has a table of its own.
 */
#include "graph_client/onenote_records.h"

namespace velmor::graph_client {

using core::json::Record;

// Keys listed as optional belong to std::optional fields and required ones to plain fields, here
// and in the tables below. Keep the two in step when a field is added or changes its type.
const Record<Notebook>& Notebook::json_table() {
  static const auto table = Record<Notebook>("Notebook")
                                .required("id", &Notebook::id)
                                .required("displayName", &Notebook::display_name)
                                .required("createdDateTime", &Notebook::created_date_time)
                                .required("lastModifiedDateTime", &Notebook::last_modified_date_time)
                                .optional("isDefault", &Notebook::is_default)
                                .optional("userRole", &Notebook::user_role)
                                .optional("isShared", &Notebook::is_shared)
                                .optional("sectionsUrl", &Notebook::sections_url)
                                .optional("sectionGroupsUrl", &Notebook::section_groups_url)
                                .optional("self", &Notebook::self);
  return table;
}

// Shares its four required keys with Notebook, but leads on to its children through "pagesUrl".
const Record<Section>& Section::json_table() {
  static const auto table = Record<Section>("Section")
                                .required("id", &Section::id)
                                .required("displayName", &Section::display_name)
                                .required("createdDateTime", &Section::created_date_time)
                                .required("lastModifiedDateTime", &Section::last_modified_date_time)
                                .optional("isDefault", &Section::is_default)
                                .optional("pagesUrl", &Section::pages_url)
                                .optional("self", &Section::self);
  return table;
}

// Maps the id and the name only, so a group's times and links are not kept.
const Record<SectionGroup>& SectionGroup::json_table() {
  static const auto table = Record<SectionGroup>("SectionGroup")
                                .required("id", &SectionGroup::id)
                                .required("displayName", &SectionGroup::display_name);
  return table;
}

const Record<OneNoteClientUrl>& OneNoteClientUrl::json_table() {
  static const auto table = Record<OneNoteClientUrl>("OneNoteClientUrl").required("href", &OneNoteClientUrl::href);
  return table;
}

const Record<OneNoteWebUrl>& OneNoteWebUrl::json_table() {
  static const auto table = Record<OneNoteWebUrl>("OneNoteWebUrl").required("href", &OneNoteWebUrl::href);
  return table;
}

// Both links are optional, so either can be present without the other.
const Record<PageLinks>& PageLinks::json_table() {
  static const auto table = Record<PageLinks>("PageLinks")
                                .optional("oneNoteClientUrl", &PageLinks::one_note_client_url)
                                .optional("oneNoteWebUrl", &PageLinks::one_note_web_url);
  return table;
}

// A page is named by "title", not by "displayName" as the other records are; a table copied from
// Section would look for the wrong key. "links" holds an object rather than text, described by the
// table of PageLinks.
const Record<Page>& Page::json_table() {
  static const auto table = Record<Page>("Page")
                                .required("id", &Page::id)
                                .required("title", &Page::title)
                                .required("createdDateTime", &Page::created_date_time)
                                .required("lastModifiedDateTime", &Page::last_modified_date_time)
                                .optional("level", &Page::level)
                                .optional("contentUrl", &Page::content_url)
                                .optional("self", &Page::self)
                                .optional("links", &Page::links);
  return table;
}

}  // namespace velmor::graph_client
